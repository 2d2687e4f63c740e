// The binary frame exchange of models 700.01 (channel C) and 800.02
// (channel A): one command frame, its acknowledgement and the answer frame.
// The bytes themselves are built and read by frame_codec.h; this is the
// loop that moves them over the port.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "link/transport/channels.h"
#include "link/transport/frame_codec.h"

namespace ekvo {

// Time-out for sending a command frame.
inline constexpr int32_t kFrameWriteTimeoutMs = 2000;
// Time-out for each byte of an answer body.
inline constexpr int32_t kFrameBodyByteTimeoutMs = 2000;
// The answer time-out every caller passes.
inline constexpr int32_t kFrameAnswerTimeoutMs = 9000;
// Model 700.01 asks the operator for help once its SYN repeats have gone
// on for this long.
inline constexpr uint64_t kSynOperatorPromptMs = 15000;

// Bounds of the waits that the protocol itself leaves open, so that a
// silent or babbling line cannot hold a call forever. Each is far above
// what a working register needs.
struct FrameWaitBounds {
  // A register answers a frame with ACK or NAK within the answer time-out
  // and sends nothing else before it; a line that keeps delivering other
  // bytes is babbling. 4096 bytes is a third of a second of noise at
  // 115200 Bd, and a minute is more than six answer time-outs.
  int32_t ackMaxSkippedBytes = 4096;
  int32_t ackMaxWaitMs = 60'000;
  // A "?" command may keep the register busy (printing a report) before it
  // answers, and a busy register may send SYN meanwhile. Printing takes
  // minutes at most; ten minutes is far above it, yet a dead register no
  // longer holds the caller for ever.
  int32_t answerStartMaxWaitMs = 600'000;
  // Model 700.01 answers a frame with SYN while it is busy, and the frame
  // goes again, on a reopened channel, for as long as it does. What keeps
  // a register busy longest is printing, and the longest report it prints
  // takes minutes. Ten minutes from the first frame is far above that; it
  // is also the bound of the "?" wait above and what an automation client
  // waits for one call. A register still busy then is stuck: the call
  // fails with 513 (type 5), the time-out of the error table, and its
  // report, instead of holding its caller for ever.
  int32_t synRepeatMaxMs = 600'000;
};
inline constexpr FrameWaitBounds kFrameWaitBounds{};

// The bounds in force. Tests lower them to reach them quickly; the protocol's
// own time-outs above never change.
const FrameWaitBounds& frameWaitBounds();
void setFrameWaitBounds(const FrameWaitBounds& bounds);

// What a frame exchange runs on: the link's port, the port number a frame
// goes to, the rate a closed channel is opened with, the channel, and the
// rules of the family's frames (null: the family speaks no frames).
struct FrameLine {
  const LinkPort& io;
  int32_t port = 0;
  int32_t reopenRate = 0;
  Channel channel = Channel::A;
  const frame::FrameRules* rules = nullptr;
};

// One transaction of a binary family (models 700.01 and 800.02).
// - line: the session's port; a closed channel is opened with the reopen
//   rate. Without frame rules the command is refused (301, nothing sent).
// - command, length: the command bytes and their count, which must agree
//   (else 301, nothing sent).
// - answerLen: in, the largest answer data length expected; out (success
//   only), the data length received.
// - answer: receives the data from its start (grown when too short).
// - sameSeq: repeat the previous sequence number instead of a new one.
// - lastError: the link's error code (ErrCode), which takes errCode.
// Returns true on success with errType = errCode = 0. On failure errType
// and errCode describe it and the channel is closed. Writes no log.
bool ExchangeFrame(const FrameLine& line, std::span<const uint8_t> command, int32_t length, int32_t& answerLen,
                   uint8_t& errType, int16_t& errCode, std::vector<uint8_t>& answer, int32_t answerTimeoutMs,
                   bool sameSeq, int32_t& lastError);

// The whole frames this thread's last ExchangeFrame skipped as not the
// answer to its command: a time-out after some came is no silent line.
int32_t SkippedFramesOfLastExchange();

}  // namespace ekvo
