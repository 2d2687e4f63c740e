// Code page 1251 against UTF-16 and UTF-8: every 1251 character goes both
// ways, and what 1251 lacks or what is malformed becomes "?" without
// losing the rest of the text.

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace {

using namespace ekvo::platform;

TEST(CodePage, AnchorBytes) {
  EXPECT_EQ(utf8ToCp1251("Цена №5 Ёё Її Єє €"), "\xD6\xE5\xED\xE0 \xB9" "5 \xA8\xB8 \xAF\xBF \xAA\xBA \x88");
  EXPECT_EQ(utf16ToCp1251(u"Хлеб"), "\xD5\xEB\xE5\xE1");
  EXPECT_EQ(cp1251ToUtf8("\xCA\xEE\xE4 \xB9"), "Код №");
  EXPECT_EQ(cp1251ToUtf16("\xDF\xFF"), u"Яя");
}

// Every byte of the code page but the one it leaves undefined (0x98).
TEST(CodePage, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    if (b == 0x98) {
      EXPECT_EQ(cp1251ToUtf16(one), u"?");
      EXPECT_EQ(cp1251ToUtf8(one), "?");
      continue;
    }
    EXPECT_EQ(utf16ToCp1251(cp1251ToUtf16(one)), one) << b;
    EXPECT_EQ(utf8ToCp1251(cp1251ToUtf8(one)), one) << b;
  }
}

TEST(CodePage, MissingOrMalformedBecomesQuestionMark) {
  struct Utf16Case {
    std::u16string in;
    std::string out;
  };
  const Utf16Case utf16[] = {
      {u"a漢字b", "a??b"},
      {u"x\U0001F600y", "x?y"},          // a surrogate pair is one character
      {std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},  // lone high surrogate
      {std::u16string(u"a") + char16_t(0xDC00), "a?"},          // lone low surrogate at the end
      {std::u16string(u"Ж") + char16_t(0xD83D), "\xC6?"},       // cut pair at the end
      {u"", ""},
  };
  for (const Utf16Case& c : utf16) EXPECT_EQ(utf16ToCp1251(c.in), c.out);

  struct Utf8Case {
    std::string in;
    std::string out;
  };
  const Utf8Case utf8[] = {
      {"a漢b", "a?b"},
      {"\xF0\x9F\x98\x80!", "?!"},
      {"\xFF\xFE" "abc", "??abc"},
      {"\xC0\xAF", "??"},            // overlong
      {"\xED\xA0\x80", "???"},       // a surrogate written in UTF-8
      {"\xE2\x82" "A", "??A"},        // cut sequence in the middle
      {"\xD0\xAF\xD0", "\xDF?"},     // cut sequence at the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Utf8Case& c : utf8) EXPECT_EQ(utf8ToCp1251(c.in), c.out) << c.in;

  EXPECT_EQ(utf8ToUtf16("/home/Іван/\xF0\x9F\x98\x80/\xFF"), u"/home/Іван/\U0001F600/?");
}

TEST(CodePage, LongText) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "Ж😀";
  const std::string ansi = utf8ToCp1251(text);
  ASSERT_EQ(ansi.size(), 10000u);
  EXPECT_EQ(ansi.substr(0, 4), "\xC6?\xC6?");
  EXPECT_EQ(cp1251ToUtf16(ansi).size(), 10000u);
}

}  // namespace
