// The register's device disappears during a session (a USB adapter pulled
// out: its name is gone and the line hangs up under the open port) while
// the link waits for an answer. The waiting call ends at once with its
// code, the next finds no device to open, and once the device is back the
// call after that works.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "faults.h"
#include "link/link.h"
#include "link/routines/key_reads.h"
#include "platform/host.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::BinaryFault;
using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvosim::KeyRegister;

constexpr int32_t kPort = 6;

// Whether the link has taken an ACK off the line (the serial device's
// observer sees every byte a read returns, on the link's thread).
struct AckRead {
  std::atomic<bool> read{false};
  static void observe(const ekvo::platform::SerialEvent& e, void* context) {
    if (e.op == ekvo::platform::SerialOp::Read && e.count == 1 && e.bytes[0] == 0x06)
      static_cast<AckRead*>(context)->read = true;
  }
};

class DeviceGone : public ekvotest::LinkTest {
 protected:
  uint8_t ecrType() {
    ekvotest::Bstr text;
    return EcrType(text.out());
  }
  uint8_t ecrCommand() { return EcrCommand(ekvotest::Bstr(u"5").get()); }

  // Runs call while another thread removes the device as soon as
  // waiting() tells that the register holds the link's request. A hung-up
  // line is no reason to wait: from then on no read of the call sits out
  // its time-out.
  uint8_t callWhileTheDeviceGoes(const std::function<uint8_t()>& call, const std::function<bool()>& waiting) {
    std::atomic<uint64_t> timeoutsWhenHeld{0};
    std::thread remover([&] {
      EXPECT_TRUE(ekvotest::eventually(waiting));
      // The link has sent its request: what it waited for before that (the
      // wake-up of a keyboard register) is behind it.
      timeoutsWhenHeld = ekvo::platform::serialReadTimeoutCount();
      sim_.reset();
    });
    const uint8_t result = call();
    remover.join();
    EXPECT_EQ(ekvo::platform::serialReadTimeoutCount(), timeoutsWhenHeld.load())
        << "a hung-up line is no reason to wait";
    EXPECT_FALSE(fileExists("com" + std::to_string(kPort)));
    return result;
  }

  std::unique_ptr<ekvosim::Simulator> sim_;
};

TEST_F(DeviceGone, BinaryFamilies) {
  struct Case {
    const char* what;
    BinaryModel model;
    const char16_t* modelCode;
    const char16_t* version;
    const char* codeLine;  // of the failure while waiting
  };
  const Case cases[] = {
      {"700.01", BinaryModel::Ecr700_01, u"700.01", u"7101",
       "    504 - Ошибка в/вывода при ожидании SYN или начального DLE от ЭККА"},
      {"800.02", BinaryModel::Ecr800_02, u"800.02", u"8201",
       "504 - Ошибка в/вывода при ожидании SYN или начального DLE от ЭККА"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reg = std::make_shared<BinaryRegister>(c.model);
    sim_ = startSimulator(kPort, reg);
    ASSERT_EQ(openSes(kPort, 9600, c.modelCode, c.version), 1) << lastErr();
    // The register acknowledges and takes its time over the answer; the
    // device goes meanwhile, once the link has read the ACK (the register
    // having the frame is not enough: a device that goes before its ACK is
    // read fails the wait for ACK instead, 502).
    BinaryFault slow;
    slow.answerDelayMs = 5000;
    reg->pushFault(slow);
    AckRead ack;
    ekvo::platform::setSerialObserver(&AckRead::observe, &ack);
    const uint8_t result = callWhileTheDeviceGoes([&] { return ecrType(); }, [&] { return ack.read.load(); });
    ekvo::platform::setSerialObserver(nullptr, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lastErr(), "504");
    EXPECT_EQ(lastErrorLines().at(5), c.codeLine);

    EXPECT_EQ(ecrType(), 0);
    EXPECT_EQ(lastErr(), "302");

    sim_ = startSimulator(kPort, std::make_shared<BinaryRegister>(c.model));
    EXPECT_EQ(ecrType(), 1) << lastErr();
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }
}

TEST_F(DeviceGone, KeyboardFamily) {
  auto reg = std::make_shared<KeyRegister>(ekvosim::keyProfile("800.01", "81-03"));
  // The register takes the command and keeps quiet over it.
  reg->addHandler([](const std::string& command) -> std::optional<ekvosim::Bytes> {
    if (command == "5") return ekvosim::Bytes{};
    return std::nullopt;
  });
  sim_ = startSimulator(kPort, reg);
  ASSERT_EQ(openSes(kPort, 9600, u"800.01", u"8103"), 1) << lastErr();
  const uint8_t result = callWhileTheDeviceGoes([&] { return ecrCommand(); }, [&] {
    const auto commands = reg->commands();
    return !commands.empty() && commands.back() == "5";
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(lastErr(), "14");
  EXPECT_EQ(lastErrorLines().at(5), "14 - Ошибки при выполнении клавиатурной команды ЭККА");

  EXPECT_EQ(ecrCommand(), 0);
  EXPECT_EQ(lastErr(), "14");

  // The device is back. The exchange keeps the port it has for 900 ms
  // after its last good exchange and reopens it after that.
  sim_ = startSimulator(kPort, std::make_shared<KeyRegister>(ekvosim::keyProfile("800.01", "81-03")));
  ekvo::platform::sleepMs(static_cast<int>(ekvo::kKeyIdleReopenMs) + 50);
  EXPECT_EQ(ecrCommand(), 1) << lastErr();
}

}  // namespace
