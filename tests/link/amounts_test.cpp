// Money, quantities and goods codes as the goods routines hand them on: the
// general format, the exact conversion to kopecks and thousandths, and the
// reading of a code or number text.
#include "link/families/amounts.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "link/link.h"
#include "tests/support/fixture.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Amounts, GeneralFormat) {
  struct Case {
    // Rounding to 15 digits comes before the choice of notation: 999999999999999.9 has 15 integer
    // digits, but rounds up to a sixteenth and so prints as 1E15. At the small end 0.00001 is
    // still written out, while 0.000001 turns scientific.
    long double value;
    char separator;
    std::string text;
  };
  const Case cases[] = {
      {0, ',', "0"},
      {12.5, ',', "12,5"},
      {12.5, '.', "12.5"},
      {-0.5, ',', "-0,5"},
      {1250, ',', "1250"},
      // 28.999999999999998 has the 15-digit text "29".
      {static_cast<long double>(0.29) * 100, ',', "29"},
      {static_cast<long double>(12.345) * 100, ',', "1234,5"},
      {123456789012345, ',', "123456789012345"},
      // More than 15 digits in the integer part: scientific.
      {1e15, ',', "1E15"},
      {1234567890123456, ',', "1,23456789012346E15"},
      {999999999999999.9L, ',', "1E15"},
      {-1.5e20, '.', "-1.5E20"},
      {0.00001, ',', "0,00001"},
      {0.000001, ',', "1E-6"},
      {0.0000012345, '.', "1.2345E-6"},
      {0.1L + 0.2L, ',', "0,3"},
      {kNaN, ',', "NAN"},
      {kInf, ',', "INF"},
      {-kInf, ',', "-INF"},
  };
  for (const Case& c : cases) EXPECT_EQ(ekvo::FormatGeneral(c.value, c.separator), c.text) << c.text;
}

TEST(Amounts, ScaledIntegerIsExactOrNothing) {
  struct Case {
    double value;
    int scale;
    // Exactness is judged on the decimal value, not the binary one: 0.1 + 0.2 is slightly over 0.3
    // and still gives 30, while 12.345 * 100 leaves half a kopeck and gives nothing. The range is
    // that of int32_t: 21474836.47 gives 2147483647, one kopeck more gives nothing, and
    // -21474836.48 still fits as the minimum.
    std::optional<int32_t> result;
  };
  const Case cases[] = {
      {0.29, 100, 29},
      {12.5, 100, 1250},
      {0, 100, 0},
      {-1.5, 100, -150},
      {0.1 + 0.2, 100, 30},
      {21474836.47, 100, 2147483647},
      {2147483.647, 1000, 2147483647},
      {-21474836.48, 100, std::numeric_limits<int32_t>::min()},
      {0.001, 1000, 1},
      {12.345, 100, std::nullopt},
      {0.0005, 1000, std::nullopt},
      {21474836.48, 100, std::nullopt},
      {2147483.648, 1000, std::nullopt},
      {1e20, 100, std::nullopt},      // scientific text
      {1e-9, 100, std::nullopt},      // scientific text below 0.00001
      {kNaN, 100, std::nullopt},
      {kInf, 100, std::nullopt},
      {-kInf, 1000, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ekvo::ScaledInteger(c.value, c.scale), c.result) << c.value;
}

TEST(Amounts, GoodsCodeText) {
  struct Case {
    std::string text;
    // Blank text counts as 0, and blanks around a number are dropped, but a blank inside it is
    // refused. Values outside int64_t give nothing instead of wrapping: 9223372036854775808 is
    // refused, while the same digits with a minus are the minimum and pass.
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"\t42 ", 42},
      {"4820000000001", 4820000000001},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"12 3", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"+-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$FF", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ekvo::ParseInt64(c.text), c.value) << "\"" << c.text << "\"";
}

// The link's own separator comes from the user's locale; the integer check
// does not depend on it.
class AmountsInLocale : public ekvotest::LinkTest {
 protected:
  void TearDown() override {
    // Cleared so that the locale chosen by a test does not reach the tests that run after it.
    unsetenv("LC_ALL");
    LinkTest::TearDown();
  }
};

TEST_F(AmountsInLocale, CommaLocale) {
  // The probe only asks whether the system has this locale; without it the test is skipped, since
  // the separator could not be a comma for the right reason.
  locale_t probe = newlocale(LC_ALL_MASK, "ru_RU.UTF-8", nullptr);
  if (probe == nullptr) GTEST_SKIP() << "ru_RU.UTF-8 not generated";
  freelocale(probe);
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  // The reset must follow setenv: the separator is picked up when the link's state is set up, so
  // the other order would keep the earlier one.
  ekvo::resetLinkToLoadState();
  const char separator = ekvo::link().DecimalSeparator;
  EXPECT_EQ(ekvo::FormatGeneral(12.5L, separator), "12,5");
  // ScaledText keeps the fraction that ScaledInteger refuses: the same 12.345 and 100 give
  // "1234,5" here and nothing below.
  EXPECT_EQ(ekvo::ScaledText(12.345, 100, separator), "1234,5");
  EXPECT_EQ(ekvo::ScaledText(0.0005, 1000, separator), "0,5");
  EXPECT_EQ(ekvo::ScaledInteger(0.29, 100), 29);
  EXPECT_EQ(ekvo::ScaledInteger(12.345, 100), std::nullopt);
}

}  // namespace
