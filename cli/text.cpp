/*
 * Converts strings between UTF-8, code points and code page 1251, and tells what a keyboard
 * register makes of a character. UTF-8 input is checked strictly in NextCodePoint, which
 * DecodeUtf8 repeats over the whole text; Utf8ToCp1251 builds on that, and one table, kCp1251High,
 * serves both directions of the 1251 mapping. KeyboardStoredChar takes a character through its
 * 1251 byte and back, while TransliterationFor offers substitutes. Apart from that constant table
 * nothing is shared, so calls may come in any order.
 */
#include "cli/text.h"

#include <array>

#include "ekvo/charset.h"

namespace ekvocli {

namespace {

// Bytes 0x80..0xFF of code page 1251; 0 marks the one unassigned byte.
constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0: А..
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0: а..
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The 1251 byte of a character; -1 when 1251 lacks it.
int Cp1251Byte(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  // Bytes 0xC0 to 0xFF follow Unicode's order, so arithmetic replaces a search: U+0416 gives 0xC6.
  // The loop below then needs only the table's first 64 entries.
  if (c >= 0x0410 && c <= 0x044F) return static_cast<int>(c - 0x0410 + 0xC0);
  for (size_t i = 0; i < 0x40; ++i) {
    if (kCp1251High[i] != 0 && kCp1251High[i] == c) return static_cast<int>(0x80 + i);
  }
  return -1;
}

void Append(std::string& out, char32_t c) { automation::AppendUtf8(out, c); }

// One code point from text at i; advances i. -1 for a bad sequence (i then
// stands after its first byte).
long NextCodePoint(std::string_view text, size_t& i) {
  const auto b0 = static_cast<uint8_t>(text[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t c;
  char32_t min;
  // The lead byte gives the number of bytes to follow, its payload bits and the smallest value
  // that needs this length. E2 84 96 starts with c = 2 and ends as U+2116.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // i already stands after the lead byte, so this keeps the loop from reading past the end of a
  // cut-off sequence.
  if (text.size() - i < static_cast<size_t>(extra)) return -1;
  for (int k = 0; k < extra; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below min 0x80), values beyond Unicode's last code
  // point, and surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  i += extra;
  return static_cast<long>(c);
}

}  // namespace

// One bad sequence rejects the whole text; empty text gives an empty string, not nullopt.
std::optional<std::u32string> DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const long c = NextCodePoint(text, i);
    if (c < 0) return std::nullopt;
    out += static_cast<char32_t>(c);
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) Append(out, c);
  return out;
}

// nullopt means either bad UTF-8 or a character outside 1251; FirstCharMissingIn1251 on the
// decoded text tells which character it was.
std::optional<std::string> Utf8ToCp1251(std::string_view text) {
  const auto decoded = DecodeUtf8(text);
  if (!decoded) return std::nullopt;
  std::string out;
  out.reserve(decoded->size());
  for (char32_t c : *decoded) {
    const int b = Cp1251Byte(c);
    if (b < 0) return std::nullopt;
    out += static_cast<char>(b);
  }
  return out;
}

// The 0 for "none missing" is unambiguous, since U+0000 itself has a 1251 byte.
char32_t FirstCharMissingIn1251(std::u32string_view text) {
  for (char32_t c : text) {
    if (Cp1251Byte(c) < 0) return c;
  }
  return 0;
}

std::string Cp1251ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      const char16_t c = kCp1251High[b - 0x80];
      // Conversion in this direction cannot fail: the unassigned byte 0x98 becomes the replacement
      // character.
      Append(out, c == 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes, without validating: "Цена" has 8 bytes and
// gives 4.
size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  for (char ch : text) {
    if ((static_cast<uint8_t>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The result is a view into the caller's text, so it lives no longer than that. Line ends are
// kept: only spaces and tabs go.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return TrimRight(text);
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Counted(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

char32_t CapitalOf(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;  // а..я
  // Here capitals lie 0x50 lower, not 0x20: U+0451 becomes U+0401.
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;  // ѐ..џ (ё, є, і, ї, ў ...)
  if (c == 0x0491) return 0x0490;                   // ґ
  return c;
}

// Characters outside 1251 come back unchanged, so the result alone does not show that a register
// can keep them. "а" goes U+0430, 0xE0, 0xC0, U+0410; "ё" is byte 0xB8, has no key and comes back
// as a space.
char32_t KeyboardStoredChar(char32_t c) {
  const int b = Cp1251Byte(c);
  if (b < 0) return c;
  const uint8_t stored = ekvo::StoredNameChar(true, static_cast<uint8_t>(b));
  if (stored < 0x80) return stored;
  const char16_t high = kCp1251High[stored - 0x80];
  return high == 0 ? U'\uFFFD' : static_cast<char32_t>(high);
}

// 0 means there is no substitute. Each substitute passes KeyboardStoredChar unchanged, whereas "{"
// left alone would come back as "Ь". Small letters get capitals, the only case those registers
// keep.
char32_t TransliterationFor(char32_t c) {
  switch (c) {
    case 0x0451: case 0x0401: return 0x0415;  // ё Ё -> Е
    case 0x0491: case 0x0490: return 0x0413;  // ґ Ґ -> Г
    case 0x045E: case 0x040E: return 0x0423;  // ў Ў -> У
    case 0x0458: case 0x0408: return U'J';    // ј Ј
    case 0x0455: case 0x0405: return U'S';    // ѕ Ѕ
    case 0x00AB: case 0x00BB: case 0x201E: case 0x201C: case 0x201D: return U'"';  // « » „ “ ”
    case 0x2018: case 0x2019: case 0x201A: case U'`': case U'~': return U'\'';  // ‘ ’ ‚
    case 0x2013: case 0x2014: case U'_': return U'-';  // – —
    case 0x00A0: return U' ';  // no-break space
    case U';': return U':';
    case U'\\': case U'|': return U'/';
    case U'{': return U'(';
    case U'}': return U')';
    default: return 0;
  }
}

}  // namespace ekvocli
