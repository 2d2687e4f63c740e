// OpenSes, CloseSes, GetBarLen and the session check of the query exports,
// through the exports and the real serial path to a simulated register.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "link/link.h"
#include "tests/support/fixture.h"

namespace {

using ekvotest::Bstr;
using ekvotest::LinkTest;

// A register that stays silent: enough for sessions of model 700.01, which
// open the port and ask nothing.
class QuietRegister : public ekvosim::Register {
 public:
  // Overridden to do nothing, so bytes that reach the register get no answer. A link that waited
  // for a reply while opening or closing would not get one here.
  void received(uint8_t, ekvosim::Line&) override {}
};

const std::string kFullHeader = "Функция OpenSes   ОШИБКИ:";
const std::string kBareHeader = "ОШИБКИ:";

// One row of the table: the arguments of OpenSes, then the code and header they must produce. The
// header is a pointer to one of the two constants above and is read only when the test runs.
struct RefusedOpen {
  int32_t port;
  int32_t rate;
  const char16_t* model;
  const char16_t* version;
  int32_t code;
  const std::string* header;
};

class OpenSesRefusal : public LinkTest, public ::testing::WithParamInterface<RefusedOpen> {};

TEST_P(OpenSesRefusal, ReportsCodeAndHeaderAndLeavesNoSession) {
  const RefusedOpen& c = GetParam();
  // Non-zero before the call, so that the zero checked for LongBarCode below has to come from
  // OpenSes itself and not from a fresh session.
  ekvo::link().session.LongBarCode = 1;
  ekvo::link().session.DiscountsInReport = 1;
  EXPECT_EQ(openSes(c.port, c.rate, c.model, c.version), 0);
  EXPECT_EQ(ekvo::link().errors.ErrCode, c.code);
  EXPECT_EQ(lastErr(), std::to_string(c.code));
  const auto lines = lastErrorLines();
  // Fatal on a mismatch, because the lines are indexed next. A report is four lines: header, kind
  // of error, code with its text, and a rule of 37 underscores.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], *c.header);
  EXPECT_EQ(lines[1], "ТИП ОШИБКИ  - ошибки прикладного ПО:");
  EXPECT_EQ(lines[2], c.code == 401 ? "    401 - Заданы неверные параметры для функции"
                                    : "    404 - Неизвестная модель или версия ЭККА");
  EXPECT_EQ(lines[3], std::string(37, '_'));
  // A reference to the live session, not a copy. Both the session and the channel must show no
  // port, or a later export would take the refused open for a working one.
  const ekvo::Session& s = ekvo::link().session;
  EXPECT_FALSE(s.open());
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Rate, 0);
  EXPECT_EQ(s.ReopenRate, 0);
  EXPECT_EQ(s.LongBarCode, 0);
  EXPECT_EQ(ekvo::link().channel.OpenPort, 0);
}

// Each row but the last spoils one argument or one pairing. 7101 is valid for 700.01 yet gives 404
// with 700.02 and 800.02, so a version counts only within its model's row. The trailing space in
// "700.01 " shows that the model must match exactly, and null strings are refused like unknown
// ones.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenSesRefusal,
    ::testing::Values(RefusedOpen{0, 9600, u"700.01", u"7101", 401, &kFullHeader},
                      RefusedOpen{19, 9600, u"700.01", u"7101", 401, &kFullHeader},
                      RefusedOpen{-5, 9600, u"800.02", u"8201", 401, &kFullHeader},
                      RefusedOpen{1, 57600, u"700.01", u"7101", 401, &kFullHeader},
                      RefusedOpen{1, 57600, u"700.02", u"7201", 401, &kBareHeader},
                      RefusedOpen{1, 14400, u"800.02", u"8201", 401, &kBareHeader},
                      RefusedOpen{1, 0, u"800.05", u"8B", 401, &kBareHeader},
                      RefusedOpen{1, 9600, u"700", u"7101", 404, &kFullHeader},
                      RefusedOpen{1, 9600, u"700.01", u"71", 404, &kFullHeader},
                      RefusedOpen{1, 9600, u"700.02", u"7101", 404, &kFullHeader},
                      RefusedOpen{1, 9600, u"800.02", u"7101", 404, &kFullHeader},
                      RefusedOpen{1, 9600, u"700.01 ", u"7101", 404, &kFullHeader},
                      RefusedOpen{1, 9600, u"700.02", u"1b", 404, &kFullHeader},
                      RefusedOpen{1, 9600, u"Модель ☃", u"7101", 404, &kFullHeader},
                      RefusedOpen{1, 9600, nullptr, nullptr, 404, &kFullHeader}),
    [](const ::testing::TestParamInfo<RefusedOpen>& info) {
      // The index keeps the names unique, since codes repeat: the first row becomes Case0_Code401.
      // Only letters, digits and underscores are used, as GoogleTest requires of parameter names.
      return "Case" + std::to_string(info.index) + "_Code" + std::to_string(info.param.code);
    });

TEST_F(LinkTest, VersionOutsideItsRowIsReportedByCloseSesAndThenOpenSes) {
  // OpenSes begins with CloseSes on its own arguments: the daily file keeps
  // both reports, the last-error file only the second.
  EXPECT_EQ(openSes(1, 9600, u"700.01", u"71"), 0);
  const auto daily = dailyLines();
  ASSERT_EQ(daily.size(), 8u);
  EXPECT_EQ(daily[0], "Функция CloseSes   ОШИБКИ:");
  EXPECT_EQ(daily[4], kFullHeader);
  EXPECT_EQ(lastErrorLines().front(), kFullHeader);
}

TEST_F(LinkTest, Model700_01OpensAndClosesThroughTheSerialPort) {
  auto sim = startSimulator(3, std::make_shared<QuietRegister>());
  ASSERT_EQ(openSes(3, 19200, u"700.01", u"7101"), 1);
  // Bound once and read again after closeSes below, where the same reference shows the cleared
  // fields.
  const ekvo::Session& s = ekvo::link().session;
  EXPECT_EQ(s.Port, 3);
  EXPECT_EQ(s.Rate, 19200);
  EXPECT_EQ(s.ReopenRate, 19200);
  EXPECT_EQ(s.Model, "700.01");
  EXPECT_EQ(s.Version, "7101");
  EXPECT_EQ(s.LongBarCode, 0);
  EXPECT_EQ(ekvo::link().channel.OpenPort, 3);
  EXPECT_EQ(lastErr(), "0");
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));

  int32_t len = 0;
  EXPECT_EQ(GetBarLen(&len), 1);
  // 13 is the length reported while LongBarCode is 0, as checked above.
  EXPECT_EQ(len, 13);

  // Any valid pair closes whatever is open.
  EXPECT_EQ(closeSes(u"800.05", u"8502"), 1);
  EXPECT_FALSE(s.open());
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.KeyPassword, "-");
  EXPECT_EQ(ekvo::link().channel.OpenPort, 0);
  // The simulator has received no byte: opening, GetBarLen and closing all worked without traffic
  // for this model.
  EXPECT_TRUE(sim->fromLink().empty());
}

TEST_F(LinkTest, OpenSesAgainClosesThePreviousPortFirst) {
  // Both registers stay alive for the whole test, so the move from port 2 to port 11 cannot fail
  // for want of a device.
  auto first = startSimulator(2, std::make_shared<QuietRegister>());
  auto second = startSimulator(11, std::make_shared<QuietRegister>());
  ASSERT_EQ(openSes(2, 9600, u"700.01", u"7101"), 1);
  ASSERT_EQ(openSes(11, 38400, u"700.01", u"7101"), 1);
  EXPECT_EQ(ekvo::link().channel.OpenPort, 11);
  EXPECT_EQ(ekvo::link().session.Port, 11);
  // A failing re-open leaves no session.
  EXPECT_EQ(openSes(11, 9600, u"700.01", u"7102"), 0);
  // CloseSes alone keeps the session when it refuses a version, as CloseSesRules shows. A refused
  // OpenSes must not leave port 11 in use that way.
  EXPECT_FALSE(ekvo::link().session.open());
}

TEST_F(LinkTest, PortThatCannotBeOpenedFailsWithoutCodeOrReport) {
  // No device at all.
  EXPECT_EQ(openSes(4, 9600, u"700.01", u"7101"), 0);
  EXPECT_EQ(lastErr(), "0");
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));
  EXPECT_FALSE(ekvo::link().session.open());

  // A device that another holder has.
  auto sim = startSimulator(4, std::make_shared<QuietRegister>());
  // The lock belongs to this separate open of the device, so it conflicts with another open even
  // inside the same process. O_NOCTTY keeps the port from becoming the controlling terminal, and
  // O_NONBLOCK keeps the open from waiting for a carrier.
  const int holder = open(sim->portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(openSes(4, 9600, u"700.01", u"7101"), 0);
  EXPECT_EQ(lastErr(), "0");
  EXPECT_FALSE(ekvo::link().session.open());
  EXPECT_EQ(ekvo::link().channel.OpenPort, 0);
  // Closing the only descriptor releases the lock. The same call then succeeds, which shows that
  // the lock was the obstacle and that the failed attempt left nothing behind.
  close(holder);
  EXPECT_EQ(openSes(4, 9600, u"700.01", u"7101"), 1);
}

TEST_F(LinkTest, CloseSesRules) {
  // No session and a valid pair: success, nothing logged.
  ekvo::link().session.DeviceVersion = "72-01";
  EXPECT_EQ(closeSes(u"700.01", u"7101"), 1);
  EXPECT_EQ(ekvo::link().session.KeyPassword, "-");
  EXPECT_EQ(ekvo::link().session.DeviceVersion, "");
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));

  // An unknown model: failure, no report, error code 0.
  ekvo::link().errors.ErrCode = 77;
  EXPECT_EQ(closeSes(u"900.00", u"7101"), 0);
  EXPECT_EQ(lastErr(), "0");
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));

  // A version outside the row: 404 under the CloseSes header, the session
  // stays as it was.
  auto sim = startSimulator(5, std::make_shared<QuietRegister>());
  ASSERT_EQ(openSes(5, 9600, u"700.01", u"7101"), 1);
  // 8201 belongs to 800.02, so the model is known and only the pairing is wrong.
  EXPECT_EQ(closeSes(u"700.01", u"8201"), 0);
  EXPECT_EQ(lastErr(), "404");
  EXPECT_EQ(lastErrorLines().front(), "Функция CloseSes   ОШИБКИ:");
  EXPECT_TRUE(ekvo::link().session.open());
  EXPECT_EQ(ekvo::link().channel.OpenPort, 5);
}

TEST_F(LinkTest, ExportsBeforeOpenSesFailWith403AndTheirOwnHeader) {
  Bstr text;
  // Marker values: the sum 21 and the 99 checked at the end show that a refused export leaves its
  // output arguments untouched.
  uint8_t r1 = 7, r2 = 7, r3 = 7;
  int32_t len = 99;
  Bstr cmd(u"K");
  struct Case {
    const char* header;
    std::function<uint8_t()> call;
  };
  const Case cases[] = {
      {"Функция GetBarLen   ОШИБКИ:", [&] { return GetBarLen(&len); }},
      {"Функция EcrType   ОШИБКИ:", [&] { return EcrType(text.out()); }},
      {"Функция RepState   ОШИБКИ:", [&] { return RepState(&r1, &r2, &r3); }},
      {"Функция GetEcrNumber   ОШИБКИ:",
       [&] {
         // The lambda supplies the 0 itself, so for this export the error code and the report
         // carry the check.
         GetEcrNumber(text.out());
         return uint8_t{0};
       }},
      {"Функция EcrCommand   ОШИБКИ:", [&] { return EcrCommand(cmd.get()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(lastErr(), "403");
    const auto lines = lastErrorLines();
    // Still four lines after several failures in a row: each report replaces the last one in this
    // file.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], c.header);
    EXPECT_EQ(lines[2], "    403 - Не открыт сеанс работы с ЭККА");
  }
  EXPECT_EQ(len, 99);
  EXPECT_EQ(r1 + r2 + r3, 21);
  EXPECT_TRUE(text.str().empty());
}

TEST_F(LinkTest, AnUnwritableLogEndsTheExportWithFailureAndKeepsTheReason) {
  // The log folder is a regular file: no one, root included, can write in it.
  const std::string blocked = dir() + "not-a-folder";
  { std::FILE* f = std::fopen(blocked.c_str(), "w"); std::fclose(f); }
  setenv("EKVO_LOG_DIR", blocked.c_str(), 1);
  int32_t len = 0;
  // With no session open this call has a 403 to report, which is what makes it write to the log.
  EXPECT_EQ(GetBarLen(&len), 0);
  Bstr reason;
  // Taking the reason also removes it: the second call returns 0 and leaves its string null.
  ASSERT_EQ(EkvoTakeLogFailure(reason.out()), 1);
  EXPECT_NE(reason.utf8().find("not-a-folder"), std::string::npos) << reason.utf8();
  Bstr again;
  EXPECT_EQ(EkvoTakeLogFailure(again.out()), 0);
  EXPECT_EQ(again.get(), nullptr);
}

}  // namespace
