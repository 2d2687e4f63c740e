// The simulated keyboard-command register on its own, byte for byte: the
// answer layouts the link reads positions from.
#include <gtest/gtest.h>

#include <string>

#include "sim/key_register.h"
#include "sim/registers.h"

namespace {

using ekvosim::Bytes;
using ekvosim::KeyRegister;
using ekvosim::keyProfile;

// Feeds the simulated register characters directly, with no port and no waiting, and compares the
// bytes it sends back with the expected layouts. The line object collects what the register sends,
// ignores pauses and supplies a clock that moves only when a test advances it. Within a test the
// steps share one register, so a later expectation can depend on commands, idle calls or scripted
// answers before it.
class CollectingLine : public ekvosim::Line {
 public:
  void send(std::span<const uint8_t> bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
  void pause(int) override {}
  uint64_t nowMs() const override { return now; }
  Bytes sent;
  uint64_t now = 100000;
};

// Clears the line first, so the result holds only what this text drew out. The caller supplies
// each CR itself, which lets a test stop short of one or send two.
Bytes run(KeyRegister& reg, CollectingLine& line, const std::string& text) {
  line.sent.clear();
  for (char c : text) reg.received(static_cast<uint8_t>(c), line);
  return line.sent;
}

TEST(KeyRegister, AnswerLayouts) {
  ekvosim::KeyProfile p = keyProfile("800.01", "81-03");
  p.reportFlags = 5;
  p.passwordProtected = true;
  p.password = 0x0A0B0C;
  KeyRegister reg(p);
  CollectingLine line;

  EXPECT_EQ(run(reg, line, "\r"), Bytes{'\r'});

  Bytes a = run(reg, line, "K916=47816=9=29=\r");
  // The range end is exclusive: 29 - 9 = 20 data bytes, plus three leading bytes, the second of
  // which is that count, and the closing CR make 24.
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{'|', 20, 0, '6'}));
  EXPECT_EQ(a.back(), '\r');

  a = run(reg, line, "K928=47816=\r");
  ASSERT_EQ(a.size(), 34u);
  EXPECT_EQ(a[3], 150);
  EXPECT_EQ(a[21], 20);
  // Low byte first: 8000 is 0x1F40, so 0x40 comes before 0x1F.
  EXPECT_EQ(a[22] | a[23] << 8, 8000);
  EXPECT_EQ(a[24], 24);

  a = run(reg, line, "K923=47816=\r");
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a[3], 0x45);   // reports 501 and 503, password bit 6
  EXPECT_EQ(a[10], 0xC0);  // discounts, 18-digit bar codes

  a = run(reg, line, "K918=47816=256=272=\r");
  ASSERT_EQ(a.size(), 20u);
  // The password 0x0A0B0C is also stored low byte first.
  EXPECT_EQ(Bytes(a.begin() + 3, a.begin() + 6), (Bytes{0x0C, 0x0B, 0x0A}));

  a = run(reg, line, "K924=47816=\r");
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(std::string(a.begin() + 3, a.begin() + 13), "EK00012345");

  // Older firmware: 35 bytes, flags and the password bit 7 in byte 15.
  ekvosim::KeyProfile old = keyProfile("700.02", "4B-01");
  old.reportFlags = 2;
  old.passwordProtected = true;
  reg.setProfile(old);
  a = run(reg, line, "K923=47816=\r");
  ASSERT_EQ(a.size(), 35u);
  // 0x80 for the password joined with report flags 2 gives 0x82.
  EXPECT_EQ(a[15], 0x82);

  // A wrong service code and an unknown reading command are errors.
  EXPECT_EQ(run(reg, line, "K923=12345=\r"), (Bytes{'E', '2', '\r'}));
  EXPECT_EQ(run(reg, line, "KK\r"), Bytes{});
}

TEST(KeyRegister, IdleLinesAndTheVersionMessage) {
  KeyRegister reg(keyProfile("700.02", "72-05"));
  CollectingLine line;
  reg.idle(KeyRegister::kIdleQuietMs - 1, line);
  EXPECT_TRUE(line.sent.empty());
  reg.idle(KeyRegister::kIdleQuietMs, line);
  EXPECT_EQ(line.sent, Bytes{'\r'});
  line.sent.clear();
  // One millisecond short of the repeat interval, so a long enough quiet alone does not bring a
  // second idle line.
  line.now += KeyRegister::kIdleRepeatMs - 1;
  reg.idle(KeyRegister::kIdleQuietMs + 399, line);
  EXPECT_TRUE(line.sent.empty());

  // After the model query the next idle line is the version message.
  run(reg, line, "K916=47816=9=29=\r");
  run(reg, line, "\r");
  line.sent.clear();
  reg.idle(KeyRegister::kIdleQuietMs, line);
  const std::string message(line.sent.begin(), line.sent.end());
  ASSERT_EQ(message.size(), 18u);
  EXPECT_EQ(message.substr(1, 5), "72-05");
  EXPECT_EQ(message.back(), '\r');
  EXPECT_EQ(reg.versionMessagesSent(), 1);

  // A command before the register's idle moment: no version message.
  run(reg, line, "K916=47816=9=29=\r");
  // This second command takes the place of the bare CR sent in the earlier round, and the pending
  // version message is dropped.
  run(reg, line, "K928=47816=\r");
  line.sent.clear();
  line.now += 10000;
  reg.idle(KeyRegister::kIdleQuietMs, line);
  EXPECT_EQ(line.sent, Bytes{'\r'});
  EXPECT_EQ(reg.versionMessagesSent(), 1);
}

TEST(KeyRegister, LongCommandsAndErrors) {
  KeyRegister reg(keyProfile("800.05", "85-02"));
  CollectingLine line;
  // Five characters and 58 make 63, the length at which a CR does not yet end the command.
  const std::string first = "K611=" + std::string(58, 'A');
  EXPECT_EQ(run(reg, line, first + "\r"), (Bytes{'0', '\r'}));
  reg.pushAnswer("K611=", {'E', '7', '\r'});
  EXPECT_EQ(run(reg, line, "BB\r"), (Bytes{'E', '7', '\r'}));
  // The two parts are recorded as one command, without the CR between them.
  EXPECT_EQ(reg.commands().back(), first + "BB");
  // A command of exactly 63 characters ends with a line of its CR alone.
  EXPECT_EQ(run(reg, line, first + "\r\r"), (Bytes{'0', '\r', '0', '\r'}));
  EXPECT_EQ(reg.commands().back(), first);
  reg.setSilent(true);
  EXPECT_TRUE(run(reg, line, "\r").empty());
}

}  // namespace

namespace {

TEST(KeyRegister, PlayedByEkvoSim) {
  for (const char* name : {"700.02", "700.03", "800.01", "800.04", "800.05", "800.01+81-01", "700.02+4B-01"})
    EXPECT_NE(std::dynamic_pointer_cast<KeyRegister>(ekvosim::makeRegister(name)), nullptr) << name;
  // Compared without a cast, so the factory must return null here, not merely another kind of
  // register.
  EXPECT_EQ(ekvosim::makeRegister("800.01+81-1"), nullptr);
  EXPECT_EQ(ekvosim::makeRegister("700.01+72-01"), nullptr);
  const auto reg = std::dynamic_pointer_cast<KeyRegister>(ekvosim::makeRegister("800.04+84-01"));
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->profile().modelChar, '8');
  EXPECT_EQ(reg->profile().version, "84-01");
}

}  // namespace
