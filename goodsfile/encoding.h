// The bytes of a goods file as text: UTF-8 (with or without a byte order
// mark), Windows-1251 (what a spreadsheet saves as "CSV" on a Russian or
// Ukrainian system) or UTF-16 with its byte order mark (its "Unicode text"),
// told from the bytes or named by the user. A file whose encoding cannot be
// told for sure is refused with the reason, never read into wrong names.
// Pure code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ekvo::goods {

enum class Encoding { Auto, Utf8, Cp1251, Utf16, Utf16Le, Utf16Be };

// "auto", "utf-8", "windows-1251", "utf-16" (by its byte order mark),
// "utf-16le", "utf-16be", in any case, a few other spellings too ("utf8",
// "cp1251"); nothing for another name.
std::optional<Encoding> EncodingNamed(std::string_view name);
std::string_view EncodingName(Encoding encoding);
// For help texts and messages.
inline constexpr std::string_view kEncodingNames = "auto, utf-8, windows-1251, utf-16, utf-16le, utf-16be";

// The encoding an HTTP media type declares ("text/csv; charset=windows-1251"):
// Auto when it declares none, nothing for a charset of another name.
std::optional<Encoding> EncodingOfMediaType(std::string_view mediaType);

struct DecodedText {
  std::string text;   // UTF-8, without a byte order mark
  Encoding encoding = Encoding::Utf8;  // what the bytes were read as
  std::string error;  // "line N, column M: ... (what to do)"; empty when read
};

// The text of a file's bytes. Auto: a byte order mark says it; else UTF-8
// when the bytes are UTF-8, else Windows-1251 when they read as Russian or
// Ukrainian text in it. Refused: UTF-16 without a byte order mark, a file
// that is UTF-8 in most places but not all, bytes that read as no likely
// text in Windows-1251, and a byte order mark that contradicts the named
// encoding.
DecodedText DecodeFileText(std::string_view bytes, Encoding encoding);

}  // namespace ekvo::goods
