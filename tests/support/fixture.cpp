/*
 * Gives a test its own temporary folder, points the link's environment variables at it and resets
 * the library to its load state before and after the test. The helpers call the exports with owned
 * strings and read back the log files from that folder. Log bytes go through logLines, which
 * checks their form with EXPECT macros, so a malformed line fails the test that reads it.
 */
#include "tests/support/fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "link/link.h"
#include "platform/codepage.h"
#include "platform/host.h"

namespace ekvotest {

Bstr::Bstr(const char16_t* text) : p_(SysAllocString(text)) {}
// The length is passed on, so a NUL inside the text is kept; the pointer constructor ends at the
// first one.
Bstr::Bstr(const std::u16string& text) : p_(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}
Bstr::~Bstr() { SysFreeString(p_); }
std::u16string Bstr::str() const { return p_ ? std::u16string(p_, SysStringLen(p_)) : std::u16string(); }
std::string Bstr::utf8() const {
  return ekvo::platform::cp1251ToUtf8(ekvo::platform::utf16ToCp1251(str()));
}

void LinkTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ekvo-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // mkdtemp has written the real name over the X's in place; the slash lets file names be appended
  // directly.
  dir_ = tmpl + "/";
  setenv("EKVO_LOG_DIR", dir_.c_str(), 1);
  setenv("EKVO_PORTS_DIR", dir_.c_str(), 1);
  ekvo::resetLinkToLoadState();
}

void LinkTest::TearDown() {
  ekvo::resetLinkToLoadState();
  std::error_code ec;
  // The folder of a failed test stays for inspection, and the error code keeps a failed removal
  // from throwing.
  if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
}

std::string LinkTest::readFile(const std::string& name) const {
  std::ifstream in(dir_ + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool LinkTest::fileExists(const std::string& name) const { return std::filesystem::exists(dir_ + name); }

std::vector<std::string> LinkTest::lastErrorLines() const { return logLines(readFile("EcrOffline.LastError")); }

std::string LinkTest::dailyFileName() const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char sep = ekvo::platform::localeDateSeparator();
  // The separator becomes part of a file name, so a missing one or a path separator gives way to a
  // dot.
  if (sep == 0 || sep == '/' || sep == '\\') sep = '.';
  char buf[64];
  // tm_mon counts from 0 and tm_year from 1900: day 5, month 2, year 126 with a dot gives
  // EcrOffline.05.03.26.error.
  std::snprintf(buf, sizeof buf, "EcrOffline.%02d%c%02d%c%02d.error", tm.tm_mday, sep, tm.tm_mon + 1, sep,
                tm.tm_year % 100);
  return buf;
}

std::vector<std::string> LinkTest::dailyLines() const { return logLines(readFile(dailyFileName())); }

std::unique_ptr<ekvosim::Simulator> LinkTest::startSimulator(int port, std::shared_ptr<ekvosim::Register> reg) {
  return std::make_unique<ekvosim::Simulator>(dir_, port, std::move(reg));
}

uint8_t LinkTest::openSes(int32_t port, int32_t rate, const char16_t* model, const char16_t* version) {
  Bstr m(model), v(version);
  return OpenSes(port, rate, m.get(), v.get());
}

uint8_t LinkTest::closeSes(const char16_t* model, const char16_t* version) {
  Bstr m(model), v(version);
  return CloseSes(m.get(), v.get());
}

std::string LinkTest::lastErr() {
  Bstr s;
  GetLastErr(s.out());
  return s.utf8();
}

std::vector<std::string> logLines(const std::string& bytes) {
  std::vector<std::string> lines;
  static const std::regex stamp("  \\d\\d.\\d\\d.\\d\\d \\d\\d.\\d\\d.\\d\\d$");
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "line without CR LF at the end of the file";
    // Without a CR LF the rest counts as the last line; pos then passes the size and ends the
    // loop.
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << "no time stamp: " << line;
    if (!m.empty()) line.erase(static_cast<size_t>(m.position(0)));
    lines.push_back(ekvo::platform::cp1251ToUtf8(line));
    pos = end + 2;
  }
  return lines;
}

}  // namespace ekvotest
