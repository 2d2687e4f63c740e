// Conversions between the code page 1251 texts of the link, the UTF-16 of
// automation strings and UTF-8. A character that 1251 lacks becomes "?".
#pragma once

#include <string>
#include <string_view>

namespace ekvo::platform {

std::string utf16ToCp1251(std::u16string_view text);
std::u16string cp1251ToUtf16(std::string_view text);
std::string utf8ToCp1251(std::string_view text);
std::string cp1251ToUtf8(std::string_view text);
// For texts that are not 1251 (file paths, system messages): invalid UTF-8
// becomes "?".
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace ekvo::platform
