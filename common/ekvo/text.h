// Host text as data: code page 1251 (the register's and the error logs'
// texts), the character of each byte and the byte of each character, and
// the coding of single characters in UTF-8 and UTF-16. The link, the
// automation strings, the tools and the window all convert with it; what
// each writes for a character it cannot convert is its own rule ("?" in
// the link, U+FFFD in the hosts). Header-only, no state.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

namespace ekvo::cp1251 {

// Bytes 0x80..0xFF; 0 marks the one byte the code page leaves undefined.
inline constexpr std::array<char16_t, 128> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0: А..
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0: а..
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The character of byte b; 0 for the undefined byte 0x98.
constexpr char32_t CharOf(uint8_t b) { return b < 0x80 ? b : kHigh[b - 0x80]; }

// The byte of character c; -1 when the code page lacks it.
constexpr int ByteOf(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  if (c >= 0x0410 && c <= 0x044F) return static_cast<int>(c - 0x0410 + 0xC0);
  for (int i = 0; i < 0x40; ++i) {
    if (kHigh[i] != 0 && kHigh[i] == c) return 0x80 + i;
  }
  return -1;
}

static_assert(ByteOf(U'Ж') == 0xC6 && ByteOf(U'№') == 0xB9 && ByteOf(U'€') == 0x88 && ByteOf(U'😀') == -1);
static_assert(CharOf(0xB9) == U'№' && CharOf(0x98) == 0 && CharOf('A') == U'A');

}  // namespace ekvo::cp1251

namespace ekvo::utf8 {

// Appends code point c to out in UTF-8.
inline void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point at the start of p (left > 0 bytes) and its length. A byte
// that starts no well-formed sequence (an overlong form, a surrogate, a
// value beyond U+10FFFF, a bad or missing continuation byte) is length 1
// with value -1.
struct Step {
  long value;
  size_t length;
};
constexpr Step Next(const unsigned char* p, size_t left) {
  const unsigned char b = p[0];
  if (b < 0x80) return {b, 1};
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b == 0xE0) {
    n = 3, lo = 0xA0;
  } else if (b == 0xED) {
    n = 3, hi = 0x9F;
  } else if (b >= 0xE1 && b <= 0xEF) {
    n = 3;
  } else if (b == 0xF0) {
    n = 4, lo = 0x90;
  } else if (b == 0xF4) {
    n = 4, hi = 0x8F;
  } else if (b >= 0xF1 && b <= 0xF3) {
    n = 4;
  } else {
    return {-1, 1};
  }
  if (left < n || p[1] < lo || p[1] > hi) return {-1, 1};
  long c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < n; ++i) {
    if (i > 1 && (p[i] < 0x80 || p[i] > 0xBF)) return {-1, 1};
    c = (c << 6) | (p[i] & 0x3F);
  }
  return {c, n};
}

// Whether p[0..left) is the well-formed start of a sequence that the text
// cuts short.
constexpr bool CutShort(const unsigned char* p, size_t left) {
  const unsigned char b = p[0];
  const size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || left >= n) return false;
  const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  for (size_t i = 1; i < left; ++i) {
    if (p[i] < (i == 1 ? lo : 0x80) || p[i] > (i == 1 ? hi : 0xBF)) return false;
  }
  return true;
}

}  // namespace ekvo::utf8

namespace ekvo::utf16 {

// Appends code point c to out in UTF-16 (a surrogate pair above U+FFFF).
inline void Append(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

// The code point at text[i] and its length in code units: a surrogate pair
// is one; an unpaired surrogate is length 1 with value -1.
struct Step {
  long value;
  size_t length;
};
constexpr Step Next(std::u16string_view text, size_t i) {
  const char16_t u = text[i];
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    return {0x10000 + ((static_cast<long>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00), 2};
  }
  if (u >= 0xD800 && u <= 0xDFFF) return {-1, 1};
  return {u, 1};
}

}  // namespace ekvo::utf16
