// Code page 1251 <-> UTF-16 and UTF-8 through the C library's iconv.
//
// iconv stops at a character the target lacks or at malformed input
// (EILSEQ); we then write "?" for that one character, step over it and go
// on, so no input can make a conversion fail or lose the rest of the text.

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace ekvo::platform {

namespace {

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

enum class Encoding { Cp1251, Utf8, Utf16 };

const char* iconvName(Encoding e) {
  switch (e) {
    case Encoding::Cp1251: return "CP1251";
    case Encoding::Utf8: return "UTF-8";
    case Encoding::Utf16: return kUtf16;
  }
  return "";
}

// The number of input bytes of the character at the start of text, for
// stepping over one that cannot be converted. A malformed UTF-8 sequence
// counts one byte at a time; a lone surrogate is one code unit.
size_t charLength(Encoding from, const unsigned char* p, size_t left) {
  switch (from) {
    case Encoding::Cp1251: return 1;
    case Encoding::Utf16: {
      if (left < 4) return left < 2 ? left : 2;
      uint16_t first, second;
      std::memcpy(&first, p, 2);
      std::memcpy(&second, p + 2, 2);
      const bool pair = first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF;
      return pair ? 4 : 2;
    }
    case Encoding::Utf8: {
      const unsigned char b = p[0];
      size_t n;
      unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
      if (b < 0x80) return 1;
      if (b >= 0xC2 && b <= 0xDF) n = 2;
      else if (b == 0xE0) n = 3, lo = 0xA0;
      else if (b == 0xED) n = 3, hi = 0x9F;
      else if (b >= 0xE1 && b <= 0xEF) n = 3;
      else if (b == 0xF0) n = 4, lo = 0x90;
      else if (b == 0xF4) n = 4, hi = 0x8F;
      else if (b >= 0xF1 && b <= 0xF3) n = 4;
      else return 1;
      if (left < n || p[1] < lo || p[1] > hi) return 1;
      for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 1;
      return n;
    }
  }
  return 1;
}

// One open conversion per direction and thread, kept for the thread's life.
class Converter {
 public:
  Converter(Encoding from, Encoding to)
      : from_(from), cd_(iconv_open(iconvName(to), iconvName(from))), question_(replacement(to)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::string run(const char* data, size_t size) {
    std::string out;
    if (size == 0) return out;
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      // Without the C library's converters every character is unknown.
      for (size_t i = 0; i < size; i += charLength(from_, reinterpret_cast<const unsigned char*>(data + i), size - i))
        out += question_;
      return out;
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(size * 4 + 16);
    char* in = const_cast<char*>(data);
    size_t inLeft = size;
    size_t used = 0;
    while (inLeft > 0) {
      char* o = out.data() + used;
      size_t outLeft = out.size() - used;
      const size_t rc = iconv(cd_, &in, &inLeft, &o, &outLeft);
      used = out.size() - outLeft;
      if (rc != static_cast<size_t>(-1)) break;
      const int err = errno;
      if (err == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ (unknown or malformed character) or EINVAL (cut short at the
      // end): one "?" for it and on to the next character.
      if (out.size() - used < question_.size()) out.resize(out.size() * 2);
      std::memcpy(out.data() + used, question_.data(), question_.size());
      used += question_.size();
      const size_t skip = err == EINVAL ? inLeft : charLength(from_, reinterpret_cast<unsigned char*>(in), inLeft);
      in += skip;
      inLeft -= skip;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
  }

 private:
  static std::string replacement(Encoding to) {
    if (to != Encoding::Utf16) return "?";
    const char16_t q = u'?';
    return std::string(reinterpret_cast<const char*>(&q), sizeof q);
  }

  Encoding from_;
  iconv_t cd_;
  std::string question_;
};

std::u16string toU16(const std::string& bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace

std::string utf16ToCp1251(std::u16string_view text) {
  thread_local Converter c(Encoding::Utf16, Encoding::Cp1251);
  return c.run(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

std::u16string cp1251ToUtf16(std::string_view text) {
  thread_local Converter c(Encoding::Cp1251, Encoding::Utf16);
  return toU16(c.run(text.data(), text.size()));
}

std::string utf8ToCp1251(std::string_view text) {
  thread_local Converter c(Encoding::Utf8, Encoding::Cp1251);
  return c.run(text.data(), text.size());
}

std::string cp1251ToUtf8(std::string_view text) {
  thread_local Converter c(Encoding::Cp1251, Encoding::Utf8);
  return c.run(text.data(), text.size());
}

std::u16string utf8ToUtf16(std::string_view text) {
  thread_local Converter c(Encoding::Utf8, Encoding::Utf16);
  return toU16(c.run(text.data(), text.size()));
}

}  // namespace ekvo::platform
