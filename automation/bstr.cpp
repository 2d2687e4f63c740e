/*
 * Allocates strings whose byte length sits just before the returned pointer, so freeing and
 * measuring step back over that prefix instead of looking for the NUL.
 */
#include "automation/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

}  // namespace

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t len) {
  const uint64_t bytes = uint64_t{len} * sizeof(OLECHAR);
  // Checked in 64 bits: a len of 0x80000000 doubles to 2^32, which a 32-bit product would wrap to
  // 0.
  if (bytes > std::numeric_limits<uint32_t>::max() - kPrefix - sizeof(OLECHAR)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t byteLen = static_cast<uint32_t>(bytes);
  std::memcpy(block, &byteLen, kPrefix);
  auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (text != nullptr)
    std::memcpy(chars, text, bytes);
  else
    std::memset(chars, 0, bytes);
  chars[len] = 0;
  return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  uint32_t len = 0;
  while (text[len] != 0) ++len;
  return SysAllocStringLen(text, len);
}

void SysFreeString(BSTR s) {
  if (s == nullptr) return;
  std::free(reinterpret_cast<unsigned char*>(s) - kPrefix);
}

uint32_t SysStringLen(BSTR s) {
  if (s == nullptr) return 0;
  uint32_t byteLen;
  std::memcpy(&byteLen, reinterpret_cast<unsigned char*>(s) - kPrefix, kPrefix);
  // The prefix counts bytes, so "abc" stores 6 and yields 3; NULs inside the text count too.
  return byteLen / sizeof(OLECHAR);
}

}  // extern "C"
