// Feeds arbitrary bytes to the answer-line reader of the keyboard-command
// registers, answer after answer, as successive reads of the port would.
// The first input byte chooses the capacity (1..64) of every answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "link/transport/answer_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t capacity = 1 + data[0] % 64;
  ++data;
  --size;
  while (size > 0) {
    // Exactly the capacity, so a store past it is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(capacity)]);
    ekvo::AnswerLineReader reader(buffer.get(), capacity);
    bool done = false;
    while (size > 0 && !done) {
      done = reader.feed(*data) == ekvo::AnswerLineReader::Step::Done;
      ++data;
      --size;
    }
    const int32_t count = reader.count();
    if (count < 0 || count > capacity) std::abort();
    if (done) {
      // An answer ends full, or with its CR.
      if (count == 0) std::abort();
      if (count < capacity && buffer[static_cast<size_t>(count) - 1] != '\r') std::abort();
      const bool block = buffer[0] == '|' || buffer[0] == 0x1E;
      // A text answer holds no CR before its last byte.
      if (!block)
        for (int32_t i = 0; i + 1 < count; ++i)
          if (buffer[static_cast<size_t>(i)] == '\r') std::abort();
    }
  }
  return 0;
}
