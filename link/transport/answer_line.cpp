#include "link/transport/answer_line.h"

namespace ekvo {

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kBlockBar = 0x7C;  // "|"
constexpr uint8_t kBlockRS = 0x1E;

}  // namespace

AnswerLineReader::Step AnswerLineReader::feed(uint8_t byte) {
  if (count_ >= capacity_) return Step::Done;
  if (skipping_) {
    // Noise before an answer runs up to the byte that starts one.
    if (byte != kBlockRS && byte != kCR) return Step::NeedMore;
    skipping_ = false;
  } else if (count_ == 0 && (byte == 2 || byte == 3 || byte == 4 || byte == 8)) {
    skipping_ = true;
    return Step::NeedMore;
  }

  buffer_[count_++] = byte;
  if (count_ >= capacity_) return Step::Done;

  const bool block = buffer_[0] == kBlockBar || buffer_[0] == kBlockRS;
  if (!block) return byte == kCR ? Step::Done : Step::NeedMore;

  // < |\x05\x00 d a t a CR
  //   0 1   2  3 ...     L+3
  // The length counts the data; a CR inside them is data.
  if (count_ == 3 && declared_ == -1)
    declared_ = static_cast<int16_t>(static_cast<uint16_t>(buffer_[1] | (buffer_[2] << 8)));
  if (byte == kCR && declared_ != -1 && count_ > declared_ + 3) return Step::Done;
  return Step::NeedMore;
}

}  // namespace ekvo
