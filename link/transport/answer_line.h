// Assembling one answer of a keyboard-command register from its bytes: a
// text line up to CR, or a block "|"/0x1E, 16-bit length, data, CR. No
// port and no clock: ReadAnswerLine feeds it, and so does the fuzzer.
#pragma once

#include <cstdint>

namespace ekvo {

// Whether an answer that begins with this byte is a block.
constexpr bool IsBlockAnswer(uint8_t first) { return first == 0x7C || first == 0x1E; }

// Assembles an answer line from bytes, one at a time.
class AnswerLineReader {
 public:
  enum class Step { NeedMore, Done };
  AnswerLineReader(uint8_t* buffer, int32_t capacity) : buffer_(buffer), capacity_(capacity) {}
  Step feed(uint8_t byte);
  int32_t count() const { return count_; }
  // Whether the answer under way is a block ("|"/0x1E, length, data, CR).
  bool inBlock() const { return count_ > 0 && IsBlockAnswer(buffer_[0]); }
  // Whether an answer (or the text in front of one) has begun.
  bool started() const { return count_ > 0 || skipping_; }

 private:
  uint8_t* buffer_;
  int32_t capacity_;
  int32_t count_ = 0;
  bool skipping_ = false;
  int32_t declared_ = -1;
};

}  // namespace ekvo
