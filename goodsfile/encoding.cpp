#include "goodsfile/encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "ekvo/language_format.h"
#include "ekvo/text.h"

namespace ekvo::goods {

namespace {

struct Named {
  std::string_view name;
  Encoding encoding;
};
// The first name of each is the one shown.
constexpr std::array<Named, 12> kNames = {{
    {"auto", Encoding::Auto},
    {"utf-8", Encoding::Utf8},
    {"windows-1251", Encoding::Cp1251},
    {"utf-16", Encoding::Utf16},
    {"utf-16le", Encoding::Utf16Le},
    {"utf-16be", Encoding::Utf16Be},
    {"utf8", Encoding::Utf8},
    {"cp1251", Encoding::Cp1251},
    {"windows1251", Encoding::Cp1251},
    {"1251", Encoding::Cp1251},
    {"utf16", Encoding::Utf16},
    {"unicode", Encoding::Utf16},
}};

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

constexpr const char* kSaveAsUtf8 = N_("save it as \"CSV UTF-8\"");

// "line N, column M" of the byte at offset of text (whose separators,
// quotes and line ends are ASCII in every encoding read here): lines end
// with LF, CR LF or CR; columns are counted by the separator the first
// line has most of.
std::string Where(std::string_view text, size_t offset) {
  const size_t firstEnd = text.find_first_of("\r\n");
  const std::string_view first = text.substr(0, firstEnd);
  char separator = ',';
  size_t most = 0;
  for (const char c : {',', ';', '\t'}) {
    const auto n = static_cast<size_t>(std::count(first.begin(), first.end(), c));
    if (n > most) most = n, separator = c;
  }
  int line = 1, column = 1;
  bool quoted = false;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      if (!quoted) column = 1;
    } else if (c == separator && !quoted) {
      ++column;
    }
  }
  return ekvo::trf("line {}, column {}", line, column);
}

// ---- UTF-16

DecodedText FromUtf16(std::string_view bytes, bool littleEndian, Encoding encoding) {
  DecodedText out;
  out.encoding = encoding;
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
    units += static_cast<char16_t>(littleEndian ? a | (b << 8) : (a << 8) | b);
  }
  out.text.reserve(units.size());
  for (size_t i = 0; i < units.size();) {
    const ekvo::utf16::Step step = ekvo::utf16::Next(units, i);
    if (step.value < 0) {
      out.error = ekvo::trf("{}: the file is not whole UTF-16 text (a lone surrogate U+{:04X}): {}",
                              Where(out.text, out.text.size()), static_cast<unsigned>(units[i]), ekvo::tr(kSaveAsUtf8));
      return out;
    }
    ekvo::utf8::Append(out.text, static_cast<char32_t>(step.value));
    i += step.length;
  }
  if (bytes.size() % 2 != 0) {
    out.error = ekvo::trf("{}: the file ends inside a UTF-16 character (an odd number of bytes): it is cut "
                            "short or not UTF-16; {}",
                            Where(out.text, out.text.size()), ekvo::tr(kSaveAsUtf8));
  }
  return out;
}

// ---- UTF-8

struct Utf8Scan {
  size_t firstBad = std::string_view::npos;  // offset of the first byte that is not UTF-8
  size_t bad = 0;                            // such bytes
  size_t sequences = 0;                      // well-formed characters of two bytes or more
};

Utf8Scan ScanUtf8(std::string_view text) {
  Utf8Scan scan;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const ekvo::utf8::Step step = ekvo::utf8::Next(p + i, text.size() - i);
    if (step.value < 0) {
      if (scan.bad++ == 0) scan.firstBad = i;
    } else if (step.length > 1) {
      ++scan.sequences;
    }
    i += step.length;
  }
  return scan;
}

// ---- Windows-1251

bool IsCyrillicLetter(char32_t c) {
  return (c >= 0x410 && c <= 0x44F) || c == U'Ё' || c == U'ё' || c == U'Є' || c == U'є' || c == U'І' ||
         c == U'і' || c == U'Ї' || c == U'ї' || c == U'Ґ' || c == U'ґ' || c == U'Ў' || c == U'ў';
}

// Signs of the upper half of 1251 that a Russian or Ukrainian price list
// may be full of: quotes, dashes, the number sign, the no-break space.
bool IsCommonSign(char32_t c) {
  constexpr std::u32string_view kSigns = U"«»„“”–—№\u00A0";
  return kSigns.find(c) != std::u32string_view::npos;
}

bool IsLatinLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bytes as 1251 text, refused when they do not read as a price list in
// it: letters of Russian and Ukrainian text are bytes C0..FF in 1251 but
// for a few (ё, і, ї, є, ґ); where many more are 80..BF (signs and rare
// letters in 1251), the text is in another Cyrillic code page (DOS 866 puts
// "а".."п" there). Latin words with a Cyrillic letter in them ("Kдse") are
// a Western code page's accented letters; a Cyrillic word with a Latin
// letter typed in it ("Сiк") is not. guessed: the user did not name the
// encoding.
DecodedText FromCp1251(std::string_view bytes, bool guessed) {
  DecodedText out;
  out.encoding = Encoding::Cp1251;
  out.text.reserve(bytes.size() * 2);
  size_t high = 0, odd = 0, cyrillicWords = 0, mixedWords = 0;  // odd: 80..BF
  size_t oddAt = std::string_view::npos, mixedAt = std::string_view::npos, wordStart = 0;
  size_t latin = 0, cyrillic = 0;  // letters of the word under way
  auto endWord = [&] {
    if (cyrillic > 0 && latin > cyrillic) {
      if (mixedWords++ == 0) mixedAt = wordStart;
    } else if (cyrillic > 0) {
      ++cyrillicWords;
    }
    latin = cyrillic = 0;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    const char32_t c = ekvo::cp1251::CharOf(b);
    if (b == 0x98) {
      out.error = ekvo::trf("{}: byte 0x98 is no character of Windows-1251, nor of UTF-8 text: the file is "
                              "in another encoding; {}",
                              Where(bytes, i), ekvo::tr(kSaveAsUtf8));
      return out;
    }
    if (b >= 0x80 && !IsCommonSign(c)) {
      ++high;
      if (b < 0xC0 && odd++ == 0) oddAt = i;
    }
    const bool isLatin = IsLatinLetter(c), isCyrillic = IsCyrillicLetter(c);
    if (isLatin || isCyrillic) {
      if (latin + cyrillic == 0) wordStart = i;
      latin += isLatin ? 1 : 0;
      cyrillic += isCyrillic ? 1 : 0;
    } else if (c != '\'' && c != U'’') {
      endWord();
    }
    ekvo::utf8::Append(out.text, c);
  }
  endWord();
  if (!guessed) return out;
  // The word or the sign that gave it away, for the message.
  auto shown = [&](size_t at) {
    size_t end = at;
    while (end < bytes.size() && end - at < 24 && bytes[end] != ' ' && bytes[end] != ',' && bytes[end] != ';' &&
           bytes[end] != '\t' && bytes[end] != '\n' && bytes[end] != '\r' && bytes[end] != '"') {
      ++end;
    }
    std::string text;
    for (size_t i = at; i < end; ++i) ekvo::utf8::Append(text, ekvo::cp1251::CharOf(static_cast<uint8_t>(bytes[i])));
    return text;
  };
  if (high >= 8 && odd * 5 > high * 2) {
    out.error = ekvo::trf("{}: the file is not UTF-8, and as Windows-1251 it reads as odd signs where letters "
                            "belong (\"{}\"): it is in another code page; {}, or name its encoding "
                            "(--encoding)",
                            Where(bytes, oddAt), shown(oddAt), ekvo::tr(kSaveAsUtf8));
  } else if (mixedWords > 0 && mixedWords * 2 >= cyrillicWords) {
    out.error = ekvo::trf("{}: the file is not UTF-8, and as Windows-1251 its Latin words have Cyrillic "
                            "letters in them (\"{}\"): it is in another code page; {}, or name its encoding "
                            "(--encoding windows-1251 if it is that)",
                            Where(bytes, mixedAt), shown(mixedAt), ekvo::tr(kSaveAsUtf8));
  }
  return out;
}

// The bytes as UTF-8, refused at the first byte that is not.
DecodedText FromUtf8(std::string_view bytes, const Utf8Scan& scan, const std::string& why) {
  DecodedText out;
  out.encoding = Encoding::Utf8;
  if (scan.bad > 0) {
    out.error = fmt::format("{}: {}", Where(bytes, scan.firstBad), why);
    return out;
  }
  out.text = std::string(bytes);
  return out;
}

std::string_view MarkName(std::string_view bytes) {
  if (bytes.substr(0, 3) == kUtf8Mark) return "UTF-8";
  if (bytes.substr(0, 2) == kUtf16LeMark || bytes.substr(0, 2) == kUtf16BeMark) return "UTF-16";
  return {};
}

}  // namespace

std::optional<Encoding> EncodingNamed(std::string_view name) {
  std::string key;
  for (const char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Named& n : kNames) {
    if (n.name == key) return n.encoding;
  }
  return std::nullopt;
}

std::string_view EncodingName(Encoding encoding) {
  for (const Named& n : kNames) {
    if (n.encoding == encoding) return n.name;
  }
  return "auto";
}

std::optional<Encoding> EncodingOfMediaType(std::string_view mediaType) {
  std::string lower;
  for (const char c : mediaType) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return Encoding::Auto;
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return EncodingNamed(value);
}

DecodedText DecodeFileText(std::string_view bytes, Encoding encoding) {
  const std::string_view mark = MarkName(bytes);
  const bool utf16Mark = mark == "UTF-16";
  const bool fits = mark.empty() || encoding == Encoding::Auto ||
                    (mark == "UTF-8" && encoding == Encoding::Utf8) || (utf16Mark && encoding == Encoding::Utf16);
  if (!fits) {
    DecodedText out;
    out.error = ekvo::trf("line 1, column 1: the file starts with the byte order mark of {} text, but its "
                            "encoding was given as {}: leave the encoding out",
                            mark, EncodingName(encoding));
    return out;
  }
  if (utf16Mark) return FromUtf16(bytes.substr(2), bytes[0] == '\xFF', Encoding::Utf16);
  switch (encoding) {
    case Encoding::Utf16:
      return DecodedText{{}, encoding,
                         ekvo::tr("line 1, column 1: the file has no byte order mark of UTF-16 text: it is not "
                                  "UTF-16, or name its byte order (--encoding utf-16le or utf-16be)")};
    case Encoding::Utf16Le:
    case Encoding::Utf16Be:
      return FromUtf16(bytes, encoding == Encoding::Utf16Le, encoding);
    case Encoding::Cp1251: {
      const Utf8Scan scan = ScanUtf8(bytes);
      if (scan.bad == 0 && scan.sequences > 0) {
        const DecodedText wrong = FromCp1251(bytes.substr(0, std::min<size_t>(bytes.find_first_of("\r\n"), 30)), false);
        return DecodedText{{}, encoding,
                           ekvo::trf("line 1, column 1: the file is UTF-8 text, which read as Windows-1251 would "
                                       "give \"{}...\": leave the encoding out",
                                       wrong.text)};
      }
      return FromCp1251(bytes, false);
    }
    case Encoding::Utf8:
    case Encoding::Auto:
      break;
  }
  const bool utf8Mark = mark == "UTF-8";
  const std::string_view body = utf8Mark ? bytes.substr(3) : bytes;
  const Utf8Scan scan = ScanUtf8(body);
  if (encoding == Encoding::Utf8 || utf8Mark) {
    return FromUtf8(body, scan,
                    ekvo::trf("the bytes are not UTF-8 text{}: it may be in Windows-1251; {}{}",
                                utf8Mark ? ekvo::tr(" although the file starts with its byte order mark") : "",
                                ekvo::tr(kSaveAsUtf8),
                                utf8Mark ? "" : ekvo::tr(", or name its encoding (--encoding windows-1251)")));
  }
  // UTF-16 without its mark: every other byte a NUL (Latin letters, digits)
  // or a control byte (0x04 of Cyrillic letters).
  const std::string_view start = body.substr(0, 256);
  const auto controls = static_cast<size_t>(std::count_if(start.begin(), start.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n';
  }));
  if (!start.empty() && controls * 4 >= start.size()) {
    return DecodedText{{}, Encoding::Auto,
                       ekvo::trf("line 1, column 1: the file looks like UTF-16 text without its byte order mark: "
                                 "{}, or name its byte order (--encoding utf-16le or utf-16be)",
                                 ekvo::tr(kSaveAsUtf8))};
  }
  if (scan.bad == 0) return FromUtf8(body, scan, {});
  if (scan.sequences > scan.bad) {
    // UTF-8 in most places: some lines were pasted in from elsewhere.
    return FromUtf8(body, scan,
                    ekvo::trf("the bytes here are not UTF-8 while the rest of the file is: the file mixes two "
                              "encodings; retype these characters and {}",
                              ekvo::tr(kSaveAsUtf8)));
  }
  return FromCp1251(body, true);
}

}  // namespace ekvo::goods
