/*
 * Builds the bytes that set up a converter's line and decodes what it sends back, leaving the
 * transport to the caller. OpeningRequest frames its requests through Command and Sub. In the
 * other direction, feed runs a state machine that returns data bytes and hands completed option
 * requests and subnegotiations to command and subnegotiation. These record the converter's answers
 * and queue refusals in replies_, which the caller has to send.
 */
#include "platform/rfc2217.h"

namespace ekvo::platform::rfc2217 {

namespace {

void Command(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
  out.insert(out.end(), {kIAC, verb, option});
}

// Escapes the value alone: a 0xFF in it would otherwise read as the start of a command, while the
// framing IACs must stay single.
void Sub(std::vector<uint8_t>& out, uint8_t code, std::vector<uint8_t> value) {
  out.insert(out.end(), {kIAC, kSB, kComPort, code});
  AppendEscaped(value.data(), value.size(), out);
  out.insert(out.end(), {kIAC, kSE});
}

}  // namespace

std::vector<uint8_t> OpeningRequest(int rate) {
  std::vector<uint8_t> out;
  Command(out, kWILL, kComPort);
  Command(out, kWILL, kBinary);
  Command(out, kDO, kBinary);
  const auto r = static_cast<uint32_t>(rate);
  // High byte first: 9600 is 0x2580 and goes out as 00 00 25 80.
  Sub(out, kSetBaudRate, {uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)});
  Sub(out, kSetDataSize, {8});
  Sub(out, kSetParity, {1});    // NONE
  Sub(out, kSetStopSize, {1});  // 1 stop bit
  Sub(out, kSetControl, {1});   // no flow control
  Sub(out, kSetControl, {12});  // RTS off
  Sub(out, kSetControl, {9});   // DTR off
  Sub(out, kPurgeData, {kPurgeBoth});
  return out;
}

void AppendEscaped(const uint8_t* bytes, size_t count, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(bytes[i]);
    if (bytes[i] == kIAC) out.push_back(kIAC);
  }
}

// Sets data only when it returns Step::Data. The state is kept between calls, so a sequence may be
// split across reads at any byte.
Decoder::Step Decoder::feed(uint8_t byte, uint8_t& data) {
  switch (state_) {
    case State::Data:
      if (byte == kIAC) {
        state_ = State::Iac;
        return Step::None;
      }
      data = byte;
      return Step::Data;
    case State::Iac:
      if (byte == kIAC) {
        state_ = State::Data;
        data = kIAC;
        return Step::Data;
      }
      if (byte == kSB) {
        sub_.clear();
        state_ = State::Sub;
      } else if (byte >= kWILL && byte <= kDONT) {
        verb_ = byte;
        state_ = State::Option;
      } else {
        state_ = State::Data;  // NOP, GA and the like: nothing for a line
      }
      return Step::None;
    case State::Option:
      state_ = State::Data;
      command(verb_, byte);
      return Step::None;
    case State::Sub:
      if (byte == kIAC) {
        state_ = State::SubIac;
      } else if (sub_.size() < 64) {
        // Bytes past 64 are dropped to bound the buffer, but the state still follows the stream to
        // its IAC SE.
        sub_.push_back(byte);
      }
      return Step::None;
    case State::SubIac:
      if (byte == kSE) {
        state_ = State::Data;
        subnegotiation();
      } else {
        state_ = State::Sub;
        if (byte == kIAC && sub_.size() < 64) sub_.push_back(kIAC);
      }
      return Step::None;
  }
  return Step::None;
}

void Decoder::command(uint8_t verb, uint8_t option) {
  if (option == kComPort && (verb == kDO || verb == kDONT)) {
    comPortAnswered_ = true;
    comPortAccepted_ = verb == kDO;
    return;
  }
  // BINARY both ways is what the link asked for: the answers need none.
  if (option == kBinary) return;
  if (option == kComPort) return;  // the converter's own WILL/WONT of it
  // One refusal per option and direction keeps repeated requests from causing an endless exchange;
  // WONT and DONT get no reply.
  if (verb == kWILL && !refusedWill_[option]) {
    refusedWill_[option] = true;
    Command(replies_, kDONT, option);
  } else if (verb == kDO && !refusedDo_[option]) {
    refusedDo_[option] = true;
    Command(replies_, kWONT, option);
  }
}

void Decoder::subnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kComPort) return;
  const uint8_t code = sub_[1];
  // Six bytes are the option, the code (101) and four of rate: 00 00 25 80 gives 9600.
  if (code == kServerOffset + kSetBaudRate && sub_.size() >= 6) {
    reportedRate_ = uint32_t{sub_[2]} << 24 | uint32_t{sub_[3]} << 16 | uint32_t{sub_[4]} << 8 | sub_[5];
  } else if (code == kServerOffset + kPurgeData && sub_.size() >= 3 && sub_[2] == kPurgeBoth) {
    purged_ = true;
  }
  // Line and modem state notices and the other answers tell nothing the
  // link uses.
}

}  // namespace ekvo::platform::rfc2217
