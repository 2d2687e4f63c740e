// The error log: both files, their line format and bytes, the writers'
// message tables, the text of error codes, and a log that cannot be
// written.

#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "link/errors/errlog.h"
#include "link/link.h"
#include "platform/codepage.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::Ansi;
using ekvo::LogLine;

// Writes reports into real files in the fixture's folder and compares their whole content with the
// expected lines. Text goes in through LogLine, the LogError variants or the exported functions.
// It comes back either through rawLines, which checks bytes, line ends and stamps, or through the
// fixture's lastErrorLines and dailyLines, whose results are compared with UTF-8 literals. LC_ALL
// picks the separators and EKVO_LOG_DIR the folder, so a test sets them before it writes. Passing
// true to LogLine restarts the last-error file but not the daily one, which is why the two can
// differ.
const std::string kUnderscores(37, '_');

// Asks for every locale category at once. newlocale builds a separate object, so the process
// locale stays as it was; a null result means the system lacks the locale.
bool localeAvailable(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (l == static_cast<locale_t>(nullptr)) return false;
  freelocale(l);
  return true;
}

class ErrLog : public ekvotest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    setenv("LC_ALL", "C", 1);  // "/" and ":" in the stamps
  }
  void TearDown() override {
    // Also drops whatever locale FileNamesAndStamps set last, so it does not leak into later tests
    // of the same process.
    unsetenv("LC_ALL");
    LinkTest::TearDown();
  }

  // The raw lines of a log file: each must end with two spaces, a stamp
  // "dd<d>mm<d>yy hh<t>nn<t>ss" and CR LF; returns the 1251 texts before
  // the stamp.
  std::vector<std::string> rawLines(const std::string& file, char dateSep = '/', char timeSep = ':') const {
    const std::string bytes = readFile(file);
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < bytes.size()) {
      // Looks for the CR LF pair, not for a single byte: a lone CR or LF stays inside the line.
      // The LF is then reported below, while a lone CR is let through, as
      // HostileTextsKeepTheLinesIntact needs.
      const size_t end = bytes.find("\r\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << file << ": last line without CR LF";
        break;
      }
      const std::string line = bytes.substr(pos, end - pos);
      pos = end + 2;
      EXPECT_EQ(line.find('\n'), std::string::npos) << "LF inside a line of " << file;
      // 17 is 8 characters of date, one space and 8 of time; the other 2 are the spaces that part
      // the stamp from the text.
      constexpr size_t kStamp = 2 + 17;  // "  dd/mm/yy hh:nn:ss"
      if (line.size() < kStamp) {
        ADD_FAILURE() << "no stamp: " << line;
        // The short line is left out of the result, since cutting a stamp from it would underflow
        // the length.
        continue;
      }
      const std::string stamp = line.substr(line.size() - kStamp);
      // A 9 stands for any digit and every other character for itself, so '.' and ':' give "
      // 99.99.99 99:99:99". Only the shape is checked, not whether the day or hour is in range.
      const std::string pattern = std::string("  99") + dateSep + "99" + dateSep + "99 99" + timeSep + "99" +
                                  timeSep + "99";
      for (size_t i = 0; i < kStamp; ++i) {
        const bool ok = pattern[i] == '9' ? (stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] == pattern[i];
        if (!ok) {
          ADD_FAILURE() << "bad stamp \"" << stamp << "\" in " << file;
          // One failure per line is enough; the text before the stamp is still returned.
          break;
        }
      }
      texts.push_back(line.substr(0, line.size() - kStamp));
    }
    return texts;
  }

  // rawLines returns 1251 bytes, so expected texts written as UTF-8 literals must be converted
  // before the two can be compared.
  static std::vector<std::string> ansi(const std::vector<std::string>& utf8) {
    std::vector<std::string> out;
    for (const std::string& s : utf8) out.push_back(Ansi(s));
    return out;
  }
};

// One report as an export writes it: header (starting the last-error file
// anew), context, and a writer's description, in both files.
TEST_F(ErrLog, CompleteReportInBothFiles) {
  LogLine(Ansi("Функция GetGoods   ОШИБКИ:"), true);
  LogLine(" ");
  LogLine(Ansi("GetGds700_01(ncom=3, rate=9600)"));
  LogLine(" ");
  // Type 3 selects the heading and 302 the line below it. The optional third argument adds a blank
  // line and the detail before the closing underscores.
  ekvo::LogError(3, 302, Ansi("Порт: /dev/ttyS2"));

  const std::vector<std::string> expected = ansi({
      "Функция GetGoods   ОШИБКИ:",
      " ",
      "GetGds700_01(ncom=3, rate=9600)",
      " ",
      "ТИП ОШИБКИ  - ошибки интерфейса:",
      "    302 - Не удается открыть COM-порт",
      " ",
      "Порт: /dev/ttyS2",
      kUnderscores,
  });
  EXPECT_EQ(rawLines("EcrOffline.LastError"), expected);
  EXPECT_EQ(rawLines(dailyFileName()), expected);

  // Code page 1251 on disk: "Функция" and "ТИП ОШИБКИ" as their bytes.
  const std::string bytes = readFile("EcrOffline.LastError");
  // Literal bytes are needed because the expected lines above went through Ansi themselves, so an
  // error in that conversion would appear on both sides and cancel out. Seven letters take 7 bytes
  // here; UTF-8 would take 14.
  EXPECT_EQ(bytes.substr(0, 7), "\xD4\xF3\xED\xEA\xF6\xE8\xFF");
  EXPECT_NE(bytes.find("\xD2\xC8\xCF \xCE\xD8\xC8\xC1\xCA\xC8  - "), std::string::npos);
}

TEST_F(ErrLog, StartNewKeepsOnlyTheLatestReport) {
  // With no file at the start, the first header also shows that starting anew creates it.
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));
  LogLine(Ansi("Функция EcrType   ОШИБКИ:"), true);
  ekvo::LogError(4, 403);
  // The second header discards the first report from the last-error file only.
  LogLine(Ansi("Ошибки при \"чтении номера\":"), true);
  ekvo::LogError(5, 513);

  const std::vector<std::string> second = {
      "Ошибки при \"чтении номера\":",
      "ТИП ОШИБКИ  - ошибки обмена данными:",
      "    513 - Тайм-аут при выполнении операции. Возможно нет связи с ЭККА",
      kUnderscores,
  };
  EXPECT_EQ(lastErrorLines(), second);

  std::vector<std::string> both = {
      "Функция EcrType   ОШИБКИ:",
      "ТИП ОШИБКИ  - ошибки прикладного ПО:",
      "    403 - Не открыт сеанс работы с ЭККА",
      kUnderscores,
  };
  // The daily file keeps both reports, in the order they were written.
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(dailyLines(), both);
}

// Lines without startNew go after what the file holds.
TEST_F(ErrLog, LinesAppendWithoutStartNew) {
  // No file exists yet, so the first plain line has to create it.
  LogLine("one");
  LogLine("two");
  EXPECT_EQ(lastErrorLines(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ErrLog, FileNamesAndStamps) {
  EXPECT_EQ(ekvo::LastErrorFile(), dir() + "EcrOffline.LastError");

  // Today's date, read before and after writing so that a test run across
  // midnight still passes.
  const auto today = [](char sep) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // tm_mon counts from 0 and tm_year from 1900: January 2024 is held as 0 and 124, and prints as
    // 01 and 24.
    std::snprintf(buf, sizeof buf, "%02d%c%02d%c%02d", tm.tm_mday, sep, tm.tm_mon + 1, sep, tm.tm_year % 100);
    return std::string(buf);
  };

  struct Case {
    const char* locale;
    char fileSep, dateSep, timeSep;
  };
  // The file name never holds a slash: "/" becomes ".".
  const Case cases[] = {
      {"C", '.', '/', ':'},
      {"ru_RU.UTF-8", '.', '.', ':'},
      {"en_US.UTF-8", '.', '/', ':'},
  };
  std::string missing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // A missing locale is noted and passed over, so the remaining ones are still checked.
    if (!localeAvailable(c.locale)) {
      missing += std::string(" ") + c.locale;
      continue;
    }
    // Only the environment changes here, with no call to setlocale, so the writers have to notice
    // a new LC_ALL within one process.
    setenv("LC_ALL", c.locale, 1);
    const std::string before = "EcrOffline." + today(c.fileSep) + ".error";
    const std::string name = ekvo::DailyErrorFile();
    // Starting anew matters: a line left from the previous locale would carry other separators and
    // fail the stamp check.
    LogLine("x", true);
    const std::string after = "EcrOffline." + today(c.fileSep) + ".error";
    // The name was asked for before the write, so around midnight it may differ from the file
    // actually written; that is why existence is tested separately.
    EXPECT_TRUE(name == dir() + before || name == dir() + after) << name;
    EXPECT_TRUE(fileExists(before) || fileExists(after));
    EXPECT_EQ(rawLines("EcrOffline.LastError", c.dateSep, c.timeSep), std::vector<std::string>{"x"});
  }
  // Skipping comes after the loop so that the locales found have already been tested.
  if (!missing.empty()) GTEST_SKIP() << "locales not generated:" << missing;
}

// Each writer after a header line; the lines without their stamps.
TEST_F(ErrLog, Writers) {
  using ekvo::ByteMeanings;
  // write may call a writer more than once; lines then holds all its reports in order, without the
  // header.
  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<std::string> lines;
  };
  // Type 1 codes are negated status bytes, with one line for each set bit. -5 gives 5, binary 101,
  // so bits 0 and 2; -129 gives 129 = 128 + 1, so bits 0 and 7.
  const Case cases[] = {
      {"LogError 512 is in no table", [] { ekvo::LogError(5, 512); },
       {"ТИП ОШИБКИ  - ошибки обмена данными:", "    Непонятный код ошибки (512)", kUnderscores}},
      {"LogError type 6", [] { ekvo::LogError(6, 601); },
       {"ТИП ОШИБКИ  - ошибка обнаружена при дополнительном контроле:",
        "    601 - Заданная сумма не зарегистрирована в ЭККА", kUnderscores}},
      {"LogError unknown types", [] { ekvo::LogError(0, 301); ekvo::LogError(7, 301); },
       {"ТИП ОШИБКИ  - непонятный тип ошибки", kUnderscores, "ТИП ОШИБКИ  - непонятный тип ошибки", kUnderscores}},
      {"LogError status bits 0 and 2", [] { ekvo::LogError(1, -5); },
       {"ТИП ОШИБКИ  - ненулевой байт статуса устройства:", " ", "БАЙТ СТАТУСА устройства:",
        "- неисправность термоголовки", "- ошибка или переполнение Ф-памяти", kUnderscores}},
      {"LogError result 3 is unknown", [] { ekvo::LogError(2, 3, Ansi("деталь")); },
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
        "- неизвестная ошибка (3)", " ", "деталь", kUnderscores}},
      {"LogError result 70", [] { ekvo::LogError(2, 70); },
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
        "70 - Товар с таким кодом уже существует", kUnderscores}},
      {"LogError800_02 has no 403", [] { ekvo::LogError800_02(4, 403); },
       {"ТИП ОШИБКИ  - ошибки прикладного ПО:", "    Непонятный код ошибки (403)", kUnderscores}},
      {"LogError800_02 code lines are not indented", [] { ekvo::LogError800_02(5, 509); },
       {"ТИП ОШИБКИ  - ошибки обмена данными:", "509 - Неверная контрольная сумма пакета из ЭККА", kUnderscores}},
      {"LogError800_02 status bits 0 and 7", [] { ekvo::LogError800_02(1, -129); },
       {"ТИП ОШИБКИ  - ненулевой байт статуса устройства:", " ", "БАЙТ СТАТУСА устройства:",
        "- неисправность ЭККА", "- неизвестное событие", kUnderscores}},
      {"LogError800_02 result 20", [] { ekvo::LogError800_02(2, 20); },
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
        "20 - средсво расчета с аналогичным номиналом уже запрограммировано под другим номером", kUnderscores}},
      {"LogKeyError knows types 2..5 only", [] { ekvo::LogKeyError(ekvo::link().errors, 1, 5); ekvo::LogKeyError(ekvo::link().errors, 6, 601); },
       {"ТИП ОШИБКИ  - непонятный тип ошибки", kUnderscores, "ТИП ОШИБКИ  - непонятный тип ошибки", kUnderscores}},
      {"LogKeyError step 1", [] { ekvo::LogKeyError(ekvo::link().errors, 2, 1); },
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:",
        "1  - Ошибки при чтении \"модели+версии ЭККА\"", kUnderscores}},
      {"LogKeyError step 14 and an unknown step", [] { ekvo::LogKeyError(ekvo::link().errors, 2, 14); ekvo::LogKeyError(ekvo::link().errors, 2, 15); },
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", "14 - Ошибки при выполнении клавиатурной команды ЭККА",
        kUnderscores, "ТИП ОШИБКИ  - ненулевой байт результата операции:", "    Непонятный код ошибки (15)",
        kUnderscores}},
      {"LogKeyError lacks the frame codes", [] { ekvo::LogKeyError(ekvo::link().errors, 5, 502); ekvo::LogKeyError(ekvo::link().errors, 3, 302); },
       {"ТИП ОШИБКИ  - ошибки обмена данными:", "    Непонятный код ошибки (502)", kUnderscores,
        "ТИП ОШИБКИ  - ошибки интерфейса:", "    302 - Не удается открыть COM-порт", kUnderscores}},
      {"LogKeyError with the register's answer",
       [] {
         // The literal is split because a hex escape takes in every hex digit that follows, so the
         // 1 would become part of it. Byte C0 is the Cyrillic capital A in 1251, hence D0 90 in
         // the expected UTF-8 line.
         ekvo::link().errors.KeyErrorAnswer = "E\xC0" "1";  // 1251 bytes, as the register sent them
         ekvo::LogKeyError(ekvo::link().errors, 2, 6, Ansi("K925=47816=5="));
       },
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", "6  - Ошибки чтения информации о товаре (команда 925)",
        " ", "Код ошибки ЭККА = E\xD0\x90" "1", " ", "K925=47816=5=", kUnderscores}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer lives in the shared link state and adds its own lines to a LogKeyError report, so
    // a leftover one would spoil the case.
    ekvo::link().errors.KeyErrorAnswer.clear();
    LogLine("header", true);
    c.write();
    std::vector<std::string> expected = {"header"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lastErrorLines(), expected);
  }
}

TEST_F(ErrLog, LastErrText) {
  // Codes from 0 up print as decimals. A negative one prints "-" and then the positions of the
  // bits set in the low byte of its magnitude, lowest first: 6 is binary 110, so -6 gives "-12",
  // bits 1 and 2. For -256 and INT32_MIN that byte is zero, leaving the bare "-"; INT32_MIN also
  // has no positive counterpart in 32 bits.
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "0"},     {14, "14"},   {513, "513"},     {-6, "-12"},         {-1, "-0"},
      {-128, "-7"}, {-129, "-07"}, {-255, "-01234567"}, {-256, "-"}, {INT32_MIN, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(ekvo::LastErrText(c.code), c.text) << c.code;

  // Through the export: ErrCode stays, nothing is logged.
  ekvo::link().errors.ErrCode = -6;
  EXPECT_EQ(lastErr(), "-12");
  EXPECT_EQ(ekvo::link().errors.ErrCode, -6);
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));
}

TEST_F(ErrLog, LastErrorPathWhetherOrNotTheFileExists) {
  ekvotest::Bstr path(u"old text");  // freed by the export
  GetLastErrorPath(path.out());
  EXPECT_EQ(path.utf8(), dir() + "EcrOffline.LastError");
  // Asking for the path must not create the file.
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));

  // A folder named in another script comes out as it is on disk.
  const std::string cyrillic = dir() + "Журнал Ї/";
  setenv("EKVO_LOG_DIR", cyrillic.c_str(), 1);
  GetLastErrorPath(path.out());
  EXPECT_EQ(path.str(), ekvo::platform::utf8ToUtf16(cyrillic + "EcrOffline.LastError"));
  // The tail is 9 characters of folder name with its slash plus 20 of file name, 29 in all.
  // Comparing its first 10 with a literal checks the letters without relying on utf8ToUtf16.
  EXPECT_EQ(path.str().substr(path.str().size() - 29, 10), u"Журнал Ї/E");
}

// Texts the log must survive: characters 1251 lacks, line breaks, length.
TEST_F(ErrLog, HostileTextsKeepTheLinesIntact) {
  // One 1251 letter repeated, so the length in bytes equals the number of characters.
  const std::string longText(100000, '\xC6');
  LogLine(Ansi("Цена 😀 漢字 Ё"), true);
  // Each LF is expected to turn into a space while the CR stays, so no CR LF pair is left to split
  // the entry in two.
  LogLine("one\r\ntwo\nthree");
  LogLine(longText);
  // FF and FE can't occur in UTF-8; each such byte is expected to become one question mark.
  LogLine(Ansi("\xFF\xFE конец"));

  const std::vector<std::string> lines = rawLines("EcrOffline.LastError");
  // Must stop the test on a mismatch, because the checks below index all four lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], Ansi("Цена ? ?? Ё"));
  EXPECT_EQ(lines[1], "one\r two three");
  EXPECT_EQ(lines[2], longText);
  EXPECT_EQ(lines[3], Ansi("?? конец"));
  EXPECT_EQ(rawLines(dailyFileName()), lines);
}

// Root is not stopped by permission bits, so the folder is made unusable
// by a regular file where a folder should be.
TEST_F(ErrLog, UnwritableLogThrowsWithTheFileName) {
  // With a regular file in the middle of the path, opening anything below it fails with ENOTDIR,
  // even for root.
  std::ofstream(dir() + "plain") << "not a folder";
  const std::string logDir = dir() + "plain/logs/";
  setenv("EKVO_LOG_DIR", logDir.c_str(), 1);

  try {
    LogLine("x", true);
    ADD_FAILURE() << "no LogWriteError";
  } catch (const ekvo::LogWriteError& e) {
    const std::string what = e.what();
    // Stops at the common start of both file names, so it holds whichever of the two fails first.
    EXPECT_NE(what.find(logDir + "EcrOffline."), std::string::npos) << what;
    EXPECT_NE(what.find(std::strerror(ENOTDIR)), std::string::npos) << what;
  }

  // A folder that does not exist.
  setenv("EKVO_LOG_DIR", (dir() + "missing").c_str(), 1);
  EXPECT_THROW(ekvo::LogError(3, 302), ekvo::LogWriteError);

  // An export ends with failure and keeps the text for the host, once.
  const int result = ekvo::guardExport<int>(ekvo::link().errors, 7, [] {
    ekvo::LogLine("x", true);
    return 1;
  });
  EXPECT_EQ(result, 7);
  ekvotest::Bstr text(u"untouched");
  ASSERT_EQ(EkvoTakeLogFailure(text.out()), 1);
  EXPECT_NE(text.utf8().find(dir() + "missing/EcrOffline."), std::string::npos) << text.utf8();
  // The first call took the stored text, so this one reports nothing and must leave the caller's
  // string as it was.
  EXPECT_EQ(EkvoTakeLogFailure(text.out()), 0);
  EXPECT_NE(text.utf8().find("missing/EcrOffline."), std::string::npos);
}

// A last-error file removed between two lines is created again; the daily
// file goes on.
TEST_F(ErrLog, LastErrorFileRecreatedWhenMissing) {
  LogLine("old", true);
  std::remove((dir() + "EcrOffline.LastError").c_str());
  // Written without starting anew, so the file has to be created by an ordinary append.
  LogLine("new");
  EXPECT_EQ(lastErrorLines(), std::vector<std::string>{"new"});
  EXPECT_EQ(dailyLines(), (std::vector<std::string>{"old", "new"}));
}

}  // namespace
