// The family routines behind EcrType, RepState, GetEcrNumber and
// EcrCommand. Texts are code page 1251. Each routine writes its own report
// and sets ErrCode on failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ekvo {

// Model+version text of a binary register (command 8, up to 25 bytes).
bool Ecr700_01(int32_t port, int32_t rate, std::string& modelVers);
bool Ecr800_02(int32_t port, int32_t rate, std::string& modelVers);

// Report flags: 700.01 answers eight (the first three are reports 501, 502,
// 503); the keyboard family reads the indicator byte of K923.
bool RepState700_01(int32_t port, int32_t rate, std::array<uint8_t, 8>& flags);
bool RepState7x8x(uint8_t& rep501, uint8_t& rep502, uint8_t& rep503);

// Factory number; left empty on failure.
void GetEcrNmb700_01(std::string& number, int32_t port, int32_t rate);
void GetEcrNmb800_02(std::string& number, int32_t port, int32_t rate);
void GetEcrNmb7x8x(std::string& number);

// Keyboard commands: one key frame per character on the binary models, one
// keyboard command on the keyboard family.
bool EcrCmnd700_01(int32_t port, int32_t rate, std::string_view command);
bool EcrCmnd800_02(int32_t port, int32_t rate, std::string_view command);
bool EcrCmnd7x8x(std::string_view command);

}  // namespace ekvo
