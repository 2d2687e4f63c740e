// The serial device's fault seam: a refused operation touches nothing on
// the line, and with the hook removed the device works as before.
#include <string>

#include "faults.h"
#include "sim/sim.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::platform::IoResult;
using ekvo::platform::SerialDevice;
using ekvo::platform::SerialOp;
using ekvosim::Bytes;
using ekvotest::SerialFaults;

class Seam : public ekvotest::LinkTest {};

TEST_F(Seam, RefusedOperationsLeaveTheLineAlone) {
  auto reg = std::make_shared<ekvosim::ScriptedRegister>();
  auto sim = startSimulator(1, reg);
  {
    SerialFaults faults;
    faults.failNth(SerialOp::Open, 1);
    EXPECT_EQ(SerialDevice::open(1, 9600), nullptr);
  }
  auto device = SerialDevice::open(1, 9600);
  ASSERT_NE(device, nullptr);

  reg->push({'A', 'B'});
  uint8_t byte = 0;
  {
    SerialFaults faults;
    faults.failNth(SerialOp::Read, 1);
    faults.failNth(SerialOp::Write, 1);
    faults.failNth(SerialOp::Drain, 1);
    EXPECT_EQ(device->readByte(byte, 2000), IoResult::Failed);
    // The byte that was waiting is still there for the next read.
    EXPECT_EQ(device->readByte(byte, 2000), IoResult::Ok);
    EXPECT_EQ(byte, 'A');

    const uint8_t out[] = {'x', 'y'};
    size_t written = 99;
    EXPECT_EQ(device->write(out, sizeof out, 2000, written), IoResult::Failed);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(device->drain());
    EXPECT_EQ(device->write(out, sizeof out, 2000, written), IoResult::Ok);
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(device->drain());
  }
  EXPECT_EQ(device->readByte(byte, 2000), IoResult::Ok);
  EXPECT_EQ(byte, 'B');
  EXPECT_TRUE(ekvotest::eventually([&] { return sim->fromLink() == Bytes{'x', 'y'}; }));
}

}  // namespace
