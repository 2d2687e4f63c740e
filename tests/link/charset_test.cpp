// The register's character set and the key codes of names. Texts are
// written as 1251 bytes so that the tables are checked against literal
// values, not against the converter.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/families/keys7x8x/key_text.h"

namespace {

std::string toDevice(const std::string& s) {
  std::string out = "stale";
  ekvo::ToDeviceText(out, s, static_cast<int32_t>(s.size()));
  return out;
}

// The converted text, and the buffer as FromDeviceText left it.
std::pair<std::string, std::string> fromDevice(const std::string& s) {
  std::vector<uint8_t> buffer(s.begin(), s.end());
  std::string out = "stale";
  const auto count = static_cast<int32_t>(buffer.size());
  ekvo::FromDeviceText(out, buffer.data(), count);
  return {out, std::string(buffer.begin(), buffer.end())};
}

std::string keys(const std::string& name) {
  std::string out = "stale";
  ekvo::EncodeNameKeys(name, static_cast<int32_t>(name.size()), out);
  return out;
}

struct TextCase {
  const char* name;
  std::string windows;
  std::string device;
};

TEST(Charset, ToDeviceText) {
  const TextCase cases[] = {
      {"price with number sign", "\xD6\xE5\xED\xE0 \xB9" "5", "\x76\x65\x6D\x60\x20\x4E\x5E\x35"},  // "Цена №5"
      {"punctuation", "a;b_c", "A:B-C"},
      {"braces", "{x}", "(X)"},
      {"slashes and quotes", "\\|`~", "//''"},
      {"Ukrainian letters", "\xAA\xBA\xAF\xBF\xB2\xB3", "\x3B\x3B\x5F\x5F\x5C\x5C"},  // ЄєЇїІі
      {"soft sign to Ya", "\xDB\xFB\xDC\xFC\xDD\xFD\xDE\xFE\xDF\xFF", "\x7E\x7E\x7B\x7B\x7F\x7F\x7C\x7C\x7D\x7D"},
      {"both ends of A..Ъ", "\xC0\xDA\xE0\xFA", "\x60\x7A\x60\x7A"},
      {"left alone", std::string("09 AZ\xA8\t\0", 9), std::string("09 AZ\xA8\t\0", 9)},
  };
  for (const TextCase& c : cases) EXPECT_EQ(toDevice(c.windows), c.device) << c.name;

  std::string out = "stale";
  ekvo::ToDeviceText(out, "abcdef", 3);
  EXPECT_EQ(out, "ABC");
  ekvo::ToDeviceText(out, "abc", 10);  // never past the end of the text
  EXPECT_EQ(out, "ABC");
  ekvo::ToDeviceText(out, "abc", -1);
  EXPECT_EQ(out, "");
}

TEST(Charset, FromDeviceText) {
  const TextCase cases[] = {
      {"price read back", "\xD6\xC5\xCD\xC0 \xB9" "5", "\x76\x65\x6D\x60\x20\x4E\x5E\x35"},  // "ЦЕНА №5"
      {"no way back for : and -", "A:B-C", "A:B-C"},
      {"register bytes", "\xAA\xB2\xAF\xDC\xDE\xDF\xDB\xDD", "\x3B\x5C\x5F\x7B\x7C\x7D\x7E\x7F"},
      {"number sign alone", "\xB9", "N^"},
      {"N and tilde from the register's Ы", "N\xDB", "N\x7E"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(fromDevice(c.device).first, c.windows) << c.name;

  // The buffer keeps the converted bytes without the "№" replacement.
  EXPECT_EQ(fromDevice("N^").second, "N~");
  EXPECT_EQ(fromDevice("\x76\x60").second, "\xD6\xC0");

  std::string out = "stale";
  ekvo::FromDeviceText(out, nullptr, 0);
  EXPECT_EQ(out, "");
}

TEST(Charset, EncodeNameKeys) {
  const struct {
    const char* name;
    std::string text;
    std::string keys;
  } cases[] = {
      {"braces stay", "{x}", "925794"},
      {"bread", "\xD5\xEB\xE5\xE1", "86767066"},  // "Хлеб"
      {"number sign", "\xB9" "1", "476318"},       // "№1"
      {"tab", "A\tB", "340135"},
      {"Yo has no key", "\xA8\xB8", "0101"},        // "Ёё"
      {"first and last key", std::string(" \x7F", 2), "0196"},
      {"digits and letters", "0aZ", "173459"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.text), c.keys) << c.name;

  // 30 characters: the keys of the first 24 only.
  const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  EXPECT_EQ(keys(thirty), "343536373839404142434445464748495051525354555657");
  // "№" takes four digits: the text is cut to 48 digits.
  std::string numberSigns;
  for (int i = 0; i < 12; ++i) numberSigns += "4763";
  EXPECT_EQ(keys(std::string(24, '\xB9')), numberSigns);

  std::string out = "stale";
  ekvo::EncodeNameKeys("abc", 2, out);
  EXPECT_EQ(out, "3435");
}

}  // namespace
