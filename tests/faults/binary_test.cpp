// Faults on the line of models 700.01 and 800.02, through EcrType and the
// real serial path: every transfer failure the exchange tells apart, made
// with the serial device's seam, and a line that goes dead before the
// acknowledgement and in the middle of the answer frame. Each faulted call
// keeps its designed time-outs, leaves its code and report, closes the
// port, and the call after it works again.
#include <string>
#include <vector>

#include "faults.h"
#include "link/link.h"
#include "link/transport/channels.h"
#include "sim/binary_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::platform::SerialOp;
using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvotest::SerialFaults;
using ekvotest::Stopwatch;

constexpr int32_t kPort = 4;

const char* const kExchangeType = "ТИП ОШИБКИ  - ошибки обмена данными:";
const char* const kInterfaceType = "ТИП ОШИБКИ  - ошибки интерфейса:";

std::string codeText(int code) {
  switch (code) {
    case 302: return "302 - Не удается открыть COM-порт";
    case 501: return "501 - Ошибка в/вывода при передаче команды в ЭККА";
    case 502: return "502 - Ошибка в/вывода при ожидании ACK или NAK от ЭККА. Возможно ЭККА выключен";
    case 504: return "504 - Ошибка в/вывода при ожидании SYN или начального DLE от ЭККА";
    case 505: return "505 - Ошибка в/вывода при ожидании STX от ЭККА";
    case 506: return "506 - Не поступил STX";
    case 507: return "507 - Ошибка в/вывода при чтении данных из ЭККА";
    case 513: return "513 - Тайм-аут при выполнении операции. Возможно нет связи с ЭККА";
  }
  return "?";
}

class BinaryFaults : public ekvotest::LinkTest {
 protected:
  void open(BinaryModel model) {
    model_ = model;
    reg_ = std::make_shared<BinaryRegister>(model);
    sim_ = startSimulator(kPort, reg_);
    const bool ecr700 = model == BinaryModel::Ecr700_01;
    ASSERT_EQ(openSes(kPort, 9600, ecr700 ? u"700.01" : u"800.02", ecr700 ? u"7101" : u"8201"), 1) << lastErr();
  }
  void close() {
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }

  uint8_t ecrType() {
    ekvotest::Bstr text;
    return EcrType(text.out());
  }

  // The failed call's code, report and closed port.
  void expectFailure(uint8_t result, int code, const char* typeLine) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ekvo::link().errors.ErrCode, code);
    EXPECT_EQ(lastErr(), std::to_string(code));
    EXPECT_EQ(ekvo::link().channel.OpenPort, 0) << "a failed exchange closes the port";
    const std::vector<std::string> lines = lastErrorLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], typeLine);
    // The general writer indents its code lines, the 800.02 writer does not.
    EXPECT_EQ(lines[5], (model_ == BinaryModel::Ecr700_01 ? "    " : "") + codeText(code));
    EXPECT_EQ(lines[6], std::string(37, '_'));
  }

  // Waits until the register has sent its whole answer to every frame it
  // read (counted by the DLE ETX that ends each). A call the link gave up
  // leaves the register answering it; once all of that is on the line, the
  // next open drops it, and no byte of it can reach the next call.
  void waitForAnswers(size_t frames) {
    ASSERT_TRUE(ekvotest::eventually([&] { return reg_->frames().size() >= frames; }));
    EXPECT_EQ(reg_->frames().size(), frames) << "one frame per call, no repeat";
    ASSERT_TRUE(ekvotest::eventually([&] { return answersSent() == reg_->frames().size(); }));
  }

  // Answer frames the register has sent in full.
  size_t answersSent() const {
    const ekvosim::Bytes bytes = sim_->toLink();
    size_t n = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      if (bytes[i] != 0x10) continue;
      if (bytes[i + 1] == 0x03) ++n;
      ++i;  // DLE DLE is one data DLE; DLE STX and DLE ETX the frame's edges
    }
    return n;
  }

  // Frames the link has sent since the transcript was cleared.
  size_t framesFromLink() const {
    const ekvosim::Bytes bytes = sim_->fromLink();
    size_t n = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      if (bytes[i] != 0x10) continue;
      if (bytes[i + 1] == 0x03) ++n;
      ++i;
    }
    return n;
  }

  void expectRecovered() {
    EXPECT_EQ(ecrType(), 1) << lastErr();
    EXPECT_EQ(ekvo::link().errors.ErrCode, 0);
    EXPECT_EQ(ekvo::link().channel.OpenPort, kPort);
  }

  BinaryModel model_ = BinaryModel::Ecr800_02;
  std::shared_ptr<BinaryRegister> reg_;
  std::unique_ptr<ekvosim::Simulator> sim_;
};

// A refused transfer is reported at once: the call uses the device no
// more after the refusal, so it waits for no time-out.
TEST_F(BinaryFaults, RefusedTransfers) {
  struct Case {
    const char* what;
    SerialOp op;
    int nth;  // the nth such operation of the call fails
    int code;
  };
  // The register answers ACK, then DLE STX and the body: the first byte
  // read is the acknowledgement, the second the answer's DLE, the third its
  // STX, the sixth a header byte of the body. That holds only when the line
  // carries nothing but this call's answer: every case starts once the
  // register has answered every earlier frame in full.
  const Case cases[] = {
      {"the frame cannot be written", SerialOp::Write, 1, 501},
      {"the frame cannot be drained", SerialOp::Drain, 1, 501},
      {"read failure awaiting ACK", SerialOp::Read, 1, 502},
      {"read failure awaiting DLE", SerialOp::Read, 2, 504},
      {"read failure awaiting STX", SerialOp::Read, 3, 505},
      {"read failure in the body", SerialOp::Read, 6, 507},
  };
  for (BinaryModel model : {BinaryModel::Ecr700_01, BinaryModel::Ecr800_02}) {
    open(model);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (model == BinaryModel::Ecr700_01 ? " (700.01)" : " (800.02)"));
      const size_t frames = reg_->frames().size();
      {
        SerialFaults faults;
        faults.failNth(c.op, c.nth);
        const uint8_t result = ecrType();
        expectFailure(result, c.code, kExchangeType);
        EXPECT_EQ(faults.seen(c.op), c.nth);
        EXPECT_TRUE(faults.refused());
        EXPECT_EQ(faults.passedAfterRefusal(), 0);
      }
      // A frame that could not be written never reached the register.
      waitForAnswers(frames + (c.op == SerialOp::Write ? 0 : 1));
      expectRecovered();
      waitForAnswers(frames + (c.op == SerialOp::Write ? 1 : 2));
    }
    close();
  }
}

// The register starts its answer with DLE but follows it with something
// other than STX (a garbled line): 506, and the next call goes through.
TEST_F(BinaryFaults, AnswerWithoutSTX) {
  for (BinaryModel model : {BinaryModel::Ecr700_01, BinaryModel::Ecr800_02}) {
    SCOPED_TRACE(model == BinaryModel::Ecr700_01 ? "700.01" : "800.02");
    open(model);
    ekvosim::BinaryFault garbled;
    garbled.beforeAnswer = {0x10, 0x05};
    reg_->pushFault(garbled);
    expectFailure(ecrType(), 506, kExchangeType);
    expectRecovered();
    close();
  }
}

// The port closed by a failure will not open again while the device
// refuses: 302, then the next call opens it.
TEST_F(BinaryFaults, PortThatWillNotReopen) {
  for (BinaryModel model : {BinaryModel::Ecr700_01, BinaryModel::Ecr800_02}) {
    SCOPED_TRACE(model == BinaryModel::Ecr700_01 ? "700.01" : "800.02");
    open(model);
    {
      SerialFaults faults;
      faults.failNth(SerialOp::Read, 1);
      faults.failFrom(SerialOp::Open, 1);
      expectFailure(ecrType(), 502, kExchangeType);
      expectFailure(ecrType(), 302, kInterfaceType);
    }
    expectRecovered();
    close();
  }
}

// The cable is pulled: once before the register acknowledges the frame
// (the answer time-out, 9000 ms), once in the middle of the answer frame
// (2000 ms for the next byte of the body).
TEST_F(BinaryFaults, LineDeadBeforeTheAcknowledgement) {
  for (BinaryModel model : {BinaryModel::Ecr700_01, BinaryModel::Ecr800_02}) {
    SCOPED_TRACE(model == BinaryModel::Ecr700_01 ? "700.01" : "800.02");
    open(model);
    sim_->cutLine(0);
    sim_->clearTranscript();
    const Stopwatch watch;
    const uint8_t result = ecrType();
    EXPECT_WAITED_AT_LEAST(watch, 9000);
    expectFailure(result, 513, kExchangeType);
    EXPECT_EQ(framesFromLink(), 1u) << "the frame went once: a time-out is not repeated";
    sim_->restoreLine();
    expectRecovered();
    close();
  }
}

TEST_F(BinaryFaults, LineDeadInTheMiddleOfTheAnswerFrame) {
  for (BinaryModel model : {BinaryModel::Ecr700_01, BinaryModel::Ecr800_02}) {
    SCOPED_TRACE(model == BinaryModel::Ecr700_01 ? "700.01" : "800.02");
    open(model);
    // ACK, DLE, STX and three header bytes get through.
    sim_->cutLine(6);
    sim_->clearTranscript();
    const Stopwatch watch;
    const uint8_t result = ecrType();
    EXPECT_WAITED_AT_LEAST(watch, 2000);
    expectFailure(result, 513, kExchangeType);
    EXPECT_EQ(framesFromLink(), 1u) << "the frame went once: a time-out is not repeated";
    EXPECT_GT(sim_->lostBytes(), 0u);
    sim_->restoreLine();
    expectRecovered();
    close();
  }
}

}  // namespace
