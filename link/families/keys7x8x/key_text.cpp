// Texts in the character set of the keyboard-command registers (the tables
// are in ekvo/charset.h) and names typed on the register's keys: each
// register byte b is the key b - 31, written with two digits (space "01",
// "0" "17", "A" "34").

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ekvo/charset.h"
#include "link/families/keys7x8x/key_text.h"

namespace ekvo {

namespace {

// The register's character set is the common table's (ekvo/charset.h).
using charset::kFromDevice;
using charset::kNumberSign;
using charset::kToDevice;

constexpr size_t kMaxNameKeys = 24;
constexpr size_t kMaxKeyDigits = 48;

size_t clampCount(int32_t count, size_t size) {
  return count <= 0 ? 0 : std::min(static_cast<size_t>(count), size);
}

}  // namespace

void ToDeviceText(std::string& dest, std::string_view source, int32_t count) {
  const size_t n = clampCount(count, source.size());
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(source[i]);
    if (b == kNumberSign) out += "N^";
    else out += static_cast<char>(kToDevice[b]);
  }
  dest = std::move(out);
}

void FromDeviceText(std::string& dest, uint8_t* buffer, int32_t count) {
  const size_t n = buffer == nullptr || count <= 0 ? 0 : static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) buffer[i] = kFromDevice[buffer[i]];
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(buffer[i]);
    if ((c == 'N' || c == 'n') && i + 1 < n && buffer[i + 1] == '~') {
      out += static_cast<char>(kNumberSign);
      ++i;
    } else {
      out += c;
    }
  }
  dest = std::move(out);
}

void EncodeNameKeys(std::string_view name, int32_t length, std::string& keys) {
  const size_t n = std::min(clampCount(length, name.size()), kMaxNameKeys);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<uint8_t>(name[i]);
    // "{" and "}" are typed as themselves, "№" as the keys of "N" and "^".
    const uint8_t b = charset::NameKeyByte(c);
    if (b == kNumberSign) {
      out += "4763";
    } else if (charset::HasKey(b)) {
      const int key = b - 31;
      out += static_cast<char>('0' + key / 10);
      out += static_cast<char>('0' + key % 10);
    } else {
      // No key for it (Ё, control characters): the space key.
      out += "01";
    }
  }
  if (out.size() > kMaxKeyDigits) out.resize(kMaxKeyDigits);
  keys = std::move(out);
}

}  // namespace ekvo
