// The pure pieces of the client side: autocall's call syntax, the printing
// of values and the UTF-8/UTF-16 conversions of strings crossing the bus.
#include <gtest/gtest.h>

#include "automation/callsyntax.h"
#include "automation/text.h"

namespace {

using automation::Value;

// Each text is parsed once, then its member name, its parentheses flag and its arguments are
// compared in order with the expected row.
TEST(CallSyntax, Calls) {
  struct Case {
    const char* text;
    const char* member;
    bool parens;
    std::vector<Value> values;  // a std::string "&x" stands for a reference to x
  };
  const Case cases[] = {
      {"LastErr", "LastErr", false, {}},
      {"  GetLastErr_ ( ) ", "GetLastErr_", true, {}},
      {"OpenSes_(0, 9600, \"700.01\", \"7101\")", "OpenSes_", true, {0, 9600, std::string("700.01"), std::string("7101")}},
      {"EcrType_(&mv)", "EcrType_", true, {std::string("&mv")}},
      {"SetGoods_(-5, \"\", \"a \\\"b\\\" \\\\ c\", 1.5, 2e3, 1, 2, true)", "SetGoods_", true,
       {-5, std::string(""), std::string("a \"b\" \\ c"), 1.5, 2000.0, 1, 2, true}},
      {"RepState_(&a,&b,false)", "RepState_", true, {std::string("&a"), std::string("&b"), false}},
      {"X(2147483647, -2147483648, .5)", "X", true, {2147483647, static_cast<int32_t>(-2147483648LL), 0.5}},
      {"X(\"Привет, мир\")", "X", true, {std::string("Привет, мир")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const automation::CallSpec parsed = automation::ParseCall(c.text);
    EXPECT_EQ(parsed.member, c.member);
    EXPECT_EQ(parsed.parens, c.parens);
    // This has to be an ASSERT: the loop below indexes parsed.args by the expected count, so a
    // shorter list would be read past its end.
    ASSERT_EQ(parsed.args.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      const auto* s = std::get_if<std::string>(&c.values[i]);
      if (s != nullptr && !s->empty() && (*s)[0] == '&') {
        // A reference carries the bare name: for "&mv" in the table, ref must be "mv".
        EXPECT_EQ(parsed.args[i].ref, s->substr(1));
      } else {
        EXPECT_TRUE(parsed.args[i].ref.empty());
        // Values compare by held type as well as by content, so 2e3 must arrive as the double
        // 2000.0 and not as the integer 2000.
        EXPECT_EQ(parsed.args[i].value, c.values[i]) << i;
      }
    }
  }
}

TEST(CallSyntax, ErrorsSayWhat) {
  // 2147483648 is one above the largest 32-bit signed value, which the table of accepted calls
  // holds as its upper limit.
  const std::pair<const char*, const char*> cases[] = {
      {"", "member name is missing"},
      {"(1)", "member name is missing"},
      {"X(1", "\")\" is missing"},
      {"X(1,)", "argument is missing"},
      {"X(\"abc)", "unterminated string"},
      {"X(2147483648)", "does not fit a long"},
      {"X(12abc)", "bad number"},
      {"X(&)", "variable name must follow"},
      {"X(maybe)", "unknown word"},
      {"X(1) Y", "unexpected text"},
      {"X(1;2)", "unexpected"},
  };
  for (const auto& [text, what] : cases) {
    try {
      automation::ParseCall(text);
      // Reached only when ParseCall returns normally; an exception of another type leaves the loop
      // and fails the test.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      // Only a fragment of the message is matched, so the words around it may change freely.
      EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << text << " -> " << e.what();
    }
  }
}

TEST(ValueText, AsAutocallPrintsThem) {
  // The text does not keep the type: the double 100.0 prints like an integer, and a default Value
  // prints like an empty string.
  const std::pair<Value, const char*> cases[] = {
      {Value(true), "true"},       {Value(false), "false"},     {Value(0), "0"},
      {Value(-12), "-12"},         {Value(1.5), "1.5"},         {Value(100.0), "100"},
      {Value(0.1), "0.1"},         {Value(std::string("401")), "\"401\""},
      {Value(std::string("a\"b\\")), "\"a\\\"b\\\\\""},       {Value(), "\"\""},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(automation::ToText(v), text);
}

TEST(Text, Utf8AndUtf16) {
  // The last row is four UTF-8 bytes that become two UTF-16 units, a surrogate pair.
  const std::pair<std::string, std::u16string> roundTrip[] = {
      {"", u""},
      {"700.02+72-01", u"700.02+72-01"},
      {"Ошибка ЭККА", u"Ошибка ЭККА"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& [u8, u16] : roundTrip) {
    EXPECT_EQ(automation::Utf8ToUtf16(u8), u16);
    EXPECT_EQ(automation::Utf16ToUtf8(u16), u8);
  }
  // What cannot be read becomes U+FFFD, never a cut or an overread.
  const std::pair<std::string, std::u16string> bad[] = {
      {"a\xFF" "b", u"a\uFFFDb"}, {"\xD0", u"\uFFFD"}, {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"}, {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  // Checked one way only, since U+FFFD cannot give back the bytes it replaced. The overlong E0 80
  // 80 and the encoded surrogate ED A0 80 yield one U+FFFD per byte.
  for (const auto& [u8, u16] : bad) EXPECT_EQ(automation::Utf8ToUtf16(u8), u16);
  // An unpaired high surrogate becomes EF BF BD, which is U+FFFD in UTF-8, and the x after it must
  // survive.
  EXPECT_EQ(automation::Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");

  automation::OwnedBstr empty("");
  EXPECT_EQ(empty.get(), nullptr) << "an empty string goes to the link as a null BSTR";
  automation::OwnedBstr text("Цена");
  // The length counts UTF-16 units: four letters here, though they take eight bytes in UTF-8.
  EXPECT_EQ(SysStringLen(text.get()), 4u);
  EXPECT_EQ(text.utf8(), "Цена");
}

}  // namespace
