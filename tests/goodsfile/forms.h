// The bytes of goods files in the forms people bring them in, made from
// UTF-8 text in the tests.
#pragma once

#include <string>

#include "goodsfile/text.h"

namespace ekvotest {

inline std::string Cp1251(const std::string& utf8) { return *ekvo::goods::Utf8ToCp1251(utf8); }

// UTF-16 in a byte order, with its byte order mark or without.
inline std::string Utf16(const std::string& utf8, bool littleEndian, bool mark = true) {
  std::string out = mark ? (littleEndian ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (const char16_t u : ekvo::goods::Utf8ToUtf16(utf8)) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace ekvotest
