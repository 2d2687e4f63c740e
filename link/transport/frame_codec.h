// The binary frames of models 700.01 and 800.02 as bytes: building a
// command frame and reading an answer frame one byte at a time. No port, no
// clock, no log: the exchange in frame.cpp feeds these from the line.
//
//   > DLE STX seq cmd... chk DLE ETX            (DLE inside doubled)
//   < ACK
//   < [SYN...] [up to 4 stray] DLE STX h0 code status result h4 data... chk DLE ETX
//
// Both checksums make the bytes between DLE STX and DLE ETX (before
// doubling) sum to 0 modulo 256 (the control bytes, the checksum and the
// undoubling: ekvo/frame_bytes.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ekvo/frame_bytes.h"

namespace ekvo::frame {

// A command whose first byte is this may keep the register busy for any
// time before its answer begins.
inline constexpr uint8_t kQueryCommand = '?';
// Five header bytes and the checksum around the answer data.
inline constexpr int32_t kAnswerFrameOverhead = 6;
// Stray bytes tolerated before the answer's DLE.
inline constexpr int kMaxStrayBytes = 4;

// Where the two binary families differ in the exchange. Each family keeps
// its own (link/families/<family>/frame_rules.h); the exchange is given
// them.
struct FrameRules {
  // SYN instead of ACK: 700.01 is busy and the transaction is repeated;
  // 800.02 sends it as filler and is waited through.
  bool synRepeats;
  // A read failure while waiting for the answer of a "?" command is waited
  // through (700.01) instead of failing with 504 (800.02).
  bool queryOutlastsReadFailure;
  // The status bits that count for the answer's command code.
  uint8_t (*statusMask)(uint8_t commandCode);
  // An answer with command code 2 carries the full status byte in place of
  // its first data byte (800.02).
  bool statusInCode2Answer;
};

// FrameSeq + 1 modulo 256, never 0: 1, 2, ..., 255, 1, ...
uint8_t NextFrameSeq(uint8_t frameSeq);
// The sequence byte of a frame: 255 when the first command byte is 255,
// else frameSeq.
uint8_t SequenceByte(uint8_t frameSeq, std::span<const uint8_t> command);
// DLE STX, seq, command, checksum (each DLE among them doubled), DLE ETX.
std::vector<uint8_t> BuildCommandFrame(uint8_t sequenceByte, std::span<const uint8_t> command);

// What one byte read while waiting for the acknowledgement means.
enum class AckStep { Ack, Nak, Repeat, Skip };
AckStep ClassifyAckByte(const FrameRules& rules, uint8_t byte);

// Reads one answer frame from the bytes after the ACK: the wait for its
// start (SYN and stray bytes), STX, the body with un-doubling, then the
// checksum, status and result tests.
class AnswerFrameDecoder {
 public:
  enum class Phase { Start, Stx, Body, Finished };
  // Skipped: a whole frame with a good checksum came that is not the
  // answer expected (see expect); the decoder waits for the next frame.
  enum class Step { NeedMore, Done, Error, Skipped };

  // answerLen: the largest data length expected; the register may send two
  // more bytes than that. rules must outlive the decoder.
  AnswerFrameDecoder(const FrameRules& rules, int32_t answerLen);

  Step feed(uint8_t byte);

  // The answer this frame must be: its command code (header byte 1), and
  // the sequence byte that its header byte 0 carries (-1: any). A frame
  // that is not it (a stale answer of an earlier command, a repeated one)
  // is never taken: its status and result are not looked at, feed says
  // Skipped and the decoder starts over on the bytes that follow. Without
  // expect every frame is taken.
  void expect(uint8_t commandCode, int sequence);
  // Header bytes 0 and 1 of the last frame skipped.
  uint8_t skippedSequence() const { return skippedSeq_; }
  uint8_t skippedCode() const { return skippedCode_; }

  // Which wait the next byte belongs to (the exchange picks its time-out
  // and its read-failure code by it).
  Phase phase() const { return phase_; }

  // After Error: the error type and code.
  uint8_t errType() const { return errType_; }
  int16_t errCode() const { return errCode_; }

  // Header bytes 1, 2, 3 and the data once the body is complete (0 and
  // empty before).
  uint8_t sequence() const { return header(0); }
  uint8_t commandCode() const { return header(1); }
  uint8_t status() const { return header(2); }
  uint8_t result() const { return header(3); }
  std::span<const uint8_t> data() const;

 private:
  Step fail(uint8_t type, int16_t code);
  Step store(uint8_t byte);
  Step finish();
  uint8_t header(size_t i) const { return complete_ ? body_[i] : 0; }

  const FrameRules& rules_;
  size_t limit_;
  Phase phase_ = Phase::Start;
  Step last_ = Step::NeedMore;
  int stray_ = 0;
  Undoubler undoubler_;
  bool complete_ = false;  // DLE ETX came and the frame has its header
  uint8_t errType_ = 0;
  int16_t errCode_ = 0;
  int expectedCode_ = -1;  // -1: any frame is the answer
  int expectedSeq_ = -1;
  uint8_t skippedSeq_ = 0;
  uint8_t skippedCode_ = 0;
  std::vector<uint8_t> body_;  // header, data, checksum; doubling undone
};

// Writes the answer data of a decoded frame to the start of answer (grown
// when it is too short) and applies the family's command-code-2 rule.
// Returns the data length.
int32_t StoreAnswer(const FrameRules& rules, const AnswerFrameDecoder& decoder, std::vector<uint8_t>& answer);

}  // namespace ekvo::frame
