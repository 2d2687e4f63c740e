// The error log's directory becomes unwritable during a session: a failing
// call still ends at once with its code and tells the host through
// EkvoTakeLogFailure that its report could not be written (and through
// EkvoUnwrittenReport what the report said); calls that need
// no report go on working; once the directory is writable again reports
// are written as before.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "faults.h"
#include "link/link.h"
#include "sim/binary_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::BinaryFault;
using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
namespace fs = std::filesystem;

constexpr int32_t kPort = 2;

class LogDirectory : public ekvotest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    logs_ = dir() + "logs/";
    fs::create_directory(logs_);
    setenv("EKVO_LOG_DIR", logs_.c_str(), 1);
    reg_ = std::make_shared<BinaryRegister>(BinaryModel::Ecr800_02);
    sim_ = startSimulator(kPort, reg_);
    ASSERT_EQ(openSes(kPort, 9600, u"800.02", u"8201"), 1);
  }
  void TearDown() override {
    restore();
    LinkTest::TearDown();
  }

  void restore() {
    std::error_code ec;
    fs::permissions(logs_, fs::perms::owner_all, ec);
    if (!fs::is_directory(logs_)) {
      fs::remove(dir() + "logs", ec);
      fs::create_directory(logs_, ec);
    }
  }

  uint8_t failingCall() {
    BinaryFault nak;
    nak.nak = true;
    reg_->pushFault(nak);
    ekvotest::Bstr text;
    return EcrType(text.out());
  }

  // What EkvoTakeLogFailure hands over; empty when nothing failed.
  std::string takeLogFailure() {
    ekvotest::Bstr text;
    return EkvoTakeLogFailure(text.out()) ? text.utf8() : std::string();
  }

  std::string logs_;
  std::shared_ptr<BinaryRegister> reg_;
  std::unique_ptr<ekvosim::Simulator> sim_;
};

TEST_F(LogDirectory, BecomesUnwritable) {
  struct Case {
    const char* what;
    bool (*spoil)(const std::string& logs);  // false: cannot be made so here
  };
  const Case cases[] = {
      {"read-only directory",
       [](const std::string& logs) {
         fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec);
         return ::access(logs.c_str(), W_OK) != 0;  // the superuser writes anyway
       }},
      {"a file where the directory was",
       [](const std::string& logs) {
         fs::remove_all(logs);
         std::ofstream(logs.substr(0, logs.size() - 1)) << "not a directory";
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.spoil(logs_)) {
      restore();
      continue;
    }
    const uint64_t timeouts = ekvo::platform::serialReadTimeoutCount();
    EXPECT_EQ(failingCall(), 0);
    EXPECT_EQ(ekvo::platform::serialReadTimeoutCount(), timeouts) << "the lost report made nothing wait";
    EXPECT_EQ(lastErr(), "503") << "the code is kept although its report is lost";
    const std::string failure = takeLogFailure();
    EXPECT_NE(failure.find("EcrOffline."), std::string::npos) << failure;
    EXPECT_EQ(takeLogFailure(), "") << "taken once";
    // The report itself is still told from the link's memory, once.
    int32_t code = 0;
    ekvotest::Bstr report;
    ASSERT_EQ(EkvoUnwrittenReport(&code, report.out()), 1);
    EXPECT_EQ(code, 503);
    EXPECT_NE(report.utf8().find("503 - Поступил NAK от ЭККА\n"), std::string::npos) << report.utf8();
    EXPECT_EQ(EkvoUnwrittenReport(&code, report.out()), 0);

    ekvotest::Bstr text;
    EXPECT_EQ(EcrType(text.out()), 1) << "a call without a report needs no log";
    EXPECT_EQ(takeLogFailure(), "");

    restore();
    EXPECT_EQ(failingCall(), 0);
    EXPECT_EQ(takeLogFailure(), "");
    const auto lines = ekvotest::logLines(readFile("logs/EcrOffline.LastError"));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5], "503 - Поступил NAK от ЭККА");
  }
}

}  // namespace
