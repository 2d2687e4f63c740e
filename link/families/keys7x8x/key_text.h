// The register's own character set (keyboard-command family) and the key
// codes with which names are typed on it. Texts are code page 1251.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ekvo {

// dest := the first count characters of source in the register's set.
void ToDeviceText(std::string& dest, std::string_view source, int32_t count);
// Converts the first count bytes of buffer back to 1251 in place; dest gets
// them with every "N~" (any case) replaced by "№".
void FromDeviceText(std::string& dest, uint8_t* buffer, int32_t count);
// keys := two-digit key codes of at most the first 24 characters of name.
void EncodeNameKeys(std::string_view name, int32_t length, std::string& keys);

}  // namespace ekvo
