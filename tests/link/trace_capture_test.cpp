// The wire trace: what the link writes to its trace file while it talks to
// a simulated register over the real serial path, and that tracing changes
// nothing on the line.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "link/link.h"
#include "link/trace/trace.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvosim::Bytes;
using ekvosim::KeyRegister;
using ekvotest::Bstr;

constexpr int32_t kPort = 2;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The bytes of every line of one direction ("> " or "< "), hex only.
Bytes TurnBytes(const std::string& trace, const std::string& direction) {
  Bytes out;
  for (const std::string& line : Lines(trace)) {
    const size_t at = line.find(' ');
    if (at == std::string::npos || line.compare(at + 1, direction.size(), direction) != 0) continue;
    std::istringstream hex(line.substr(at + 1 + direction.size()));
    for (std::string token; hex >> token && token.size() == 2;) {
      out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
  }
  return out;
}

// A line without its time stamp, which may hold any digits ("0.012347"
// holds "1234"): what a search for a secret must look at.
// A line of the trace past its time stamp; the trace's own header ("# process
// PID PATH, started …") is left out as empty: a process number may hold any
// digits a test looks for.
std::string AfterTimeStamp(const std::string& line) {
  if (line.rfind("# process ", 0) == 0) return {};
  const size_t at = line.find(' ');
  return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && at != std::string::npos
             ? line.substr(at + 1)
             : line;
}

std::string LineWith(const std::string& trace, const std::string& part) {
  for (const std::string& line : Lines(trace))
    if (line.find(part) != std::string::npos) return line;
  return {};
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class TraceCapture : public ekvotest::LinkTest {
 protected:
  void TearDown() override {
    ekvo::trace::StartForTest("");
    ::unsetenv("EKVO_TRACE_SECRETS");
    ::unsetenv("EKVO_TRACE_LIMIT");
    LinkTest::TearDown();
  }
  std::string tracePath() const { return dir() + "wire.trace"; }
  std::string finish() {
    ekvo::trace::Flush();
    return readFile("wire.trace");
  }
};

// One session of a binary register: identification, a goods read and the
// tax group typed with the register's password.
void BinarySession(const char16_t* model, const char16_t* version) {
  ASSERT_EQ(OpenSes(kPort, 9600, Bstr(model).get(), Bstr(version).get()), 1);
  Bstr mv;
  EXPECT_EQ(EcrType(mv.out()), 1);
  EXPECT_EQ(SetGoods(7, Bstr(u"4820000000007").get(), Bstr(u"Хлеб").get(), 12.5, 3, 1, 2, 0), 1);
  EXPECT_EQ(CloseSes(Bstr(model).get(), Bstr(version).get()), 1);
}

TEST_F(TraceCapture, TracingChangesNothingOnTheLineAndRecordsEveryByteSent) {
  struct Case {
    BinaryModel model;
    const char16_t* code;
    const char16_t* version;
  };
  for (const Case& c : {Case{BinaryModel::Ecr700_01, u"700.01", u"7101"},
                        Case{BinaryModel::Ecr800_02, u"800.02", u"8201"}}) {
    SCOPED_TRACE(std::string(c.code, c.code + 6));
    Bytes untraced, traced;
    for (bool on : {false, true}) {
      ekvo::resetLinkToLoadState();
      ::setenv("EKVO_TRACE_SECRETS", "1", 1);
      ekvo::trace::StartForTest(on ? tracePath() : "");
      auto reg = std::make_shared<BinaryRegister>(c.model);
      reg->setPassword(1234);
      auto sim = startSimulator(kPort, reg);
      BinarySession(c.code, c.version);
      (on ? traced : untraced) = sim->fromLink();
      sim.reset();
    }
    EXPECT_EQ(traced, untraced);
    const std::string trace = finish();
    // With secrets allowed the trace holds every byte the link sent.
    EXPECT_EQ(TurnBytes(trace, "> "), traced);
    EXPECT_NE(LineWith(trace, "call SetGoods(7, \"4820000000007\", \"Хлеб\", 12.5, 3, 1, 2, False)"), "");
    EXPECT_NE(LineWith(trace, "ret SetGoods = 1, ErrCode 0"), "");
    EXPECT_NE(LineWith(trace, " open port 2 9600 baud channel " + std::string(c.model == BinaryModel::Ecr700_01 ? "C" : "A")), "");
    EXPECT_NE(LineWith(trace, " close port 2"), "");
    ::unlink(tracePath().c_str());
  }
}

// Prices and quantities on the call line: the shortest text that reads back
// as the same double (the call is traced also when, with no session, the
// export refuses it).
TEST_F(TraceCapture, DoublesOnTheCallLineAreTheShortestThatReadBack) {
  struct Case {
    double price, quantity;
    const char* shown;
  };
  const Case cases[] = {
      {5.83, 0.1, "5.83, 0.1"},
      {12.5, 1000, "12.5, 1000"},
      {0.1 + 0.2, 1.005, "0.30000000000000004, 1.005"},  // every digit it needs, no fewer
      {99999.99, 0.001, "99999.99, 0.001"},
      {-0.0, 1e-7, "-0, 1e-07"},
      {1e21, 123456789.125, "1e+21, 123456789.125"},
  };
  ekvo::trace::StartForTest(tracePath());
  for (const Case& c : cases)
    EXPECT_EQ(SetGoods(1, Bstr(u"1").get(), Bstr(u"A").get(), c.price, c.quantity, 1, 1, 0), 0);
  const std::string trace = finish();
  for (const Case& c : cases)
    EXPECT_NE(LineWith(trace, std::string("call SetGoods(1, \"1\", \"A\", ") + c.shown + ", 1, 1, False)"), "")
        << c.shown << "\n" << trace;
}

TEST_F(TraceCapture, PasswordOf800_02IsMarkedInItsAnswerAndWhereItIsTyped) {
  // Password 1234 = D2 04: the answer to command 39 and the keys "617=1234="
  // that set a tax group.
  auto reg = std::make_shared<BinaryRegister>(BinaryModel::Ecr800_02);
  reg->setPassword(1234);
  auto sim = startSimulator(kPort, reg);
  ekvo::trace::StartForTest(tracePath());
  BinarySession(u"800.02", u"8201");
  const std::string trace = finish();

  EXPECT_EQ(ModeOf(tracePath()), 0600u);
  // 800.02 answer: DLE STX, five header bytes, the password, checksum, DLE ETX.
  const std::vector<std::string> lines = Lines(trace);
  size_t query = 0;
  while (query < lines.size() && lines[query].find("> 10 02 01 27 ") == std::string::npos) ++query;
  ASSERT_LT(query, lines.size()) << trace;
  // The ACK and the answer are one turn, or two when the register paused
  // between them.
  size_t answer = query + 1;
  while (answer < lines.size() && lines[answer].find(" < ") != std::string::npos &&
         lines[answer].find(" 10 03") == std::string::npos)
    ++answer;
  ASSERT_LT(answer, lines.size()) << trace;
  EXPECT_NE(lines[query + 1].find(" < 06"), std::string::npos) << lines[query + 1];
  EXPECT_NE(lines[answer].find(" ** ** ?? 10 03"), std::string::npos) << lines[answer];
  // The typed keys: "6", "1", "7", "=" in clear, then four digits marked
  // (key and checksum), then "=" again.
  size_t typed = 0;
  for (const std::string& line : lines)
    typed += line.find("> 10 02 ") != std::string::npos && line.find(" ** ?? 10 03") != std::string::npos ? 1 : 0;
  EXPECT_EQ(typed, 4u);
  for (const std::string& stamped : lines) {
    const std::string line = AfterTimeStamp(stamped);
    EXPECT_EQ(line.find("1234"), std::string::npos) << line;
    EXPECT_EQ(line.find("D2 04"), std::string::npos) << line;
  }
}

TEST_F(TraceCapture, KeyboardPasswordIsMarkedInItsAnswerAndInTheCommands) {
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  profile.passwordProtected = true;
  profile.password = 4321;  // E1 10 00
  auto reg = std::make_shared<KeyRegister>(profile);
  auto sim = startSimulator(kPort, reg);
  // A file that was readable by others is no longer once the link writes.
  { std::ofstream(tracePath()) << ""; }
  ::chmod(tracePath().c_str(), 0644);
  ekvo::trace::StartForTest(tracePath());
  ASSERT_EQ(openSes(kPort, 9600, u"800.01", u"8103"), 1);
  EXPECT_EQ(SetGoods(5, Bstr(u"12").get(), Bstr(u"Хлеб").get(), 3.5, 1, 1, 1, 0), 1);
  EcrCommand(Bstr(u"KK612=4321=5=300=").get());
  const std::string trace = finish();

  EXPECT_EQ(ModeOf(tracePath()), 0600u);
  const std::string answer = LineWith(trace, "< 7C 10 00 ");
  EXPECT_EQ(answer.rfind(" < 7C 10 00 ** ** ** ") + 1, answer.find("< ")) << answer;
  EXPECT_NE(answer.find("\"|\\x10\\x00***"), std::string::npos) << answer;
  EXPECT_NE(LineWith(trace, "> 4B 36 31 31 3D {password} 3D 35 3D "), "") << trace;
  EXPECT_NE(LineWith(trace, "\"K611={password}=5="), "") << trace;
  EXPECT_NE(LineWith(trace, "call EcrCommand(\"KK612={password}=5=300=\")"), "") << trace;
  for (const std::string& stamped : Lines(trace)) {
    const std::string line = AfterTimeStamp(stamped);
    EXPECT_EQ(line.find("4321"), std::string::npos) << line;
    EXPECT_EQ(line.find("34 33 32 31"), std::string::npos) << line;
    EXPECT_EQ(line.find("E1 10 00"), std::string::npos) << line;
  }
  EXPECT_NE(LineWith(trace, "\"K916=47816=9=29=\\r\""), "");  // the text form of a command
}

TEST_F(TraceCapture, SecretsInClearOnlyWhenAskedFor) {
  ::setenv("EKVO_TRACE_SECRETS", "1", 1);
  ekvosim::KeyProfile profile = ekvosim::keyProfile("700.02", "72-10");
  profile.passwordProtected = true;
  profile.password = 4321;
  auto sim = startSimulator(kPort, std::make_shared<KeyRegister>(profile));
  ekvo::trace::StartForTest(tracePath());
  ASSERT_EQ(openSes(kPort, 9600, u"700.02", u"7210"), 1);
  EXPECT_EQ(SetGoods(5, Bstr(u"12").get(), Bstr(u"Хлеб").get(), 3.5, 1, 1, 1, 0), 1);
  const std::string trace = finish();
  EXPECT_NE(trace.find("# passwords are written in clear"), std::string::npos);
  EXPECT_NE(LineWith(trace, "< 7C 10 00 E1 10 00 "), "");
  EXPECT_NE(LineWith(trace, "\"K611=4321=5="), "");
}

TEST_F(TraceCapture, FileRotatesAtItsLimit) {
  ::setenv("EKVO_TRACE_LIMIT", "4096", 1);
  auto sim = startSimulator(kPort, std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01));
  ekvo::trace::StartForTest(tracePath());
  ASSERT_EQ(openSes(kPort, 9600, u"700.01", u"7101"), 1);
  for (int i = 0; i < 60; ++i) {
    Bstr mv;
    ASSERT_EQ(EcrType(mv.out()), 1);
  }
  const std::string current = finish();
  const std::string previous = readFile("wire.trace.1");
  ASSERT_FALSE(previous.empty());
  EXPECT_LE(current.size(), 4096u);
  EXPECT_LE(previous.size(), 4096u);
  EXPECT_EQ(previous.rfind("# EkvoLink wire trace, format 1\n", 0), 0u);
  EXPECT_EQ(current.rfind("# EkvoLink wire trace, format 1\n", 0), 0u);
  EXPECT_NE(Lines(current)[1].find(", continued "), std::string::npos) << Lines(current)[1];
  EXPECT_EQ(ModeOf(tracePath()), 0600u);
  EXPECT_EQ(ModeOf(tracePath() + ".1"), 0600u);
  // No line is split between the two files.
  EXPECT_EQ(previous.back(), '\n');
}

TEST_F(TraceCapture, UnwritableTraceLeavesTheLinkWorking) {
  auto sim = startSimulator(kPort, std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01));
  ekvo::trace::StartForTest(dir() + "no-such-folder/wire.trace");
  ASSERT_EQ(openSes(kPort, 9600, u"700.01", u"7101"), 1);
  Bstr mv;
  EXPECT_EQ(EcrType(mv.out()), 1);
  EXPECT_FALSE(ekvo::trace::On());
}

// EKVO_TRACE names a file of the trace's own: a symbolic link there is
// refused with a message (the file it points at is neither written nor
// re-moded), and a file of another user keeps its mode; the user's own
// file is made private.
TEST_F(TraceCapture, ASymbolicLinkIsRefusedAndOnlyTheUsersOwnFileIsMadePrivate) {
  auto sim = startSimulator(kPort, std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01));
  const std::string target = dir() + "target";
  struct Case {
    const char* what;
    std::function<void()> make;  // lays out tracePath()
    std::string checked;         // the file whose mode is looked at afterwards
    mode_t mode;
    bool traced;
  };
  const Case cases[] = {
      {"a symbolic link to the user's file",
       [&] { ASSERT_EQ(::symlink(target.c_str(), tracePath().c_str()), 0); }, target, 0644, false},
      {"another user's file", [&] { ASSERT_EQ(::chown(tracePath().c_str(), 65534, 65534), 0); }, "", 0644, true},
      {"the user's own file", [] {}, "", 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ekvo::resetLinkToLoadState();
    ::unlink(tracePath().c_str());
    { std::ofstream(target) << "keep"; }
    ::chmod(target.c_str(), 0644);
    if (c.checked.empty()) {
      { std::ofstream empty(tracePath()); }
      ::chmod(tracePath().c_str(), 0644);
    }
    c.make();
    testing::internal::CaptureStderr();
    ekvo::trace::StartForTest(tracePath());
    ASSERT_EQ(openSes(kPort, 9600, u"700.01", u"7101"), 1);
    Bstr mv;
    EXPECT_EQ(EcrType(mv.out()), 1);
    ekvo::trace::Flush();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string checked = c.checked.empty() ? tracePath() : c.checked;
    EXPECT_EQ(ModeOf(checked), c.mode);
    EXPECT_EQ(readFile("target"), "keep");
    EXPECT_EQ(ekvo::trace::On(), c.traced);
    if (c.traced) {
      EXPECT_EQ(readFile("wire.trace").rfind("# EkvoLink wire trace, format 1\n", 0), 0u);
    } else {
      EXPECT_EQ(err, "EkvoLink: wire trace " + tracePath() +
                         ": is a symbolic link; a trace is written only to a file of its own name (name the file "
                         "itself); tracing stops\n");
      struct stat st {};
      EXPECT_TRUE(::lstat(tracePath().c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
    ekvo::trace::StartForTest("");
  }
}

TEST(TracePasswordSpan, FieldAfterTheCommandNumber) {
  struct Case {
    const char* known;  // the session's password prefix
    const char* text;
    const char* secret;  // what the span covers; "" for none
  };
  const Case cases[] = {
      {"1234=", "K611=1234=5=0=", "1234"},
      {"1234=", "617=1234=4820000000007=====2=X", "1234"},  // keys typed on 800.02
      {"1234=", "K923=47816=", ""},
      {"64837=", "K611=64837=5=", ""},        // the code of a register without password
      {"", "K611=5=0=", ""},                  // no password: the field is the article
      {"-", "KK612=99=5=300=", "99"},         // typed by the caller before the password was read
      {"-", "K916=47816=9=29=", ""},
      {"1234=", "K611", ""},
      {"-", "K511=-17=2000=", "-17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    const ekvo::trace::Span span = ekvo::trace::PasswordSpan(text, c.known);
    EXPECT_EQ(text.substr(span.from, span.to - span.from), c.secret);
  }
}

}  // namespace
