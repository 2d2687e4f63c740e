// Separators of the user's locale and the log directory, read from the
// environment at every call.

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "link/link.h"
#include "platform/host.h"

namespace {

// Tells whether the machine has the locale by building a locale object and freeing it again. This
// leaves the process locale alone, which ProcessLocaleIsNotTouched relies on.
bool localeAvailable(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (l == static_cast<locale_t>(nullptr)) return false;
  freelocale(l);
  return true;
}

// Runs each test with none of the locale variables set.
class Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LANG"}) unsetenv(var);
  }
  // Clears the variables again, so a locale set by one test does not reach the next.
  void TearDown() override { SetUp(); }
};

// The separators expected for one locale. The date one is the character between the fields of its
// date format: %d.%m.%Y gives '.'.
struct Separators {
  const char* locale;
  char decimal, date, time;
};

TEST_F(Locale, SeparatorsOfKnownLocales) {
  const Separators cases[] = {
      {"C", '.', '/', ':'},            // %m/%d/%y %H:%M:%S
      {"en_US.UTF-8", '.', '/', ':'},  // %m/%d/%Y %r
      {"ru_RU.UTF-8", ',', '.', ':'},  // %d.%m.%Y %T
      {"uk_UA.UTF-8", ',', '.', ':'},  // %d.%m.%y %T
  };
  std::string missing;
  for (const Separators& c : cases) {
    SCOPED_TRACE(c.locale);
    if (!localeAvailable(c.locale)) {
      missing += std::string(" ") + c.locale;
      // Goes on with the other locales, so those present are still checked. The skip at the end
      // only names the absent ones.
      continue;
    }
    setenv("LC_ALL", c.locale, 1);
    EXPECT_EQ(ekvo::platform::localeDecimalSeparator(), c.decimal);
    EXPECT_EQ(ekvo::platform::localeDateSeparator(), c.date);
    EXPECT_EQ(ekvo::platform::localeTimeSeparator(), c.time);
  }
  // The set-up generates them; a bare machine may lack some.
  if (!missing.empty()) GTEST_SKIP() << "locales not generated:" << missing;
}

TEST_F(Locale, VariablesInTheirOrder) {
  if (!localeAvailable("ru_RU.UTF-8")) GTEST_SKIP() << "ru_RU.UTF-8 not generated";
  // LANG alone.
  setenv("LANG", "ru_RU.UTF-8", 1);
  EXPECT_EQ(ekvo::platform::localeDecimalSeparator(), ',');
  // The category's own variable wins over LANG, and each category reads
  // its own.
  setenv("LC_NUMERIC", "C", 1);
  EXPECT_EQ(ekvo::platform::localeDecimalSeparator(), '.');
  // Both separators are now '.', but for different reasons: the decimal one comes from C through
  // LC_NUMERIC, the date one still from ru_RU through LANG.
  EXPECT_EQ(ekvo::platform::localeDateSeparator(), '.');
  setenv("LC_TIME", "C", 1);
  EXPECT_EQ(ekvo::platform::localeDateSeparator(), '/');
  // LC_ALL wins over both.
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  EXPECT_EQ(ekvo::platform::localeDecimalSeparator(), ',');
  EXPECT_EQ(ekvo::platform::localeDateSeparator(), '.');
  // An empty variable counts as unset.
  setenv("LC_ALL", "", 1);
  // LC_NUMERIC is still C, so '.' shows the lookup falling through to it; LANG would give ','.
  EXPECT_EQ(ekvo::platform::localeDecimalSeparator(), '.');
}

TEST_F(Locale, ProcessLocaleIsNotTouched) {
  if (!localeAvailable("ru_RU.UTF-8")) GTEST_SKIP() << "ru_RU.UTF-8 not generated";
  // Copied into a string at once, because a later setlocale call may overwrite the buffer it
  // returns. A null locale only queries.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  EXPECT_EQ(ekvo::platform::localeDecimalSeparator(), ',');
  EXPECT_EQ(ekvo::platform::localeDateSeparator(), '.');
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
  // A C++ program starts in the C locale, so number formatting in the process must still use a
  // point although the lookup returned ','.
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

TEST_F(Locale, MissingLocaleGivesNone) {
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  // Zero means no separator was found. The lookup does not fall back to '.', which leaves the
  // default to the caller.
  EXPECT_EQ(ekvo::platform::localeDecimalSeparator(), 0);
  EXPECT_EQ(ekvo::platform::localeDateSeparator(), 0);
  EXPECT_EQ(ekvo::platform::localeTimeSeparator(), 0);
}

// The link reads the separator when it is loaded; a locale without one
// leaves ",".
TEST_F(Locale, LinkDecimalSeparatorAtLoad) {
  struct Case {
    const char* locale;
    char expected;
  };
  std::string missing;
  for (const Case& c : {Case{"ru_RU.UTF-8", ','}, Case{"uk_UA.UTF-8", ','}, Case{"C", '.'},
                        Case{"en_US.UTF-8", '.'}, Case{"xx_NOWHERE.UTF-8", ','}}) {
    SCOPED_TRACE(c.locale);
    // The made-up locale skips the availability check, since its absence is the case under test.
    if (std::strcmp(c.locale, "xx_NOWHERE.UTF-8") != 0 && !localeAvailable(c.locale)) {
      missing += std::string(" ") + c.locale;
      continue;
    }
    setenv("LC_ALL", c.locale, 1);
    // The link keeps the separator it read at load, so the new LC_ALL counts only after this
    // reset.
    ekvo::resetLinkToLoadState();
    EXPECT_EQ(ekvo::DecimalSeparator(), c.expected);
  }
  // The variable goes first, then the reset, so the link reloads without the last case's locale.
  // Both must precede the skip, which returns from the test.
  unsetenv("LC_ALL");
  ekvo::resetLinkToLoadState();
  if (!missing.empty()) GTEST_SKIP() << "locales not generated:" << missing;
}

TEST(LogDirectory, FromEnvironmentWithTrailingSlash) {
  setenv("EKVO_LOG_DIR", "/var/tmp/ekvo", 1);
  EXPECT_EQ(ekvo::platform::logDirectory(), "/var/tmp/ekvo/");
  setenv("EKVO_LOG_DIR", "/var/tmp/ekvo/", 1);
  // A slash already there is not doubled, so a file name can be appended directly in either case.
  EXPECT_EQ(ekvo::platform::logDirectory(), "/var/tmp/ekvo/");
}

TEST(LogDirectory, ExecutableDirectoryWhenUnset) {
  unsetenv("EKVO_LOG_DIR");
  // On Linux this link points at the running program, which gives the expected folder wherever the
  // test was built.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(ekvo::platform::logDirectory(), exe.parent_path().string() + "/");
  // An empty value counts as unset and does not yield "/" alone.
  setenv("EKVO_LOG_DIR", "", 1);
  EXPECT_EQ(ekvo::platform::logDirectory(), exe.parent_path().string() + "/");
}

}  // namespace
