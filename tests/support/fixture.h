// Test fixtures: every test gets a private folder for the error logs and
// the port links, the library at its load values, and helpers to read the
// log files and to hold automation strings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EkvoLink.h"
#include "sim/sim.h"
#include "tests/support/eventually.h"

namespace ekvotest {

// Owns one automation string.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const char16_t* text);
  explicit Bstr(const std::u16string& text);
  ~Bstr();
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return p_; }
  BSTR* out() { return &p_; }  // for outputs: the export frees what it held
  std::u16string str() const;
  std::string utf8() const;

 private:
  BSTR p_ = nullptr;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The private folder (with trailing "/"), its port links and log files.
  const std::string& dir() const { return dir_; }
  // A file of the folder as bytes; empty when missing.
  std::string readFile(const std::string& name) const;
  bool fileExists(const std::string& name) const;
  // The last-error file as UTF-8 lines without their time stamps.
  std::vector<std::string> lastErrorLines() const;
  // The name of today's daily file.
  std::string dailyFileName() const;
  // The daily file as UTF-8 lines without their time stamps.
  std::vector<std::string> dailyLines() const;

  // Starts a simulated register on port n of the private folder.
  std::unique_ptr<ekvosim::Simulator> startSimulator(int port, std::shared_ptr<ekvosim::Register> reg);

  // OpenSes with UTF-16 model and version.
  uint8_t openSes(int32_t port, int32_t rate, const char16_t* model, const char16_t* version);
  uint8_t closeSes(const char16_t* model, const char16_t* version);
  // GetLastErr as UTF-8.
  std::string lastErr();

 private:
  std::string dir_;
};

// Splits log bytes (code page 1251, CR LF lines) into UTF-8 lines and checks
// that each ends with two spaces and a "dd?mm?yy hh?nn?ss" stamp, which is
// cut off.
std::vector<std::string> logLines(const std::string& cp1251Bytes);

}  // namespace ekvotest
