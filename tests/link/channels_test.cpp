// The three channels over a pseudo-terminal with a simulated register, and
// the answer-line assembly on its own.
#include "link/transport/channels.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ekvo/models.h"
#include "link/families/family.h"
#include "link/link.h"
#include "link/transport/answer_line.h"
#include "sim/registers.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::Channel;
using ekvo::IoResult;
using ekvo::platform::serialOpenCount;
using ekvosim::Bytes;
using ekvosim::ScriptedRegister;

constexpr Channel kAllChannels[] = {Channel::A, Channel::B, Channel::C};

const char* name(Channel c) { return c == Channel::A ? "A" : c == Channel::B ? "B" : "C"; }

using ekvotest::eventually;

// strlen ends the text at its first zero byte, so frames that contain 0x00 are written as byte
// lists instead.
Bytes bytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

speed_t lineSpeed(const ekvosim::Simulator& sim) {
  termios tio{};
  // B0 stands for settings that could not be read; it equals none of the rates the tests expect,
  // so such a failure shows in the comparison.
  return sim.lineSettings(tio) ? cfgetospeed(&tio) : B0;
}

// The tests share the one state behind ekvo::link(), and the calls under test reach it through
// PortOf. A test must hold the returned simulator for as long as it uses the port, because the
// device belongs to that object.
class ChannelTest : public ekvotest::LinkTest {
 protected:
  ekvo::ChannelState& channel() { return ekvo::link().channel; }

  // A register on port that replies as the test pushes.
  std::unique_ptr<ekvosim::Simulator> startScripted(int port) {
    // The register is shared with the simulator, so the test can go on pushing replies after the
    // start. A second call replaces reg_, and later pushes then go to the newer register.
    reg_ = std::make_shared<ScriptedRegister>();
    return startSimulator(port, reg_);
  }
  // Leaves reg_ alone, so a test can run a quiet port beside a scripted one and still push to the
  // latter.
  std::unique_ptr<ekvosim::Simulator> startQuiet(int port) {
    return startSimulator(port, std::make_shared<ekvosim::QuietRegister>());
  }

  std::shared_ptr<ScriptedRegister> reg_;
};

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(ChannelTest, RefusesBadPortsAndRatesWithoutOpeningAnything) {
  // Devices exist under every name, so only the checks can refuse.
  auto sim0 = startQuiet(0);
  auto sim2 = startQuiet(2);
  // 0 and 19 lie just outside the valid ports 1 to 18; port 2 is valid and serves the rows where
  // the rate is at fault.
  auto sim19 = startQuiet(19);
  const struct {
    Channel channel;
    int32_t port;
    int32_t rate;
  } cases[] = {
      {Channel::A, 0, 9600},     {Channel::B, 0, 9600},      {Channel::C, 0, 9600},
      {Channel::A, 19, 9600},    {Channel::B, 19, 9600},     {Channel::C, 19, 9600},
      {Channel::B, 2, 57600},    {Channel::C, 2, 57600},     {Channel::B, 2, 115200},
      {Channel::C, 2, 115200},   {Channel::A, 2, 14400},     {Channel::A, 2, 0},
  };
  // The open counter separates a refusal made by the checks from an open that was tried and
  // failed: it must not move during the loop.
  const uint64_t opens = serialOpenCount();
  for (const auto& c : cases) {
    EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), c.channel, c.port, c.rate), 0) << name(c.channel) << " " << c.port << " " << c.rate;
    EXPECT_EQ(channel().OpenPort, 0);
  }
  EXPECT_EQ(serialOpenCount(), opens);
  EXPECT_FALSE(channel().PortHandle);
}

TEST_F(ChannelTest, RatesOfEachChannel) {
  const int32_t rates[] = {4800, 9600, 19200, 38400, 57600, 115200, 14400, 0};
  for (int32_t rate : rates) {
    // The range alone would let 14400 through, so it is taken out by name. 19200 is then slow and
    // allowed on all three channels, 57600 is fast and allowed on A alone, and 14400 and 0 are
    // neither.
    const bool slow = rate >= 4800 && rate <= 38400 && rate != 14400;
    const bool fast = rate == 57600 || rate == 115200;
    EXPECT_EQ(ekvo::ChannelRateAllowed(Channel::A, rate), slow || fast) << rate;
    EXPECT_EQ(ekvo::ChannelRateAllowed(Channel::B, rate), slow) << rate;
    EXPECT_EQ(ekvo::ChannelRateAllowed(Channel::C, rate), slow) << rate;
  }
}

TEST_F(ChannelTest, EveryModelsRatesAreItsChannels) {
  const int32_t rates[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 230400};
  // Ties two sources together: a model row must accept exactly the rates of the channel its family
  // uses. Changing a row's rates or a family's channel alone fails here, with the model code and
  // rate in the message.
  for (const ekvo::ModelRow& row : ekvo::kModels)
    for (int32_t rate : rates)
      EXPECT_EQ(row.acceptsRate(rate), ekvo::ChannelRateAllowed(ekvo::FamilyOf(row).channel, rate))
          << row.code << " " << rate;
}

TEST_F(ChannelTest, ChannelAOpensAt115200) {
  auto sim = startQuiet(2);
  EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::A, 2, 115200), 2);
  // The speed is read at the simulator's end of the line, so it shows what was really set on the
  // device and not what the link remembers.
  EXPECT_EQ(lineSpeed(*sim), speed_t{B115200});
}

TEST_F(ChannelTest, EveryPortOpensThroughEveryChannel) {
  for (int32_t port = 1; port <= 18; ++port) {
    // One simulator serves all three channels in turn, so each close has to release the device or
    // the next open fails.
    auto sim = startScripted(port);
    for (Channel c : kAllChannels) {
      SCOPED_TRACE(std::string(name(c)) + " port " + std::to_string(port));
      ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), c, port, 9600), port);
      EXPECT_EQ(channel().OpenPort, port);
      // It is that port's line.
      const uint8_t b = static_cast<uint8_t>(port);
      int32_t n = 1;
      // The port number itself is the byte sent, so a line connected to the wrong port would show
      // a different value.
      EXPECT_EQ(ekvo::WriteBytes(ekvo::PortOf(ekvo::link()), n, &b, 1000), IoResult::Ok);
      // The simulator receives in its own time, so the transcript is polled instead of compared
      // once.
      EXPECT_TRUE(eventually([&] { return sim->fromLink() == Bytes{b}; }));
      // Without this the next channel's comparison would see the byte twice.
      sim->clearTranscript();
      EXPECT_TRUE(ekvo::CloseChannel(ekvo::PortOf(ekvo::link()), c));
      EXPECT_EQ(channel().OpenPort, 0);
      EXPECT_FALSE(channel().PortHandle);
    }
  }
}

TEST_F(ChannelTest, OpenPortIsTakenAsItIsByBAndCButNotByA) {
  auto sim = startQuiet(2);
  for (Channel opener : {Channel::B, Channel::C}) {
    SCOPED_TRACE(name(opener));
    ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), opener, 2, 9600), 2);
    // Both the open count and the device pointer are kept: a reopened device could land at the
    // same address, and the counter would still show it.
    const uint64_t opens = serialOpenCount();
    const ekvo::platform::SerialDevice* device = channel().PortHandle.get();
    // No reopen, and the rate stays the one the port was opened with.
    EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::B, 2, 19200), 2);
    EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::C, 2, 38400), 2);
    EXPECT_EQ(serialOpenCount(), opens);
    EXPECT_EQ(channel().PortHandle.get(), device);
    EXPECT_EQ(lineSpeed(*sim), speed_t{B9600});
    // A has no such shortcut.
    EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::A, 2, 9600), 0);
    // A's refusal must leave the port that is already open as it was.
    EXPECT_EQ(channel().OpenPort, 2);
    EXPECT_TRUE(ekvo::CloseChannel(ekvo::PortOf(ekvo::link()), opener));
  }
}

TEST_F(ChannelTest, AnotherPortIsRefusedWhileOneIsOpen) {
  auto sim2 = startScripted(2);
  // Port 3 has a working device, so the refusals below can come only from port 2 being open.
  auto sim3 = startQuiet(3);
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::C, 2, 9600), 2);
  const uint64_t opens = serialOpenCount();
  for (Channel c : kAllChannels) EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), c, 3, 9600), 0) << name(c);
  // The refusal comes before the second device is touched.
  EXPECT_EQ(serialOpenCount(), opens);
  EXPECT_EQ(channel().OpenPort, 2);
  // Port 2 still works.
  reg_->push({'x'});
  uint8_t b = 0;
  int32_t n = 1;
  EXPECT_EQ(ekvo::ReadBytes(ekvo::PortOf(ekvo::link()), n, &b, 5000), IoResult::Ok);
  EXPECT_EQ(b, 'x');
}

TEST_F(ChannelTest, DeviceThatCannotBeOpenedFails) {
  // No device at all, and a device another holder has.
  EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::B, 4, 9600), 0);
  auto sim = startQuiet(5);
  // Opened directly and not through a channel, so the link's own state says that no port is open.
  // The refusals below then come from the device being held.
  auto holder = ekvo::platform::SerialDevice::open(5, 9600);
  ASSERT_TRUE(holder);
  for (Channel c : kAllChannels) EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), c, 5, 9600), 0) << name(c);
  EXPECT_EQ(channel().OpenPort, 0);
  EXPECT_FALSE(channel().PortHandle);
}

TEST_F(ChannelTest, CloseChannelClosesTheOnePortAndBClearsTheCaches) {
  auto sim = startQuiet(2);
  // Runs all six pairs of closer and port state. Closing with no port open also succeeds, and B
  // clears the caches in that case too.
  for (bool portOpen : {false, true}) {
    for (Channel closer : kAllChannels) {
      SCOPED_TRACE(std::string(name(closer)) + (portOpen ? " open" : " none open"));
      // Whichever channel opened the port, any of them closes it.
      if (portOpen) {
        ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::A, 2, 9600), 2);
      }
      // Both flags are raised again in each round, otherwise B's clearing would hide what the
      // closers after it do.
      ekvo::link().goods = {true, true};
      EXPECT_TRUE(ekvo::CloseChannel(ekvo::PortOf(ekvo::link()), closer));
      EXPECT_EQ(channel().OpenPort, 0);
      EXPECT_FALSE(channel().PortHandle);
      // Only B drops the cached configuration and departments; closing through A or C keeps them.
      const bool cleared = closer == Channel::B;
      EXPECT_EQ(ekvo::link().goods.ConfigCached, !cleared);
      EXPECT_EQ(ekvo::link().goods.DeptCached, !cleared);
    }
  }
  // Closing gave the port up: it opens again.
  EXPECT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::A, 2, 9600), 2);
}

// ---------------------------------------------------------------------------
// Byte transfers (channels A and C)

TEST_F(ChannelTest, ReadBytesTimesOutAndTheLateByteComesNext) {
  auto sim = startScripted(1);
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::C, 1, 9600), 1);
  uint8_t buffer[4] = {};
  // n goes in as the number of bytes wanted and comes back as the number received, on a time-out
  // as well. It must therefore be set again before each call: the first read here leaves it at 0.
  int32_t n = 1;
  EXPECT_EQ(ekvo::ReadBytes(ekvo::PortOf(ekvo::link()), n, buffer, 50), IoResult::TimedOut);
  EXPECT_EQ(n, 0);

  reg_->push({0x06});
  n = 1;
  EXPECT_EQ(ekvo::ReadBytes(ekvo::PortOf(ekvo::link()), n, buffer, 5000), IoResult::Ok);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(buffer[0], 0x06);

  // A time-out after some bytes keeps them.
  reg_->push({'a', 'b'});
  // Three bytes are wanted and two arrive, so the call times out with n at 2 and both bytes in the
  // buffer.
  n = 3;
  EXPECT_EQ(ekvo::ReadBytes(ekvo::PortOf(ekvo::link()), n, buffer, 500), IoResult::TimedOut);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[1], 'b');
}

TEST_F(ChannelTest, WriteBytesSendsTheFrame) {
  auto sim = startScripted(1);
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::A, 1, 9600), 1);
  // Holds 0x0D, 0x00 and 0xFF on purpose: a line in text mode could translate the carriage return,
  // and string handling would stop at the zero. All eight bytes have to arrive unchanged.
  const Bytes frame = {0x10, 0x02, 0x01, 0x0D, 0x00, 0xFF, 0x10, 0x03};
  int32_t n = static_cast<int32_t>(frame.size());
  EXPECT_EQ(ekvo::WriteBytes(ekvo::PortOf(ekvo::link()), n, frame.data(), 1000), IoResult::Ok);
  EXPECT_EQ(n, static_cast<int32_t>(frame.size()));
  EXPECT_TRUE(eventually([&] { return sim->fromLink() == frame; }));

  // Writing nothing is a success, not an error.
  n = 0;
  EXPECT_EQ(ekvo::WriteBytes(ekvo::PortOf(ekvo::link()), n, frame.data(), 1000), IoResult::Ok);
  EXPECT_EQ(n, 0);

  // More than the 200-byte write buffer is refused, nothing is sent.
  const Bytes big(ekvo::kWriteBufferSize + 1, 'x');
  n = static_cast<int32_t>(big.size());
  EXPECT_EQ(ekvo::WriteBytes(ekvo::PortOf(ekvo::link()), n, big.data(), 1000), IoResult::Failed);
  EXPECT_EQ(n, 0);
  // Exactly 200 bytes is the largest write that is accepted; the 201 above were refused as a whole
  // and not cut to fit.
  const Bytes full(ekvo::kWriteBufferSize, 'y');
  n = static_cast<int32_t>(full.size());
  EXPECT_EQ(ekvo::WriteBytes(ekvo::PortOf(ekvo::link()), n, full.data(), 1000), IoResult::Ok);
  EXPECT_EQ(n, ekvo::kWriteBufferSize);
  // The total is 8 + 200 = 208 bytes, which also proves that the empty and the refused write put
  // nothing on the line.
  EXPECT_TRUE(eventually([&] { return sim->fromLink().size() == frame.size() + full.size(); }));
}

TEST_F(ChannelTest, TransfersFailWithNoPortOpen) {
  uint8_t buffer[8] = {'K', '\r'};
  // Each transfer sets its count to 0 on failure, so a caller cannot mistake the number it asked
  // for for the number moved. That is why n is set anew before every call.
  int32_t n = 1;
  EXPECT_EQ(ekvo::ReadBytes(ekvo::PortOf(ekvo::link()), n, buffer, 10), IoResult::Failed);
  EXPECT_EQ(n, 0);
  n = 1;
  EXPECT_EQ(ekvo::WriteBytes(ekvo::PortOf(ekvo::link()), n, buffer, 10), IoResult::Failed);
  EXPECT_EQ(n, 0);
  n = 8;
  EXPECT_EQ(ekvo::ReadAnswerLine(ekvo::PortOf(ekvo::link()), n, buffer, 10), IoResult::Failed);
  EXPECT_EQ(n, 0);
  n = 2;
  EXPECT_EQ(ekvo::WriteKeyText(ekvo::PortOf(ekvo::link()), n, buffer, 10), IoResult::Failed);
  EXPECT_EQ(n, 0);
}

// ---------------------------------------------------------------------------
// Answer lines and key texts (channel B)

TEST_F(ChannelTest, ReadAnswerLineFromTheWire) {
  auto sim = startScripted(1);
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::B, 1, 9600), 1);
  // The rows run in order on one open port and depend on each other: the row with capacity 4 is
  // ended by the count, and the row after it receives what was sent next. Reordering them changes
  // what is left on the line.
  const struct {
    const char* what;
    Bytes sent;
    int32_t capacity;
    IoResult result;
    Bytes answer;
  } cases[] = {
      {"noise before the CR is dropped", {0x02, 'a', 'b', 'c', '\r'}, 64, IoResult::Ok, {'\r'}},
      {"block with an inner CR", {'|', 5, 0, 'a', '\r', 'c', 'd', 'e', '\r'}, 64, IoResult::Ok,
       {'|', 5, 0, 'a', '\r', 'c', 'd', 'e', '\r'}},
      {"the count limit ends the answer", {'a', 'b', 'c', 'd'}, 4, IoResult::Ok, {'a', 'b', 'c', 'd'}},
      {"the rest comes with the next read", {'e', 'f', '\r'}, 64, IoResult::Ok, {'e', 'f', '\r'}},
      {"silence after part of a line", {'E', '1'}, 64, IoResult::TimedOut, {'E', '1'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reg_->push(c.sent);
    uint8_t buffer[64] = {};
    int32_t n = c.capacity;
    // Only the time-out row waits out its limit, so it gets a short one. The others end on a CR or
    // on the count, and their long limit merely allows for a slow machine.
    EXPECT_EQ(ekvo::ReadAnswerLine(ekvo::PortOf(ekvo::link()), n, buffer, c.result == IoResult::TimedOut ? 200 : 5000), c.result);
    // n is the number of bytes stored, so the part of a line received before a time-out is
    // compared too.
    EXPECT_EQ(Bytes(buffer, buffer + n), c.answer);
  }
  // The limit case left "ef\r" unread until its own case; nothing is left.
  uint8_t b = 0;
  int32_t n = 1;
  EXPECT_EQ(ekvo::ReadBytes(ekvo::PortOf(ekvo::link()), n, &b, 50), IoResult::TimedOut);
}

TEST_F(ChannelTest, WriteKeyTextEndsTheTextWithCR) {
  auto sim = startScripted(1);
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), Channel::B, 1, 9600), 1);
  // A CR is added when the text lacks one, and the count returned includes it. The result is Ok
  // only if that count equals the one passed in: "K" goes in as 1, comes back as 2 and is reported
  // as Failed although both bytes were sent.
  const struct {
    Bytes text;
    IoResult result;
    int32_t count;
    Bytes sent;
  } cases[] = {
      {bytes("K\r"), IoResult::Ok, 2, bytes("K\r")},
      // Everything went out, yet the added CR makes the count differ.
      {bytes("K"), IoResult::Failed, 2, bytes("K\r")},
      {bytes("K925=47816=5=5=\r"), IoResult::Ok, 16, bytes("K925=47816=5=5=\r")},
      {Bytes(ekvo::kWriteBufferSize, 'x'), IoResult::Failed, ekvo::kWriteBufferSize + 1, {}},
  };
  for (const auto& c : cases) {
    // Each row compares the whole transcript, so the bytes of the row before must go first.
    sim->clearTranscript();
    int32_t n = static_cast<int32_t>(c.text.size());
    EXPECT_EQ(ekvo::WriteKeyText(ekvo::PortOf(ekvo::link()), n, c.text.data(), -1), c.result);
    EXPECT_EQ(n, c.count);
    Bytes expected = c.sent;
    // An empty sent stands for the text plus a CR. The row of 200 bytes uses it: 201 bytes are
    // expected on the line, so the added CR may exceed the limit that holds for the text itself.
    if (expected.empty()) {
      expected = c.text;
      expected.push_back('\r');
    }
    EXPECT_TRUE(eventually([&] { return sim->fromLink() == expected; }));
  }
  // One byte more than the limit is refused before the CR matters, and the count comes back as 0
  // instead of 202.
  Bytes tooLong(ekvo::kWriteBufferSize + 1, 'x');
  int32_t n = static_cast<int32_t>(tooLong.size());
  EXPECT_EQ(ekvo::WriteKeyText(ekvo::PortOf(ekvo::link()), n, tooLong.data(), -1), IoResult::Failed);
  EXPECT_EQ(n, 0);
}

// ---------------------------------------------------------------------------
// The answer-line reader, byte by byte

TEST(AnswerLineReader, Table) {
  // A block starts with | or RS and a two-byte length L, low byte first; a CR ends it only from
  // byte L + 4 on. With L = 5 the CR inside the data is kept and the ninth byte ends the block (3
  // + 5 + 1). The length is signed: 0xFE 0xFF is -2, so the first CR after the header ends the
  // block. A length of 256 would need 260 bytes, so four are not enough.
  const struct {
    const char* what;
    Bytes input;
    // The limit counts stored bytes, not received ones: with capacity 1 the input STX, x, CR uses
    // up three bytes, and the two dropped ones do not count.
    int32_t capacity;
    Bytes stored;
    size_t consumed;  // bytes fed when it said Done; 0: still needs more
  } cases[] = {
      {"text up to CR", {'O', 'K', '\r', 'x'}, 64, {'O', 'K', '\r'}, 3},
      {"a lone CR", {'\r'}, 64, {'\r'}, 1},
      {"STX then text: the CR alone", {0x02, 'a', 'b', 'c', '\r'}, 64, {'\r'}, 5},
      {"ETX, EOT and BS start a skip too", {0x03, 'a', '\r'}, 64, {'\r'}, 3},
      {"EOT skip", {0x04, '\r'}, 64, {'\r'}, 2},
      {"BS skip", {0x08, 'z', 'z', '\r'}, 64, {'\r'}, 4},
      {"skip bytes inside a skip are dropped", {0x02, 0x08, 0x03, '\r'}, 64, {'\r'}, 4},
      {"a skip byte after the start is data", {'a', 0x02, '\r'}, 64, {'a', 0x02, '\r'}, 3},
      {"skip ended by RS starts a block", {0x02, 'n', 0x1E, 1, 0, 'd', '\r'}, 64, {0x1E, 1, 0, 'd', '\r'}, 7},
      {"block with an inner CR", {'|', 5, 0, 'a', '\r', 'c', 'd', 'e', '\r'}, 64,
       {'|', 5, 0, 'a', '\r', 'c', 'd', 'e', '\r'}, 9},
      {"block: a CR at count L+3 is data", {'|', 2, 0, 'a', '\r', '\r'}, 64, {'|', 2, 0, 'a', '\r', '\r'}, 6},
      {"block: empty data", {'|', 0, 0, '\r'}, 64, {'|', 0, 0, '\r'}, 4},
      {"block: CR as the low length byte", {0x1E, '\r', 0, '\r'}, 64, {0x1E, '\r', 0, '\r'}, 0},
      {"block: CR as the high length byte", {'|', 1, '\r', 'a', '\r'}, 64, {'|', 1, '\r', 'a', '\r'}, 0},
      {"block: length over 255", {'|', 0x00, 0x01, '\r'}, 64, {'|', 0x00, 0x01, '\r'}, 0},
      {"block: negative length ends at the first CR", {'|', 0xFE, 0xFF, '\r'}, 64, {'|', 0xFE, 0xFF, '\r'}, 4},
      {"count limit on text", {'a', 'b', 'c', 'd', '\r'}, 3, {'a', 'b', 'c'}, 3},
      {"count limit on a block", {'|', 9, 0, 'a', 'b'}, 4, {'|', 9, 0, 'a'}, 4},
      {"count limit of one", {0x02, 'x', '\r'}, 1, {'\r'}, 3},
      {"no CR yet", {'a', 'b'}, 64, {'a', 'b'}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[64] = {};
    // The reader stores into the test's own buffer, so the capacity given must not exceed the 64
    // bytes there.
    ekvo::AnswerLineReader reader(buffer, c.capacity);
    size_t consumed = 0;
    for (size_t i = 0; i < c.input.size(); ++i) {
      // Feeding stops at the first Done, as a caller would stop reading: in the first row the x
      // after the CR is not consumed.
      if (reader.feed(c.input[i]) == ekvo::AnswerLineReader::Step::Done) {
        consumed = i + 1;
        break;
      }
    }
    EXPECT_EQ(consumed, c.consumed);
    // Checked for unfinished inputs as well, because a time-out hands on what has been stored so
    // far.
    EXPECT_EQ(Bytes(buffer, buffer + reader.count()), c.stored);
  }
}

// ---------------------------------------------------------------------------
// Priority

struct ThreadPriority {
  int policy = -1;
  int schedPriority = -1;
  int nice = 0;
  // Compares policy, real-time priority and nice value together, so one comparison shows that
  // nothing at all has changed.
  bool operator==(const ThreadPriority&) const = default;
};

ThreadPriority currentPriority() {
  ThreadPriority p;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &p.policy, &param);
  p.schedPriority = param.sched_priority;
  errno = 0;
  // On Linux the nice value belongs to the single thread, so the kernel's thread id is asked for.
  // The process id would name the main thread, which need not be the one calling.
  p.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return p;
}

TEST(Priority, RestoreGivesBackWhatWasThereWhetherOrNotTheRaiseWasGranted) {
  // Once as the thread starts, once from a nice value of our own, so that
  // both a granted and a refused raise are met where the system allows.
  for (int startNice : {0, 5}) {
    SCOPED_TRACE(startNice);
    // Raising the nice value lowers the priority, which normally needs no privilege. The result
    // can go unchecked because before is read afterwards and holds whatever is really in force.
    if (startNice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), startNice);
    const ThreadPriority before = currentPriority();
    const ekvo::SavedPriority saved = ekvo::BoostPriority();
    const ThreadPriority during = currentPriority();
    // Three outcomes are valid, depending on the rights of the process: real-time scheduling at
    // the highest priority, a better nice value only, or no change at all. The flags in saved tell
    // which one to expect.
    if (saved.schedulingChanged) {
      EXPECT_EQ(during.policy, SCHED_FIFO);
      EXPECT_EQ(during.schedPriority, sched_get_priority_max(SCHED_FIFO));
    } else if (saved.niceChanged) {
      // A lower nice value means a higher priority.
      EXPECT_LT(during.nice, before.nice);
    } else {
      EXPECT_EQ(during, before);
    }
    // Has to run on the thread that was raised, since policy and nice value are those of the
    // calling thread.
    ekvo::RestorePriority(saved);
    EXPECT_EQ(currentPriority(), before);

    {
      // The scoped form: its destructor gives the priority back at the closing brace, so the check
      // that follows needs this inner block.
      ekvo::PriorityBoost boost;
    }
    EXPECT_EQ(currentPriority(), before);
  }
}

}  // namespace
