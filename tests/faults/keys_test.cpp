// Faults on the line of the keyboard-command registers, through EcrCommand,
// RepState and the real serial path: the line goes dead in the middle of an
// answer, the register stops answering between the wake-up and the
// command, and the serial device refuses an open, a write or a read. Each
// faulted call keeps its designed time-outs, reports its code, and the call
// after it works again.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "link/link.h"
#include "link/routines/key_reads.h"
#include "platform/host.h"
#include "sim/key_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::platform::SerialOp;
using ekvosim::Bytes;
using ekvosim::KeyRegister;
using ekvotest::SerialFaults;
using ekvotest::Stopwatch;

const char* const kTypeLine = "ТИП ОШИБКИ  - ненулевой байт результата операции:";
const std::string kClosing(37, '_');

// The longest a wake-up can take on a silent line: six reads of 950 ms.
constexpr int64_t kSilentWakeMs = ekvo::kWakeReads * ekvo::kWakeByteTimeoutMs;

class KeyFaults : public ekvotest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    reg_ = std::make_shared<KeyRegister>(ekvosim::keyProfile("800.01", "81-03"));
    // The register's command "77" can be made to lose its line: after
    // cutAfter_ bytes of its answer (0: before it answers at all).
    reg_->addHandler([this](const std::string& command) -> std::optional<Bytes> {
      if (command != "77" || cutAfter_ < 0) return std::nullopt;
      sim_->cutLine(static_cast<size_t>(cutAfter_.exchange(-1)));
      return ekvosim::keyText("77 PRINTED");
    });
    sim_ = startSimulator(1, reg_);
    ASSERT_EQ(openSes(1, 9600, u"800.01", u"8103"), 1) << lastErr();
  }

  uint8_t ecrCommand(const char16_t* command) { return EcrCommand(ekvotest::Bstr(command).get()); }

  void expectCommandFailure(uint8_t result, const std::string& command) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lastErr(), "14");
    EXPECT_EQ(lastErrorLines(),
              (std::vector<std::string>{"Ошибки при \"Выполнении клавиатурной команды ЭККА\":", " ",
                                        "EcrCmnd7x8x (" + command + ")", " ", kTypeLine,
                                        "14 - Ошибки при выполнении клавиатурной команды ЭККА", kClosing}));
  }

  int commandsNamed(const std::string& command) const {
    const std::vector<std::string> all = reg_->commands();
    return static_cast<int>(std::count(all.begin(), all.end(), command));
  }

  void expectRecovered() {
    EXPECT_EQ(ecrCommand(u"5"), 1) << lastErr();
    EXPECT_EQ(lastErr(), "0");
  }

  std::atomic<int> cutAfter_{-1};
  std::shared_ptr<KeyRegister> reg_;
  std::unique_ptr<ekvosim::Simulator> sim_;
};

// The cable is pulled after the first bytes of the answer, and the
// register goes quiet right after the wake-up, before it answers the
// command: either way the answer's next byte is awaited 15500 ms, no
// longer, once the register was awake.
TEST_F(KeyFaults, LineDeadInTheMiddleOfAnAnswer) {
  cutAfter_ = 3;
  const Stopwatch watch;
  const uint8_t result = ecrCommand(u"77");
  EXPECT_WAITED_AT_LEAST(watch, ekvo::kKeyAnswerByteTimeoutMs);
  expectCommandFailure(result, "77");
  EXPECT_EQ(commandsNamed("77"), 1) << "a keyboard command is not repeated";
  EXPECT_GT(sim_->lostBytes(), 0u);
  sim_->restoreLine();
  expectRecovered();
}

TEST_F(KeyFaults, RegisterStopsAnsweringBetweenTheWakeUpAndTheCommand) {
  cutAfter_ = 0;
  const Stopwatch watch;
  const uint8_t result = ecrCommand(u"77");
  EXPECT_WAITED_AT_LEAST(watch, ekvo::kKeyAnswerByteTimeoutMs);
  expectCommandFailure(result, "77");
  // The command reached the register, once; nothing came back.
  EXPECT_EQ(reg_->commands().back(), "77");
  EXPECT_EQ(commandsNamed("77"), 1) << "a keyboard command is not repeated";
  sim_->restoreLine();
  expectRecovered();
}

// A read that tries three times: the first try loses its answer, the two
// others find a dead line at the wake-up. Three tries and no more: each
// try after the first reopens the idle port (the first may, when the
// session's last exchange lies 900 ms back), and only the first reaches
// the register.
TEST_F(KeyFaults, DeadLineUnderTheRetriesOfAQuery) {
  auto cutOnce = std::make_shared<std::atomic<bool>>(true);
  reg_->addHandler([this, cutOnce](const std::string& command) -> std::optional<Bytes> {
    if (command.rfind("K923=", 0) == 0 && cutOnce->exchange(false)) sim_->cutLine(4);
    return std::nullopt;
  });
  uint8_t r501 = 9, r502 = 9, r503 = 9;
  const uint64_t opens = ekvo::platform::serialOpenCount();
  const int queries = commandsNamed("K923=47816=");
  const Stopwatch watch;
  EXPECT_EQ(RepState(&r501, &r502, &r503), 0);
  // The block cut after 4 bytes fails once its bytes stop for longer than
  // an idle CR's pause (not the 15.5 s of a first byte); the two retries
  // then find no register awake.
  EXPECT_WAITED_AT_LEAST(watch, ekvo::kKeyBlockByteGapMs + 2 * kSilentWakeMs);
  EXPECT_GE(ekvo::platform::serialOpenCount() - opens, 1u);
  EXPECT_LE(ekvo::platform::serialOpenCount() - opens, 3u);
  EXPECT_EQ(commandsNamed("K923=47816="), queries + 1);
  EXPECT_EQ(lastErr(), "5");
  EXPECT_EQ(r501 + r502 + r503, 27) << "the caller's flags stay as they were";
  EXPECT_EQ(lastErrorLines(),
            (std::vector<std::string>{
                "Ошибки при выполнении функции RepState7x8x - \"Чтение индикаторов состояния отчетов\"", " ",
                kTypeLine, "5  - Ошибки чтения индикаторов состояния выдачи отчетов", kClosing}));
  sim_->restoreLine();
  EXPECT_EQ(RepState(&r501, &r502, &r503), 1) << lastErr();
}

// Refused transfers end the command at once with code 14: from the
// refusal on, the command uses the device no more (or only to be refused
// again), so it waits for nothing.
TEST_F(KeyFaults, RefusedTransfers) {
  struct Case {
    const char* what;
    SerialOp op;
    int nth;
    bool persist;
  };
  // The idle port is reopened before every command (the session's
  // exchanges lie more than 900 ms back), and the wake-up answers three of
  // the register's lone CRs before the command line is written.
  const Case cases[] = {
      {"the idle port will not reopen", SerialOp::Open, 1, true},
      {"the command line cannot be written", SerialOp::Write, 4, false},
      {"no byte can be read", SerialOp::Read, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ekvo::platform::sleepMs(static_cast<int>(ekvo::kKeyIdleReopenMs) + 50);
    {
      SerialFaults faults;
      if (c.persist) {
        faults.failFrom(c.op, c.nth);
      } else {
        faults.failNth(c.op, c.nth);
      }
      const uint8_t result = ecrCommand(u"5");
      expectCommandFailure(result, "5");
      EXPECT_GE(faults.seen(c.op), c.nth);
      EXPECT_TRUE(faults.refused());
      EXPECT_EQ(faults.passedAfterRefusal(), 0);
    }
    expectRecovered();
  }
}

}  // namespace
