// The character set of the keyboard-command registers. They know capital
// Latin letters only and keep one case of Cyrillic where 1251 has the small
// Latin letters and some punctuation:
//
//   "Цена №5"  ->  76 65 6D 60 20 4E 5E 35   ("ЦЕНА", " ", "N^", "5")
//
// Names are typed on the register's keys: each register byte b is the key
// b - 31, written with two digits (space "01", "0" "17", "A" "34").

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "link/link.h"
#include "link/transport/charset.h"

namespace ekvo {

namespace {

constexpr uint8_t kNumberSign = 0xB9;  // "№" in 1251

// 1251 -> register. "№" has no single byte: it becomes "N^", see below.
constexpr std::array<uint8_t, 256> kToDevice = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b);
  t[';'] = ':';
  t['\\'] = '/';
  t['|'] = '/';
  t['_'] = '-';
  t['`'] = '\'';
  t['~'] = '\'';
  t['{'] = '(';
  t['}'] = ')';
  for (int b = 'a'; b <= 'z'; ++b) t[b] = static_cast<uint8_t>(b - 'a' + 'A');
  t[0xAA] = t[0xBA] = 0x3B;  // Є є
  t[0xAF] = t[0xBF] = 0x5F;  // Ї ї
  t[0xB2] = t[0xB3] = 0x5C;  // І і
  for (int b = 0xC0; b <= 0xDA; ++b) t[b] = static_cast<uint8_t>(b - 0xC0 + 0x60);  // А..Ъ
  for (int b = 0xE0; b <= 0xFA; ++b) t[b] = static_cast<uint8_t>(b - 0xE0 + 0x60);  // а..ъ
  t[0xDB] = t[0xFB] = 0x7E;  // Ы ы
  t[0xDC] = t[0xFC] = 0x7B;  // Ь ь
  t[0xDD] = t[0xFD] = 0x7F;  // Э э
  t[0xDE] = t[0xFE] = 0x7C;  // Ю ю
  t[0xDF] = t[0xFF] = 0x7D;  // Я я
  return t;
}();

// Register -> 1251. ":" and "-" have no way back: the register never
// sends ";" or "_" of its own.
constexpr std::array<uint8_t, 256> kFromDevice = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b);
  t[0x3B] = 0xAA;  // Є
  t[0x5C] = 0xB2;  // І
  t[0x5E] = '~';   // so that "N^" reads "N~" and then "№"
  t[0x5F] = 0xAF;  // Ї
  for (int b = 0x60; b <= 0x7A; ++b) t[b] = static_cast<uint8_t>(b - 0x60 + 0xC0);  // А..Ъ
  t[0x7B] = 0xDC;  // Ь
  t[0x7C] = 0xDE;  // Ю
  t[0x7D] = 0xDF;  // Я
  t[0x7E] = 0xDB;  // Ы
  t[0x7F] = 0xDD;  // Э
  return t;
}();

static_assert(kToDevice[0xD6] == 0x76 && kToDevice[0xE5] == 0x65 && kFromDevice[0x76] == 0xD6);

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
    const uint8_t b = c == '{' || c == '}' || c == kNumberSign ? c : kToDevice[c];
    if (b == kNumberSign) {
      out += "4763";
    } else if (b >= 32 && b <= 127) {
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

char DecimalSeparator() { return link().DecimalSeparator; }

}  // namespace ekvo
