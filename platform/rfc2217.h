// The client side of a serial line over Telnet with the COM-PORT option
// (RFC 2217), as bytes: what the link sends to set the converter's line up,
// how data is escaped, and a decoder of what the converter sends. No
// socket, no clock.
//
//   > FF FB 2C  FF FB 00  FF FD 00               WILL COM-PORT, WILL/DO BINARY
//   > FF FA 2C 01 00 00 25 80 FF F0               SET-BAUDRATE 9600
//   > FF FA 2C 02 08 FF F0 ... 03 01 ... 04 01    8 data bits, no parity, 1 stop bit
//   > FF FA 2C 05 01 FF F0 ... 05 0C ... 05 09    no flow control, RTS off, DTR off
//   > FF FA 2C 0C 03 FF F0                        PURGE-DATA both buffers
//   < FF FD 2C ... FF FA 2C 65 00 00 25 80 FF F0 ... FF FA 2C 70 03 FF F0
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ekvo::platform::rfc2217 {

inline constexpr uint8_t kIAC = 0xFF, kDONT = 0xFE, kDO = 0xFD, kWONT = 0xFC, kWILL = 0xFB, kSB = 0xFA, kSE = 0xF0;
inline constexpr uint8_t kBinary = 0x00;
inline constexpr uint8_t kComPort = 0x2C;  // COM-PORT-OPTION, 44
// Client to server commands; the server answers each with the code + 100.
inline constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5,
                         kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;
// PURGE-DATA: 1 the converter's receive buffer, 2 its transmit buffer, 3 both.
inline constexpr uint8_t kPurgeBoth = 3;

// Everything the link sends when it opens the port: the option requests,
// rate, 8N1, no flow control, DTR and RTS off, then the purge of both
// buffers.
std::vector<uint8_t> OpeningRequest(int rate);

// Data as it goes on the Telnet connection: every 0xFF doubled.
void AppendEscaped(const uint8_t* bytes, size_t count, std::vector<uint8_t>& out);

// Reads what the converter sends, a byte at a time: data bytes (an IAC IAC
// as one 0xFF), the answers to the link's requests, and option requests
// of the converter, which get replies: any option but BINARY and COM-PORT is
// refused.
class Decoder {
 public:
  enum class Step { None, Data };
  Step feed(uint8_t byte, uint8_t& data);

  // The converter answered WILL COM-PORT with DO (accepted) or DONT.
  bool comPortAnswered() const { return comPortAnswered_; }
  bool comPortAccepted() const { return comPortAccepted_; }
  // The rate the converter reports after SET-BAUDRATE; 0 before.
  uint32_t reportedRate() const { return reportedRate_; }
  // The converter confirmed the purge of both buffers: data before this
  // point was on the line before the port was opened.
  bool purged() const { return purged_; }
  // Replies to send (taken by the caller).
  std::vector<uint8_t>& replies() { return replies_; }

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };
  void command(uint8_t verb, uint8_t option);
  void subnegotiation();
  State state_ = State::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  bool comPortAnswered_ = false;
  bool comPortAccepted_ = false;
  bool purged_ = false;
  uint32_t reportedRate_ = 0;
  std::vector<uint8_t> replies_;
  // Options the converter was refused, so that it is refused only once.
  bool refusedWill_[256] = {};
  bool refusedDo_[256] = {};
};

}  // namespace ekvo::platform::rfc2217
