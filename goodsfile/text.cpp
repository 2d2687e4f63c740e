/*
 * Converts text between UTF-8, code points and code page 1251, and maps single characters to what
 * a keyboard register can carry. Whole texts pass through code points: DecodeUtf8 is the strict
 * gate in front of Utf8ToCp1251, while Cp1251ToUtf8 goes byte by byte and cannot fail. The
 * character functions take and return one code point, so a caller decodes first and encodes
 * afterwards. Nothing here keeps state between calls.
 */
#include "goodsfile/text.h"

#include <array>

#include "ekvo/charset.h"
#include "ekvo/language.h"
#include "ekvo/text.h"

namespace ekvo::goods {

namespace {

using ekvo::cp1251::ByteOf;
using ekvo::cp1251::CharOf;

void Append(std::string& out, char32_t c) { automation::AppendUtf8(out, c); }

// One code point from text at i; advances i. -1 for a bad sequence (i then
// stands after its first byte).
long NextCodePoint(std::string_view text, size_t& i) {
  const ekvo::utf8::Step step =
      ekvo::utf8::Next(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
  i += step.length;
  return step.value;
}

}  // namespace

std::optional<std::u32string> DecodeUtf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room for the result.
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

std::optional<std::string> Utf8ToCp1251(std::string_view text) {
  const auto decoded = DecodeUtf8(text);
  if (!decoded) return std::nullopt;
  std::string out;
  out.reserve(decoded->size());
  for (char32_t c : *decoded) {
    const int b = ByteOf(c);
    // One character without a 1251 byte refuses the whole text, so a caller never gets a shortened
    // or altered name.
    if (b < 0) return std::nullopt;
    out += static_cast<char>(b);
  }
  return out;
}

char32_t FirstCharMissingIn1251(std::u32string_view text) {
  for (char32_t c : text) {
    if (ByteOf(c) < 0) return c;
  }
  return 0;
}

std::string Cp1251ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    // Plain char may be signed: byte 0xC0 would then be negative and pass the ASCII test below.
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      const char32_t c = CharOf(b);
      Append(out, c == 0 ? U'\uFFFD' : c);
    }
  }
  return out;
}

size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  for (char ch : text) {
    // Continuation bytes have the form 10xxxxxx and are not counted: "Я" is D0 AF and gives 1. The
    // text is not validated.
    if ((static_cast<uint8_t>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The result is a view into the caller's text and lives only as long as that text does.
  return TrimRight(text);
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Counted(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + ekvo::trn(one, many, count);
}

char32_t CapitalOf(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;  // а..я
  // This row lies 0x50 above its capitals, not 0x20: ё 0x0451 gives Ё 0x0401.
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;  // ѐ..џ (ё, є, і, ї, ў ...)
  if (c == 0x0491) return 0x0490;                   // ґ
  return c;
}

char32_t KeyboardStoredChar(char32_t c) {
  const int b = ByteOf(c);
  // A character outside 1251 has no byte to look up and comes back unchanged.
  if (b < 0) return c;
  const uint8_t stored = ekvo::StoredNameChar(true, static_cast<uint8_t>(b));
  // Below 0x80 the 1251 byte and the code point are the same number.
  if (stored < 0x80) return stored;
  const char32_t high = CharOf(stored);
  return high == 0 ? U'\uFFFD' : high;
}

char32_t TransliterationFor(char32_t c) {
  // Both cases of a letter give the same capital, as the keys carry one case.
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

}  // namespace ekvo::goods
