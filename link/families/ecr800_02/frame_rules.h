// How model 800.02 runs the binary frame exchange (see
// link/transport/frame_codec.h). Header-only and free of link state, so the
// frame fuzzer reads the same rules as the link.
#pragma once

#include <cstdint>

#include "link/transport/frame_codec.h"

namespace ekvo {

// The register fails a command by the low four status bits only; the high
// ones report conditions such as an open shift.
constexpr uint8_t StatusMask800_02(uint8_t) { return 0x0F; }

// SYN is filler and waited through; the answer to command 2 carries the
// full status byte in place of its first data byte.
inline constexpr frame::FrameRules kFrameRules800_02{false, false, StatusMask800_02, true};

}  // namespace ekvo
