#include "ekvo/errors.h"
#include "link/transport/frame.h"

#include <algorithm>
#include <string>

#include "link/trace/trace.h"
#include "link/transport/channels.h"
#include "link/transport/frame_codec.h"
#include "platform/host.h"

namespace ekvo {

namespace {

FrameWaitBounds gBounds = kFrameWaitBounds;

// A read failure while a "?" command is waited through is not hammered on:
// the thread runs at raised priority.
constexpr int kReadFailurePauseMs = 10;

// Whole frames that are not the answer (stale, repeated, another
// command's) are skipped while the answer is waited for; a line that sends
// more of them than this is not answering the command.
constexpr int kMaxSkippedFrames = 8;
// Input dropped before a frame goes out; more than a few frames' worth is
// a babbling line, and the answer wait deals with it.
constexpr int32_t kMaxDiscardedBytes = 4096;

// The frames the last exchange of this thread skipped.
thread_local int32_t tSkippedFrames = 0;

std::string hexByte(uint8_t b) {
  static const char* kDigits = "0123456789ABCDEF";
  return std::string{kDigits[b >> 4], kDigits[b & 15]};
}

constexpr const char* kSynPrompt = "Введите с клавиатуры ЭККА команду:\r640ПС";


// What ended one wait: going on, or a failure with its type and code.
struct Stop {
  uint8_t type = 0;
  int16_t code = 0;
  bool failed() const { return code != 0; }
};

uint64_t elapsedSince(uint64_t start) { return platform::tickMs() - start; }

// The time-out of the next read: the protocol's own, but never past the
// end of a bounded wait.
int32_t readTimeout(int32_t protocolMs, uint64_t start, int32_t boundMs) {
  const uint64_t spent = elapsedSince(start);
  const int32_t left = spent >= static_cast<uint64_t>(boundMs) ? 0 : boundMs - static_cast<int32_t>(spent);
  return protocolMs < 0 ? left : std::min(protocolMs, left);
}

IoResult readOne(const LinkPort& io, uint8_t& byte, int32_t timeoutMs) {
  int32_t count = 1;
  const IoResult r = ReadBytes(io, count, &byte, timeoutMs);
  if (r == IoResult::Ok && count != 1) return IoResult::Failed;
  return r;
}

enum class AckOutcome { Ack, Repeat, Failed };

// Waits for ACK or NAK. Other bytes are skipped, up to the bounds.
AckOutcome awaitAck(const LinkPort& io, const frame::FrameRules& rules, int32_t answerTimeoutMs, Stop& stop) {
  const FrameWaitBounds& bounds = gBounds;
  const uint64_t start = platform::tickMs();
  int32_t skipped = 0;
  for (;;) {
    const int32_t timeout = readTimeout(answerTimeoutMs, start, bounds.ackMaxWaitMs);
    if (timeout <= 0) {
      stop = {err::kTypeExchange, err::kTimeout};
      return AckOutcome::Failed;
    }
    uint8_t byte = 0;
    const IoResult r = readOne(io, byte, timeout);
    if (r == IoResult::TimedOut) {
      stop = {err::kTypeExchange, err::kTimeout};
      return AckOutcome::Failed;
    }
    if (r != IoResult::Ok) {
      stop = {err::kTypeExchange, err::kNoAck};
      return AckOutcome::Failed;
    }
    switch (frame::ClassifyAckByte(rules, byte)) {
      case frame::AckStep::Ack:
        return AckOutcome::Ack;
      case frame::AckStep::Nak:
        stop = {err::kTypeExchange, err::kNak};
        return AckOutcome::Failed;
      case frame::AckStep::Repeat:
        stop = {err::kTypeExchange, err::kNak};
        return AckOutcome::Repeat;
      case frame::AckStep::Skip:
        if (++skipped > bounds.ackMaxSkippedBytes) {
          stop = {err::kTypeExchange, err::kTimeout};
          return AckOutcome::Failed;
        }
        break;
    }
  }
}

// Reads the answer frame into the decoder. The start of the answer (and
// STX) has the caller's time-out per byte, the body 2000 ms per byte.
Stop readAnswer(const LinkPort& io, const frame::FrameRules& rules, frame::AnswerFrameDecoder& decoder, bool query,
                int32_t answerTimeoutMs) {
  using Phase = frame::AnswerFrameDecoder::Phase;
  using Step = frame::AnswerFrameDecoder::Step;
  const FrameWaitBounds& bounds = gBounds;
  const uint64_t start = platform::tickMs();
  int skipped = 0;
  for (;;) {
    const Phase phase = decoder.phase();
    int32_t timeout = phase == Phase::Body ? kFrameBodyByteTimeoutMs : answerTimeoutMs;
    if (phase == Phase::Start) {
      timeout = readTimeout(timeout, start, bounds.answerStartMaxWaitMs);
      if (timeout <= 0) return {err::kTypeExchange, err::kTimeout};
    }
    uint8_t byte = 0;
    const IoResult r = readOne(io, byte, timeout);
    if (r == IoResult::TimedOut) {
      if (phase == Phase::Start && query) continue;
      return {err::kTypeExchange, err::kTimeout};
    }
    if (r != IoResult::Ok) {
      switch (phase) {
        case Phase::Start:
          // A converter that hung up sends nothing more.
          if (query && rules.queryOutlastsReadFailure && !io.state.LineHungUp) {
            platform::sleepMs(kReadFailurePauseMs);
            continue;
          }
          return {err::kTypeExchange, err::kNoSynOrDle};
        case Phase::Stx:
          return {err::kTypeExchange, err::kStxReadFailed};
        default:
          return {err::kTypeExchange, err::kReadFailed};
      }
    }
    switch (decoder.feed(byte)) {
      case Step::Done:
        return {};
      case Step::Error:
        return {decoder.errType(), decoder.errCode()};
      case Step::Skipped:
        if (trace::On())
          trace::Note("skipped frame " + hexByte(decoder.skippedCode()) + " seq " + hexByte(decoder.skippedSequence()) +
                      ": not the answer to this command");
        ++tSkippedFrames;
        if (++skipped > kMaxSkippedFrames) return {err::kTypeExchange, err::kTimeout};
        break;
      case Step::NeedMore:
        break;
    }
  }
}

}  // namespace

const FrameWaitBounds& frameWaitBounds() { return gBounds; }
int32_t SkippedFramesOfLastExchange() { return tSkippedFrames; }
void setFrameWaitBounds(const FrameWaitBounds& bounds) { gBounds = bounds; }

bool ExchangeFrame(const FrameLine& line, std::span<const uint8_t> command, int32_t length, int32_t& answerLen,
                   uint8_t& errType, int16_t& errCode, std::vector<uint8_t>& answer, int32_t answerTimeoutMs,
                   bool sameSeq, int32_t& lastError) {
  const LinkPort& io = line.io;
  ChannelState& ch = io.state;
  tSkippedFrames = 0;
  auto fail = [&](Stop stop) {
    CloseChannel(io, line.channel);
    errType = stop.type;
    errCode = stop.code;
    lastError = stop.code;
    return false;
  };

  // Only the two binary families speak in frames.
  if (line.rules == nullptr) return fail({err::kTypeInterface, err::kBadCommandLength});
  if (length < 0 || static_cast<size_t>(length) != command.size()) return fail({err::kTypeInterface, err::kBadCommandLength});
  const frame::FrameRules& rules = *line.rules;

  if (!sameSeq) ch.FrameSeq = frame::NextFrameSeq(ch.FrameSeq);
  const uint64_t start = platform::tickMs();
  const std::vector<uint8_t> out = frame::BuildCommandFrame(frame::SequenceByte(ch.FrameSeq, command), command);
  // The write buffer takes 200 bytes; a longer frame would be cut, so it is
  // refused before anything goes out.
  if (out.size() > static_cast<size_t>(kWriteBufferSize)) return fail({err::kTypeInterface, err::kBadCommandLength});
  const bool query = !command.empty() && command[0] == frame::kQueryCommand;

  // Model 700.01 answers SYN while it is busy: the same frame goes again
  // over a reopened channel for as long as it does, up to the bound.
  for (;;) {
    if (ch.OpenPort == 0) OpenChannel(io, line.channel, line.port, line.reopenRate);
    if (ch.OpenPort != line.port) return fail({err::kTypeInterface, err::kPortNotOpen});

    // What came before this frame went out is no answer to it: the
    // answer of a killed predecessor, a late or doubled answer.
    DiscardInput(io, kMaxDiscardedBytes);
    int32_t count = static_cast<int32_t>(out.size());
    if (WriteBytes(io, count, out.data(), kFrameWriteTimeoutMs) != IoResult::Ok) return fail({err::kTypeExchange, err::kWriteFailed});

    Stop stop;
    const AckOutcome ack = awaitAck(io, rules, answerTimeoutMs, stop);
    if (ack == AckOutcome::Ack) break;
    if (ack == AckOutcome::Failed) return fail(stop);
    errType = stop.type;
    errCode = stop.code;
    CloseChannel(io, line.channel);
    const uint64_t busyMs = elapsedSince(start);
    if (busyMs >= static_cast<uint64_t>(gBounds.synRepeatMaxMs)) return fail({err::kTypeExchange, err::kTimeout});
    if (busyMs > kSynOperatorPromptMs) platform::showMessage(kSynPrompt);
  }

  // The answer carries the command's code; a register that has shown that
  // it echoes the sequence byte is held to that too, so an earlier answer
  // with the same code is not taken for this one.
  const uint8_t seqByte = frame::SequenceByte(ch.FrameSeq, command);
  frame::AnswerFrameDecoder decoder(rules, answerLen);
  decoder.expect(command.empty() ? 0 : command[0], ch.SeqEchoes >= kSeqEchoesToHold ? seqByte : -1);
  const Stop stop = readAnswer(io, rules, decoder, query, answerTimeoutMs);
  if (stop.failed()) return fail(stop);

  if (decoder.sequence() == seqByte) {
    if (ch.SeqEchoes < kSeqEchoesToHold) ++ch.SeqEchoes;
  } else {
    ch.SeqEchoes = 0;
  }
  answerLen = frame::StoreAnswer(rules, decoder, answer);
  errType = 0;
  errCode = 0;
  lastError = 0;
  return true;
}

}  // namespace ekvo
