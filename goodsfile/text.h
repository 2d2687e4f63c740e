// Text conversions of the tools: UTF-8 (files, terminal), code page 1251
// (what the register stores) and UTF-16 (the link's automation strings).
// Pure functions, no locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation/text.h"

namespace ekvo::goods {

// The code points of a UTF-8 text; nothing when it is not valid UTF-8
// (overlong forms, surrogates and truncated sequences included).
std::optional<std::u32string> DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view text);

// UTF-8 -> code page 1251; nothing when the text is not valid UTF-8 or has a
// character that 1251 lacks (the register would store "?" in its place).
std::optional<std::string> Utf8ToCp1251(std::string_view text);
// The first character of text that 1251 lacks, for messages; 0 when none.
char32_t FirstCharMissingIn1251(std::u32string_view text);
// Code page 1251 -> UTF-8; the one unassigned byte 0x98 becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view text);

// A character of an article name as a keyboard register keeps it: typed on
// its keys and read back. Its keys carry one case ("а" comes back as "А")
// and have no key for some characters ("ё" comes back as a space, ";" as
// ":"). c is a character of code page 1251.
char32_t KeyboardStoredChar(char32_t c);
// The capital of a Latin or Cyrillic small letter; c itself otherwise.
char32_t CapitalOf(char32_t c);
// What `--transliterate` types for a character the keys of a keyboard
// register cannot carry, where it has a natural form they can ("ё" -> "Е",
// "«" -> '"', "—" -> "-"); 0 when it has none.
char32_t TransliterationFor(char32_t c);

// UTF-8 <-> UTF-16 as every host of the link converts (libAutomation).
// Invalid UTF-8 becomes U+FFFD; lone surrogates too.
using automation::Utf16ToUtf8;
using automation::Utf8ToUtf16;

// Number of characters (code points) of a UTF-8 text: its width in a
// terminal column count for the scripts the register knows.
size_t Utf8Length(std::string_view text);

// "1 article", "2 articles": a count with its noun, in the messages'
// language (Russian and Ukrainian have three forms).
std::string Counted(int64_t count, const char* one, const char* many);

// Text without blanks (spaces, tabs) at either end / at the end.
std::string_view Trim(std::string_view text);
std::string_view TrimRight(std::string_view text);

}  // namespace ekvo::goods
