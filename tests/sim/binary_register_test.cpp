// The binary register as a plain terminal handle on its port sees it: the
// frames it takes, refuses and sends, byte for byte.
#include "sim/binary_register.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "sim/registers.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvosim::Bytes;

class Port {
 public:
  explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void write(const Bytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Exactly count bytes, or fewer when the line stays silent for 10 s.
  Bytes read(size_t count) {
    Bytes out;
    while (out.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      uint8_t b = 0;
      if (::read(fd_, &b, 1) == 1) out.push_back(b);
    }
    return out;
  }

 private:
  int fd_;
};

class BinaryRegisterLine : public ekvotest::LinkTest {};

TEST_F(BinaryRegisterLine, RefusesABadChecksumAndAnswersWithDoubling) {
  auto reg = std::make_shared<BinaryRegister>(BinaryModel::Ecr800_02);
  reg->setCommand(0x10, [](const Bytes&) { return ekvosim::BinaryAnswer{0, 0, {0x10, 0x01}, {}}; });
  auto sim = startSimulator(2, reg);
  Port port(sim->portPath());
  ASSERT_TRUE(port.ok());

  port.write({0x10, 0x02, 0x05, 0x08, 0xF4, 0x10, 0x03});
  EXPECT_EQ(port.read(1), Bytes{0x15});
  EXPECT_TRUE(reg->frames().empty());

  // Sequence 0x10, command 0x10: both arrive doubled, and so does every
  // 0x10 of the answer.
  port.write({0x10, 0x02, 0x10, 0x10, 0x10, 0x10, 0xE0, 0x10, 0x03});
  const Bytes expected{0x06, 0x10, 0x02, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00, 0x00, 0x10, 0x10, 0x01, 0xCF, 0x10, 0x03};
  EXPECT_EQ(port.read(expected.size()), expected);
  ASSERT_EQ(reg->frames().size(), 1u);
  EXPECT_EQ(reg->frames()[0].seq, 0x10);
  EXPECT_EQ(reg->frames()[0].command, Bytes{0x10});
}

TEST_F(BinaryRegisterLine, PasswordAndUnknownCommands) {
  struct Case {
    BinaryModel model;
    Bytes frame;
    Bytes answer;
  };
  const Case cases[] = {
      // 39: password -2 as FE FF and a spare byte.
      {BinaryModel::Ecr800_02,
       {0x10, 0x02, 0x01, 39, 0xD8, 0x10, 0x03},
       {0x06, 0x10, 0x02, 0x01, 39, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x00, 0xDB, 0x10, 0x03}},
      // An unknown command: 800.02 answers result 2, 700.01 status 0x80.
      {BinaryModel::Ecr800_02,
       {0x10, 0x02, 0x01, 0x70, 0x8F, 0x10, 0x03},
       {0x06, 0x10, 0x02, 0x01, 0x70, 0x00, 0x02, 0x00, 0x8D, 0x10, 0x03}},
      {BinaryModel::Ecr700_01,
       {0x10, 0x02, 0x01, 0x70, 0x8F, 0x10, 0x03},
       {0x06, 0x10, 0x02, 0x01, 0x70, 0x80, 0x00, 0x00, 0x0F, 0x10, 0x03}},
  };
  for (const Case& c : cases) {
    auto reg = std::make_shared<BinaryRegister>(c.model);
    reg->setPassword(-2);
    auto sim = startSimulator(2, reg);
    Port port(sim->portPath());
    port.write(c.frame);
    EXPECT_EQ(port.read(c.answer.size()), c.answer);
  }
}

TEST(BinaryRegisterModels, ArePlayedByEkvoSim) {
  EXPECT_NE(std::dynamic_pointer_cast<BinaryRegister>(ekvosim::makeRegister("700.01")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<BinaryRegister>(ekvosim::makeRegister("800.02")), nullptr);
}

}  // namespace
