/*
 * Builds the command frame that goes out and takes the answer frame apart byte by byte, without
 * touching the port itself. ExchangeFrame sends what BuildCommandFrame returns, sorts the bytes
 * that follow with ClassifyAckByte, then feeds an AnswerFrameDecoder until it reports Done or
 * Error. The decoder moves from Start through Stx and Body to Finished, and goes back to Start
 * after a frame that answers another command. StoreAnswer comes last, once the decoder is done.
 */
#include "link/transport/frame_codec.h"

#include "ekvo/errors.h"

#include <algorithm>

namespace ekvo::frame {

// Wraps past 0: 254 gives 255, and 255 gives 1.
uint8_t NextFrameSeq(uint8_t frameSeq) {
  const uint8_t next = static_cast<uint8_t>(frameSeq + 1);
  return next == 0 ? 1 : next;
}

uint8_t SequenceByte(uint8_t frameSeq, std::span<const uint8_t> command) {
  return !command.empty() && command[0] == 255 ? 255 : frameSeq;
}

std::vector<uint8_t> BuildCommandFrame(uint8_t sequenceByte, std::span<const uint8_t> command) {
  std::vector<uint8_t> frame;
  // Worst case, every byte doubled: n command bytes take 2n, sequence byte and checksum 4, the two
  // DLE pairs 4.
  frame.reserve(2 * command.size() + 8);
  auto put = [&frame](uint8_t b) {
    frame.push_back(b);
    if (b == DLE) frame.push_back(DLE);
  };
  frame.push_back(DLE);
  frame.push_back(STX);
  put(sequenceByte);
  for (uint8_t b : command) put(b);
  // The sequence byte is taken into the sum here because command does not contain it. The sum
  // covers the bytes before doubling.
  const uint8_t sum = static_cast<uint8_t>(Checksum(command) - sequenceByte);
  put(sum);
  frame.push_back(DLE);
  frame.push_back(ETX);
  return frame;
}

AckStep ClassifyAckByte(const FrameRules& rules, uint8_t byte) {
  switch (byte) {
    case ACK:
      return AckStep::Ack;
    case NAK:
      return AckStep::Nak;
    case SYN:
      // Repeat makes ExchangeFrame close the channel and send the frame again; Skip only counts
      // towards ackMaxSkippedBytes.
      return rules.synRepeats ? AckStep::Repeat : AckStep::Skip;
    default:
      return AckStep::Skip;
  }
}

// A negative answerLen counts as 0. The 2 extra bytes let an answer run slightly over: with
// answerLen 10, up to 12 data bytes are accepted.
AnswerFrameDecoder::AnswerFrameDecoder(const FrameRules& rules, int32_t answerLen)
    : rules_(rules),
      limit_(static_cast<size_t>(std::max<int32_t>(answerLen, 0)) + 2 + kAnswerFrameOverhead) {}

// A negative sequence leaves the sequence byte unchecked, so the code alone decides.
void AnswerFrameDecoder::expect(uint8_t commandCode, int sequence) {
  expectedCode_ = commandCode;
  expectedSeq_ = sequence;
}

AnswerFrameDecoder::Step AnswerFrameDecoder::fail(uint8_t type, int16_t code) {
  errType_ = type;
  errCode_ = code;
  phase_ = Phase::Finished;
  return last_ = Step::Error;
}

AnswerFrameDecoder::Step AnswerFrameDecoder::store(uint8_t byte) {
  // The byte that makes header, data and checksum longer than the caller
  // can take overflows the receive buffer.
  if (body_.size() >= limit_) return fail(err::kTypeExchange, err::kBufferOverflow);
  body_.push_back(byte);
  return Step::NeedMore;
}

AnswerFrameDecoder::Step AnswerFrameDecoder::feed(uint8_t byte) {
  switch (phase_) {
    case Phase::Finished:
      return last_;
    case Phase::Start:
      // SYN does not count as a stray byte, so a busy register may send it for as long as the
      // caller waits.
      if (byte == SYN) return Step::NeedMore;
      if (byte == DLE) {
        phase_ = Phase::Stx;
        return Step::NeedMore;
      }
      if (++stray_ > kMaxStrayBytes) return fail(err::kTypeExchange, err::kNoLeadingDle);
      return Step::NeedMore;
    case Phase::Stx:
      if (byte != STX) return fail(err::kTypeExchange, err::kNoStx);
      phase_ = Phase::Body;
      return Step::NeedMore;
    case Phase::Body:
      switch (undoubler_.feed(byte)) {
        case Undoubler::Step::Byte: return store(undoubler_.byte());
        case Undoubler::Step::More: return Step::NeedMore;
        case Undoubler::Step::End: return finish();
        case Undoubler::Step::Stray: return fail(err::kTypeExchange, err::kNoEtx);
      }
      return last_;
  }
  return last_;
}

AnswerFrameDecoder::Step AnswerFrameDecoder::finish() {
  // A frame too short for its header and checksum is as corrupt as one
  // with a wrong checksum; its header would otherwise be read from bytes
  // that never came.
  if (body_.size() < static_cast<size_t>(kAnswerFrameOverhead))
    return fail(err::kTypeExchange, err::kBadChecksum);
  if (Checksum(std::span<const uint8_t>(body_).first(body_.size() - 1)) != body_.back()) {
    return fail(err::kTypeExchange, err::kBadChecksum);
  }
  // Tested before status and result, so that an error reported in a stale answer does not fail
  // this command.
  if (expectedCode_ >= 0 && (body_[1] != expectedCode_ || (expectedSeq_ >= 0 && body_[0] != expectedSeq_))) {
    skippedSeq_ = body_[0];
    skippedCode_ = body_[1];
    body_.clear();
    phase_ = Phase::Start;
    stray_ = 0;
    return Step::Skipped;
  }
  // Set ahead of the status and result checks, so data() gives the data even when one of them
  // fails.
  complete_ = true;
  const uint8_t masked = static_cast<uint8_t>(status() & rules_.statusMask(commandCode()));
  // The masked status bits go out negated: 0x20 becomes code -32.
  if (masked != 0) return fail(err::kTypeStatus, static_cast<int16_t>(-masked));
  if (result() != 0) return fail(err::kTypeResult, result());
  phase_ = Phase::Finished;
  return last_ = Step::Done;
}

std::span<const uint8_t> AnswerFrameDecoder::data() const {
  if (!complete_) return {};
  return std::span<const uint8_t>(body_).subspan(5, body_.size() - kAnswerFrameOverhead);
}

int32_t StoreAnswer(const FrameRules& rules, const AnswerFrameDecoder& decoder, std::vector<uint8_t>& answer) {
  const auto data = decoder.data();
  const bool statusFirst = rules.statusInCode2Answer && decoder.commandCode() == 2;
  const size_t needed = std::max<size_t>(data.size(), statusFirst ? 1 : 0);
  if (answer.size() < needed) answer.resize(needed);
  std::copy(data.begin(), data.end(), answer.begin());
  // Overwrites the first data byte if there is one. With no data the vector still holds the
  // status, yet the returned length is 0.
  if (statusFirst) answer[0] = decoder.status();
  return static_cast<int32_t>(data.size());
}

}  // namespace ekvo::frame
