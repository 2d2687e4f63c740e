// An answer longer than the caller takes: its tail must not become the
// answer of the next command. Over a pseudo-terminal against the simulated
// keyboard-command register, exchanges following each other within 900 ms.
#include <array>
#include <string>

#include "link/link.h"
#include "link/transport/channels.h"
#include "link/routines/key_reads.h"
#include "sim/key_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::Bytes;
using ekvosim::keyBlock;
using ekvosim::keyText;

class KeysTail : public ekvotest::LinkTest {};

TEST_F(KeysTail, AnswerTailIsNotTheNextAnswer) {
  auto reg = std::make_shared<ekvosim::KeyRegister>(ekvosim::keyProfile("800.01", "81-01"));
  auto sim = startSimulator(1, reg);
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), ekvo::Channel::B, 1, 9600), 1);
  ekvo::link().session.ReopenRate = 9600;

  Bytes blockWithCrs(40, 'D');
  blockWithCrs[5] = '\r';  // a CR inside the data ends nothing
  struct Case {
    const char* name;
    Bytes answer;
    int32_t taken;
  };
  const Case cases[] = {
      {"text", keyText("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 10},
      {"block", keyBlock(Bytes(100, 'B')), 80},
      {"block with CRs in its data", keyBlock(blockWithCrs), 8},
  };
  for (const Case& c : cases) {
    reg->pushAnswer("K1=", c.answer);
    reg->pushAnswer("K2=", keyText("TWO"));
    std::array<uint8_t, 600> buffer{};
    int32_t count = c.taken;
    ASSERT_TRUE(ekvo::ExchangeKeys(ekvo::link(), "K1=\r", buffer.data(), true, count)) << c.name;
    EXPECT_EQ(count, c.taken) << c.name;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), Bytes(c.answer.begin(), c.answer.begin() + c.taken))
        << c.name;

    count = 60;
    ASSERT_TRUE(ekvo::ExchangeKeys(ekvo::link(), "K2=\r", buffer.data(), true, count)) << c.name;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + count), "TWO\r") << c.name;
  }
}

}  // namespace
