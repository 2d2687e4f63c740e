// The bytes of the binary frames of models 700.01 and 800.02 that every
// reader of them shares: the control bytes, the checksum, and undoing the
// doubling of DLE inside a frame. Pure and header-only, so that the link's
// codec and the trace reader of `ekvo trace show` use one definition (the
// simulator keeps its own on purpose).
//
//   DLE STX body... DLE ETX      a DLE of the body is sent twice (DLE DLE)
//
// The checksum, the body's last byte, makes the body sum to 0 modulo 256.
#pragma once

#include <cstdint>
#include <span>

namespace ekvo::frame {

inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t SYN = 0x16;

// Two's complement of the 8-bit sum of the bytes.
inline uint8_t Checksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

// Undoes the doubling in a frame's body, fed one byte at a time from the
// byte after DLE STX.
class Undoubler {
 public:
  enum class Step {
    Byte,   // byte is the body's next
    More,   // a DLE: the next byte says what it is
    End,    // DLE ETX: the body is complete
    Stray,  // a DLE followed by neither DLE nor ETX (that byte is not taken)
  };
  Step feed(uint8_t b) {
    if (pendingDle_) {
      pendingDle_ = false;
      if (b == ETX) return Step::End;
      if (b != DLE) return Step::Stray;
      byte_ = DLE;
      return Step::Byte;
    }
    if (b == DLE) {
      pendingDle_ = true;
      return Step::More;
    }
    byte_ = b;
    return Step::Byte;
  }
  uint8_t byte() const { return byte_; }
  // A DLE came last, with nothing after it yet.
  bool pendingDle() const { return pendingDle_; }

 private:
  bool pendingDle_ = false;
  uint8_t byte_ = 0;
};

}  // namespace ekvo::frame
