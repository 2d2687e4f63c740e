// The serial device on a pseudo-terminal with a simulated register at the
// other end.
#include "platform/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ekvo/ports.h"
#include "sim/registers.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::platform::IoResult;
using ekvo::platform::kNoTimeLimit;
using ekvo::platform::SerialDevice;
using ekvo::PortDevicePath;
using ekvo::platform::serialOpenCount;
using ekvosim::Bytes;
using ekvosim::ScriptedRegister;

using ekvotest::eventually;

// Puts the line behind path into a cooked, 7E2, flow-controlled state, as
// another program might leave a port.
bool spoilLine(const std::string& path) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling one; O_NONBLOCK keeps the
  // open from waiting for a carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  termios tio{};
  bool ok = ::tcgetattr(fd, &tio) == 0;
  tio.c_iflag |= IXON | IXOFF | ICRNL | ISTRIP | INPCK;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  // The character size is a field of several bits, so it is cleared before CS7 goes in; or-ing CS7
  // onto CS8 would leave CS8.
  tio.c_cflag = (tio.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
  tio.c_cflag &= ~(CLOCAL | CREAD);
  // 1200 is none of the rates the test opens with, so a speed left unchanged cannot pass for the
  // right one.
  cfsetspeed(&tio, B1200);
  ok = ok && ::tcsetattr(fd, TCSANOW, &tio) == 0;
  ::close(fd);
  return ok;
}

// The time limit applies to each byte, not to the whole read. The first result other than Ok ends
// it, and the caller gets what came so far.
Bytes readAll(SerialDevice& device, size_t count, int timeoutMs) {
  Bytes out;
  uint8_t b = 0;
  while (out.size() < count && device.readByte(b, timeoutMs) == IoResult::Ok) out.push_back(b);
  return out;
}

class SerialTest : public ekvotest::LinkTest {};

TEST_F(SerialTest, PortNumbersMapToDeviceNames) {
  const std::string d = dir();  // with its trailing "/"
  struct Case {
    const char* portsDir;  // null: variable unset
    int port;
    std::string path;
  };
  // Ports run from 1 to 18, and numbers outside give an empty path. With the variable unset the
  // device number is one lower, so port 18 is ttyS17. A folder without a trailing slash gets one.
  const Case cases[] = {
      {d.c_str(), 1, d + "com1"},
      {d.c_str(), 10, d + "com10"},
      {d.c_str(), 18, d + "com18"},
      {"/tmp/ports", 3, "/tmp/ports/com3"},
      {d.c_str(), 0, ""},
      {d.c_str(), 19, ""},
      {d.c_str(), -1, ""},
      {nullptr, 1, "/dev/ttyS0"},
      {nullptr, 18, "/dev/ttyS17"},
      {nullptr, 19, ""},
  };
  for (const Case& c : cases) {
    if (c.portsDir != nullptr) {
      setenv("EKVO_PORTS_DIR", c.portsDir, 1);
    } else {
      unsetenv("EKVO_PORTS_DIR");
    }
    EXPECT_EQ(PortDevicePath(c.port), c.path) << (c.portsDir ? c.portsDir : "(unset)") << " port " << c.port;
  }
  // The last rows leave the variable unset, so the fixture's folder is put back.
  setenv("EKVO_PORTS_DIR", d.c_str(), 1);
}

TEST_F(SerialTest, SetsRawEightNOneAtEachRate) {
  auto sim = startSimulator(2, std::make_shared<ekvosim::QuietRegister>());
  const struct {
    int rate;
    speed_t speed;
  } rates[] = {{4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.rate);
    // Spoiled again before each rate, so every open has to set all the flags itself and cannot
    // profit from the round before.
    if (!spoilLine(sim->slavePath())) GTEST_SKIP() << "the line cannot be set up by this user";
    auto device = SerialDevice::open(2, r.rate);
    ASSERT_TRUE(device);
    termios tio{};
    ASSERT_TRUE(sim->lineSettings(tio));
    EXPECT_EQ(cfgetospeed(&tio), r.speed);
    EXPECT_EQ(cfgetispeed(&tio), r.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_TRUE(device->close());
  }
}

TEST_F(SerialTest, RefusesWithoutOpeningAnything) {
  // Ports 0 and 19 get a simulator too, so their refusal comes from the number and not from an
  // absent device. Likewise port 2 exists, which leaves the rate as the only reason in its rows.
  auto sim0 = startSimulator(0, std::make_shared<ekvosim::QuietRegister>());
  auto sim2 = startSimulator(2, std::make_shared<ekvosim::QuietRegister>());
  auto sim19 = startSimulator(19, std::make_shared<ekvosim::QuietRegister>());
  const struct {
    int port;
    int rate;
  } cases[] = {{0, 9600}, {19, 9600}, {-2, 9600}, {2, 14400}, {2, 0}, {2, 2400}, {2, 230400}, {2, -9600}};
  // An unchanged count shows that the arguments are checked before a device is opened.
  const uint64_t opens = serialOpenCount();
  for (const auto& c : cases) EXPECT_FALSE(SerialDevice::open(c.port, c.rate)) << c.port << " " << c.rate;
  EXPECT_EQ(serialOpenCount(), opens);
}

TEST_F(SerialTest, MissingDeviceFails) {
  EXPECT_FALSE(SerialDevice::open(4, 9600));
  // A dangling link: the name com5 exists, its target does not.
  ASSERT_EQ(::symlink((dir() + "nothing").c_str(), (dir() + "com5").c_str()), 0);
  EXPECT_FALSE(SerialDevice::open(5, 9600));
  // A file that is not a terminal is no port either.
  { std::ofstream(dir() + "com6") << "x"; }
  EXPECT_FALSE(SerialDevice::open(6, 9600));
}

TEST_F(SerialTest, OnlyOneHolderAtATime) {
  auto sim = startSimulator(3, std::make_shared<ekvosim::QuietRegister>());
  const uint64_t opens = serialOpenCount();
  auto first = SerialDevice::open(3, 9600);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->port(), 3);
  EXPECT_FALSE(SerialDevice::open(3, 9600));
  // Only the successful open was counted, not the one turned away.
  EXPECT_EQ(serialOpenCount(), opens + 1);

  // Closing releases the port for the next holder.
  EXPECT_TRUE(first->close());
  first.reset();
  auto second = SerialDevice::open(3, 19200);
  EXPECT_TRUE(second);
  second.reset();  // the destructor releases it too
  // The temporary device dies at the end of this statement, so the port is free again for the lock
  // below.
  EXPECT_TRUE(SerialDevice::open(3, 9600));

  // Another program that holds the lock keeps the link out.
  const int other = ::open(sim->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  // flock locks belong to the open file, not to the process, so a second open in this same process
  // conflicts just as another program's would.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(SerialDevice::open(3, 9600));
  ::close(other);
}

TEST_F(SerialTest, OpenDiscardsWhatArrivedBefore) {
  auto reg = std::make_shared<ScriptedRegister>();
  auto sim = startSimulator(1, reg);
  reg->push({'o', 'l', 'd'});
  // Waits until the old bytes have been sent; bytes arriving after the open would not be discarded
  // and the test would fail.
  ASSERT_TRUE(eventually([&] { return sim->toLink().size() == 3; }));

  auto device = SerialDevice::open(1, 9600);
  ASSERT_TRUE(device);
  uint8_t b = 0;
  EXPECT_EQ(device->readByte(b, 100), IoResult::TimedOut);
  reg->push({'n'});
  EXPECT_EQ(device->readByte(b, kNoTimeLimit), IoResult::Ok);
  EXPECT_EQ(b, 'n');
}

TEST_F(SerialTest, TransfersAllByteValuesBothWays) {
  auto reg = std::make_shared<ScriptedRegister>();
  auto sim = startSimulator(1, reg);
  auto device = SerialDevice::open(1, 115200);
  ASSERT_TRUE(device);

  Bytes all;
  // The full range includes XON, XOFF, CR and the interrupt character, which a line left with flow
  // control or in cooked mode would swallow or change.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  size_t written = 0;
  EXPECT_EQ(device->write(all.data(), all.size(), 5000, written), IoResult::Ok);
  EXPECT_EQ(written, all.size());
  EXPECT_TRUE(device->drain());
  // The simulator receives in its own time, so the test polls. Waiting for at least the full size
  // lets surplus bytes show up in the comparison.
  ASSERT_TRUE(eventually([&] { return sim->fromLink().size() >= all.size(); }));
  EXPECT_EQ(sim->fromLink(), all);

  reg->push(all);
  EXPECT_EQ(readAll(*device, all.size(), 5000), all);

  // An empty write succeeds even with no time allowed, and it sets written back from 256 to 0.
  EXPECT_EQ(device->write(all.data(), 0, 0, written), IoResult::Ok);
  EXPECT_EQ(written, 0u);
}

TEST_F(SerialTest, WriteGivesUpAtItsDeadlineWhenTheLineIsFull) {
  auto sim = startSimulator(1, std::make_shared<ekvosim::QuietRegister>());
  auto device = SerialDevice::open(1, 9600);
  ASSERT_TRUE(device);
  // 1 MiB is far more than a pseudo-terminal buffers, so the write cannot finish while nobody
  // reads.
  const Bytes big(1 << 20, 'w');
  size_t written = 0;
  {
    // The register's side stops reading while the lock is held.
    auto hold = sim->lock();
    EXPECT_EQ(device->write(big.data(), big.size(), 100, written), IoResult::Failed);
  }
  // A write that gives up still reports how much it handed over, here some but not all.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}

TEST_F(SerialTest, ReadFailsWhenTheLineIsGone) {
  auto sim = startSimulator(1, std::make_shared<ekvosim::QuietRegister>());
  auto device = SerialDevice::open(1, 9600);
  ASSERT_TRUE(device);
  sim->stop();
  uint8_t b = 0;
  // A vanished terminal is a failure, whereas a lost network connection reads as a time-out.
  EXPECT_EQ(device->readByte(b, 5000), IoResult::Failed);
}

}  // namespace
