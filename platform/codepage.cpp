// Code page 1251 <-> UTF-16 and UTF-8 from the tables of ekvo/text.h.
//
// A character the target lacks, a malformed one and a sequence cut short
// at the end each become one "?", and the conversion goes on, so no input
// can make a conversion fail or lose the rest of the text.

#include "platform/codepage.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "ekvo/text.h"

namespace ekvo::platform {

namespace {

constexpr char kUnknown = '?';

// fn(code point) for each character of UTF-8 text, fn(-1) for one that is
// malformed; a sequence cut short at the end is one such, and the last.
template <class Fn>
void forEachOfUtf8(std::string_view text, Fn fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    if (utf8::CutShort(p + i, size - i)) {
      fn(-1);
      return;
    }
    const utf8::Step step = utf8::Next(p + i, size - i);
    fn(step.value);
    i += step.length;
  }
}

// The same for UTF-16: an unpaired surrogate is malformed.
template <class Fn>
void forEachOfUtf16(std::u16string_view text, Fn fn) {
  for (size_t i = 0; i < text.size();) {
    const utf16::Step step = utf16::Next(text, i);
    fn(step.value);
    i += step.length;
  }
}

char byteOf(long c) {
  const int b = c < 0 ? -1 : cp1251::ByteOf(static_cast<char32_t>(c));
  return b < 0 ? kUnknown : static_cast<char>(b);
}

// The character of a 1251 byte; "?" for the one the code page leaves out.
char32_t charOf(char byte) {
  const auto b = static_cast<uint8_t>(byte);
  const char32_t c = cp1251::CharOf(b);
  return b >= 0x80 && c == 0 ? static_cast<char32_t>(kUnknown) : c;
}

}  // namespace

std::string utf16ToCp1251(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachOfUtf16(text, [&](long c) { out += byteOf(c); });
  return out;
}

std::u16string cp1251ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char b : text) out += static_cast<char16_t>(charOf(b));
  return out;
}

std::string utf8ToCp1251(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachOfUtf8(text, [&](long c) { out += byteOf(c); });
  return out;
}

std::string cp1251ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char b : text) utf8::Append(out, charOf(b));
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  forEachOfUtf8(text, [&](long c) { utf16::Append(out, c < 0 ? static_cast<char32_t>(kUnknown) : static_cast<char32_t>(c)); });
  return out;
}

}  // namespace ekvo::platform
