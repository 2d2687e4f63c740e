// Feeds arbitrary bytes to the answer-frame reader of the binary families,
// and builds command frames of arbitrary commands.
//
// Input: byte 0 picks the family (bit 0) and whether a command frame is
// built from the rest (bit 1); byte 1 is the expected answer length; the
// rest are the bytes from the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "link/families/ecr700_01/frame_rules.h"
#include "link/families/ecr800_02/frame_rules.h"
#include "link/transport/frame_codec.h"

namespace frame = ekvo::frame;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool knownError(uint8_t type, int16_t code) {
  switch (type) {
    case 1:
      return code < 0 && code >= -255;
    case 2:
      return code > 0 && code <= 255;
    case 5:
      return code == 506 || code == 508 || code == 509 || code == 510 || code == 511;
    default:
      return false;
  }
}

// A built frame undoes to sequence, command and a checksum that make them
// sum to zero.
void buildRoundTrip(uint8_t seq, std::span<const uint8_t> command) {
  const std::vector<uint8_t> wire = frame::BuildCommandFrame(seq, command);
  check(wire.size() >= 6 && wire[0] == frame::DLE && wire[1] == frame::STX);
  check(wire[wire.size() - 2] == frame::DLE && wire.back() == frame::ETX);
  std::vector<uint8_t> plain;
  for (size_t i = 2; i + 2 < wire.size(); ++i) {
    plain.push_back(wire[i]);
    if (wire[i] == frame::DLE) {
      check(i + 3 < wire.size() && wire[i + 1] == frame::DLE);
      ++i;
    }
  }
  check(plain.size() == command.size() + 2);
  check(plain[0] == seq);
  uint8_t sum = 0;
  for (uint8_t b : plain) sum = static_cast<uint8_t>(sum + b);
  check(sum == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const frame::FrameRules& rules = (data[0] & 1) ? ekvo::kFrameRules700_01 : ekvo::kFrameRules800_02;
  const int32_t answerLen = data[1];
  const std::span<const uint8_t> bytes(data + 2, size - 2);

  if (data[0] & 2) buildRoundTrip(data[1], bytes);

  using Step = frame::AnswerFrameDecoder::Step;
  frame::AnswerFrameDecoder decoder(rules, answerLen);
  Step step = Step::NeedMore;
  for (uint8_t b : bytes) {
    const Step before = step;
    step = decoder.feed(b);
    // A finished frame stays finished.
    if (before != Step::NeedMore) check(step == before);
  }
  if (step == Step::Error) check(knownError(decoder.errType(), decoder.errCode()));
  if (step == Step::Done) {
    check(decoder.data().size() <= static_cast<size_t>(answerLen) + 2);
    std::vector<uint8_t> answer(static_cast<size_t>(answerLen) + 2, 0);
    const int32_t d = frame::StoreAnswer(rules, decoder, answer);
    check(d == static_cast<int32_t>(decoder.data().size()));
    check(answer.size() == static_cast<size_t>(answerLen) + 2);
  }
  return 0;
}
