// The simulator's line, seen from a plain terminal handle on the port.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/serial.h"
#include "sim/registers.h"
#include "sim/sim.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::Bytes;
using ekvosim::ScriptedRegister;
using ekvosim::Simulator;

using ekvotest::eventually;

// A handle on the port as any program would open it, without touching the
// line settings.
class PortFd {
 public:
  explicit PortFd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~PortFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      ASSERT_TRUE(n > 0 || errno == EAGAIN) << std::strerror(errno);
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  // Reads exactly count bytes, or fewer when the line stays silent for 10 s.
  Bytes read(size_t count) {
    Bytes out;
    while (out.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      uint8_t buf[512];
      const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0 && errno != EAGAIN) break;
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int fd_;
};

Bytes allByteValues() {
  Bytes b;
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

class SimTest : public ekvotest::LinkTest {};

TEST_F(SimTest, LinksThePortAndRemovesTheLinkWhenStopped) {
  // A link left behind by an earlier run is replaced.
  const std::string port = dir() + "com5";
  ASSERT_EQ(::symlink("/nonexistent/pts", port.c_str()), 0);

  auto sim = startSimulator(5, std::make_shared<ekvosim::QuietRegister>());
  EXPECT_EQ(sim->portPath(), port);
  EXPECT_EQ(std::filesystem::read_symlink(port).string(), sim->slavePath());
  EXPECT_TRUE(std::filesystem::exists(sim->slavePath()));

  sim->stop();
  EXPECT_FALSE(std::filesystem::is_symlink(port));
  sim->stop();  // a second stop does nothing
}

TEST_F(SimTest, FailsWhenThePortsFolderIsMissing) {
  EXPECT_THROW(Simulator(dir() + "missing", 1, nullptr), std::runtime_error);
}

TEST_F(SimTest, LineIsEightBitCleanBothWaysAndRecorded) {
  auto reg = std::make_shared<ScriptedRegister>();
  auto sim = startSimulator(1, reg);
  PortFd port(sim->portPath());
  ASSERT_TRUE(port.ok());

  // CR, LF, XON/XOFF, DEL and the top half pass untouched, nothing echoes.
  const Bytes all = allByteValues();
  port.write(all);
  ASSERT_TRUE(eventually([&] { return sim->fromLink().size() >= all.size(); }));
  EXPECT_EQ(sim->fromLink(), all);

  reg->push(all);
  EXPECT_EQ(port.read(all.size()), all);
  EXPECT_EQ(sim->toLink(), all);

  const auto transcript = sim->transcript();
  ASSERT_EQ(transcript.size(), 2 * all.size());
  for (size_t i = 0; i < transcript.size(); ++i) {
    EXPECT_EQ(transcript[i].fromLink, i < all.size());
    if (i > 0) {
      EXPECT_LE(transcript[i - 1].ms, transcript[i].ms);
    }
  }

  sim->clearTranscript();
  EXPECT_TRUE(sim->transcript().empty());
}

TEST_F(SimTest, LineStaysUpWhileThePortIsClosedAndReopened) {
  auto reg = std::make_shared<ScriptedRegister>();
  reg->add({{'b'}, {'B'}});
  auto sim = startSimulator(2, reg);
  {
    PortFd first(sim->portPath());
    ASSERT_TRUE(first.ok());
    first.write({'a'});
    ASSERT_TRUE(eventually([&] { return sim->fromLink().size() == 1; }));
  }
  PortFd second(sim->portPath());
  ASSERT_TRUE(second.ok());
  second.write({'b'});
  EXPECT_EQ(second.read(1), Bytes{'B'});
  EXPECT_EQ(sim->fromLink(), (Bytes{'a', 'b'}));
}

TEST_F(SimTest, ScriptedRegisterPlaysItsSteps) {
  auto reg = std::make_shared<ScriptedRegister>();
  reg->add({{0x05}, {0x06}});
  reg->add({{'K', '1', '\r'}, {'O', 'K', '\r'}, 20});
  reg->add({{}, {'X'}});  // follows the previous reply at once
  auto sim = startSimulator(3, reg);
  PortFd port(sim->portPath());
  ASSERT_TRUE(port.ok());

  // Bytes before the awaited run are only recorded.
  port.write({'z', 'z', 0x05});
  EXPECT_EQ(port.read(1), Bytes{0x06});
  EXPECT_FALSE(reg->done());
  port.write({'K', '1', '\r'});
  EXPECT_EQ(port.read(4), (Bytes{'O', 'K', '\r', 'X'}));
  EXPECT_TRUE(reg->done());
  EXPECT_EQ(sim->fromLink(), (Bytes{'z', 'z', 0x05, 'K', '1', '\r'}));
}

// Answers "Q" once the link has been quiet for a while after a byte.
class QuietAnswerRegister : public ekvosim::Register {
 public:
  void received(uint8_t, ekvosim::Line&) override { armed_ = true; }
  void idle(uint64_t quietMs, ekvosim::Line& line) override {
    if (armed_ && quietMs >= 30) {
      armed_ = false;
      line.send('Q');
    }
  }

 private:
  bool armed_ = false;
};

TEST_F(SimTest, IdleIsCalledWhileTheLinkIsQuiet) {
  auto sim = startSimulator(4, std::make_shared<QuietAnswerRegister>());
  PortFd port(sim->portPath());
  ASSERT_TRUE(port.ok());
  port.write({'x'});
  EXPECT_EQ(port.read(1), Bytes{'Q'});
}

// Counts the serving thread's idle ticks.
class IdleCounter : public ekvosim::Register {
 public:
  void received(uint8_t, ekvosim::Line&) override {}
  void idle(uint64_t, ekvosim::Line&) override { ++ticks; }
  std::atomic<int> ticks{0};
};

// The exit status of a child process that ran body; -1 when it did not exit.
template <class F>
int InChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A real serial port forgets its exclusive mode when its holder's last
// handle closes. The simulator keeps a handle of its own, so a client killed
// while it held the port must not leave it refused to every other user (root
// ignores the mode: a root test opens as "nobody").
TEST_F(SimTest, PortOfAKilledClientIsFreeForAnotherUser) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user to open the port as";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  auto reg = std::make_shared<IdleCounter>();
  auto sim = startSimulator(5, reg);
  // The other user may reach the port's link and its terminal.
  ASSERT_EQ(::chmod(dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sim->slavePath().c_str(), 0666), 0);
  auto otherUserOpens = [&] {
    return InChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
      return ekvo::platform::SerialDevice::open(5, 9600) ? 0 : 1;
    }) == 0;
  };

  // A client opens the port as the link does and holds it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    auto port = ekvo::platform::SerialDevice::open(5, 9600);
    const char opened = port ? 'y' : 'n';
    if (::write(ready[1], &opened, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char opened = 0;
  const bool told = ::read(ready[0], &opened, 1) == 1;
  ::close(ready[0]);
  if (!told || opened != 'y') {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    FAIL() << "the client could not open the port";
  }

  // While it lives the port stays its own, however long the line idles
  // (sixty idle ticks span several of the simulator's looks at the port).
  const int ticks = reg->ticks.load();
  EXPECT_TRUE(eventually([&] { return reg->ticks.load() >= ticks + 60; }));
  EXPECT_FALSE(otherUserOpens()) << "the port was taken from a client that still holds it";

  // Killed, it cannot release the port; the other user gets it all the same.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(eventually(otherUserOpens)) << "the port stays refused after its holder was killed";
}

// Pauses for a minute on every byte.
class SlowRegister : public ekvosim::Register {
 public:
  void received(uint8_t, ekvosim::Line& line) override {
    line.pause(60000);
    line.send('S');
  }
};

TEST_F(SimTest, StopEndsAPauseAndABlockedSend) {
  {
    auto sim = startSimulator(6, std::make_shared<SlowRegister>());
    PortFd port(sim->portPath());
    port.write({'x'});
    ASSERT_TRUE(eventually([&] { return sim->fromLink().size() == 1; }));
    sim->stop();  // must not wait out the minute
    EXPECT_FALSE(std::filesystem::is_symlink(sim->portPath()));
  }
  {
    // A megabyte the link never reads fills the line; stop still returns.
    auto reg = std::make_shared<ScriptedRegister>();
    auto sim = startSimulator(7, reg);
    PortFd port(sim->portPath());
    reg->push(Bytes(1 << 20, 'y'));
    ASSERT_TRUE(eventually([&] { return !sim->toLink().empty(); }));
    sim->stop();
    EXPECT_LT(sim->toLink().size(), size_t{1} << 20);
  }
}

// A dead line carries the bytes it still had room for, loses the rest both
// ways, and works again once restored.
TEST_F(SimTest, CutLineLosesTheRestUntilRestored) {
  auto reg = std::make_shared<ScriptedRegister>();
  reg->add({{'?'}, {'a', 'b', 'c', 'd', 'e'}});
  reg->add({{'!'}, {'o', 'k'}});
  auto sim = startSimulator(8, reg);
  PortFd port(sim->portPath());
  sim->cutLine(2);
  port.write({'?'});
  EXPECT_EQ(port.read(2), (Bytes{'a', 'b'}));
  ASSERT_TRUE(eventually([&] { return sim->lostBytes() == 3; }));
  port.write({'!'});  // lost on the way: the register never hears it
  ASSERT_TRUE(eventually([&] { return sim->fromLink().size() == 2; }));
  sim->restoreLine();
  port.write({'!'});
  EXPECT_EQ(port.read(2), (Bytes{'o', 'k'}));
  EXPECT_TRUE(reg->done());
}

// Paced, a byte takes ten bit times each way and the answer comes a think
// time after the request has arrived: never sooner (the clock only bounds
// from below; how much later is the benchmarks' business).
TEST_F(SimTest, PacedLineTakesTheWireTimeAndTheThinkTime) {
  auto reg = std::make_shared<ScriptedRegister>();
  const Bytes request(10, 'q');
  const Bytes answer(40, 'a');
  reg->add({request, answer});
  auto sim = startSimulator(9, reg);
  sim->setPacing(9600, 30);
  EXPECT_EQ(sim->byteMicros(), 1042);
  PortFd port(sim->portPath());
  const auto start = std::chrono::steady_clock::now();
  port.write(request);
  EXPECT_EQ(port.read(answer.size()), answer);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::microseconds((request.size() + answer.size()) * 1042 + 30'000));
  sim->setPacing(0, 0);
  EXPECT_EQ(sim->byteMicros(), 0);
}

}  // namespace
