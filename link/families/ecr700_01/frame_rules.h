// How model 700.01 runs the binary frame exchange (see
// link/transport/frame_codec.h). Header-only and free of link state, so the
// frame fuzzer reads the same rules as the link.
#pragma once

#include <cstdint>

#include "link/transport/frame_codec.h"

namespace ekvo {

// The register counts every status bit except those that are normal for
// the answer's command code.
constexpr uint8_t StatusMask700_01(uint8_t commandCode) {
  switch (commandCode) {
    case 0:
    case 28:
      return static_cast<uint8_t>(~(0x20 | 0x10 | 0x08));
    case 35:
      return static_cast<uint8_t>(~0x20);
    case 27:
      return static_cast<uint8_t>(~0x10);
    case 1:
    case 2:
      return static_cast<uint8_t>(~0x08);
    default:
      return 0xFF;
  }
}

// SYN instead of ACK means busy: the frame goes again. A "?" command
// outlasts read failures while the register prints.
inline constexpr frame::FrameRules kFrameRules700_01{true, true, StatusMask700_01, false};

}  // namespace ekvo
