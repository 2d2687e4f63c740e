// The character set of the keyboard-command registers, as data. They know
// capital Latin letters only and keep one case of Cyrillic where code page
// 1251 has the small Latin letters and some punctuation:
//
//   "Цена №5"  ->  76 65 6D 60 20 4E 5E 35   ("ЦЕНА", " ", "N^", "5")
//
// Names are typed on the register's keys: each register byte b is the key
// b - 31. Header-only, so the tools can tell which characters of a name a
// register keeps without linking the link.
#pragma once

#include <array>
#include <cstdint>

namespace ekvo::charset {

inline constexpr uint8_t kNumberSign = 0xB9;  // "№" in 1251

// 1251 -> register. "№" has no single byte: it is sent as "N^".
inline constexpr std::array<uint8_t, 256> kToDevice = [] {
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
inline constexpr std::array<uint8_t, 256> kFromDevice = [] {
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

// The register byte whose key types character c of a name: "{" and "}"
// (and "№", typed as the keys of "N" and "^") are typed as themselves.
constexpr uint8_t NameKeyByte(uint8_t c) {
  return c == '{' || c == '}' || c == kNumberSign ? c : kToDevice[c];
}
// Whether the register has a key for byte b; a character without one (Ё,
// control characters) is typed as the space key.
constexpr bool HasKey(uint8_t b) { return b >= 32 && b <= 127; }

// Keys a name's character takes: "№" takes two ("N", "^").
constexpr int NameKeyCount(uint8_t c) { return c == kNumberSign ? 2 : 1; }

}  // namespace ekvo::charset

namespace ekvo {

// What a register gives back for byte c (code page 1251) of an article
// name it was programmed with: itself on the binary models; on a keyboard
// register the character its key stands for ("а" -> "А", "{" -> "Ь",
// "Ё" -> " ", "№" -> "№").
constexpr uint8_t StoredNameChar(bool keyboard, uint8_t c) {
  if (!keyboard || c == charset::kNumberSign) return c;
  const uint8_t b = charset::NameKeyByte(c);
  return charset::HasKey(b) ? charset::kFromDevice[b] : static_cast<uint8_t>(' ');
}

static_assert(charset::kToDevice[0xD6] == 0x76 && charset::kToDevice[0xE5] == 0x65 &&
              charset::kFromDevice[0x76] == 0xD6);
static_assert(StoredNameChar(true, 0xE0) == 0xC0 && StoredNameChar(true, 'a') == 'A' &&
              StoredNameChar(true, 0xA8) == ' ' && StoredNameChar(false, 0xA8) == 0xA8);

}  // namespace ekvo
