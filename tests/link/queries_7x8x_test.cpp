// EcrType, RepState, GetEcrNumber and EcrCommand on keyboard-command
// registers, through the exports and the serial line to the simulator. One
// session per test: its identification costs two seconds by design.
#include <string>

#include "link/link.h"
#include "sim/key_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::Bytes;
using ekvosim::KeyRegister;
using ekvosim::keyBlock;
using ekvosim::keyProfile;
using ekvosim::keyText;

const std::string kTypeLine = "ТИП ОШИБКИ  - ненулевой байт результата операции:";
const std::string kClosing = "_____________________________________";

Bytes block(size_t length) { return keyBlock(Bytes(length - 4, 0)); }

class Queries7x8xTest : public ekvotest::LinkTest {
 protected:
  void start(ekvosim::KeyProfile profile) {
    reg = std::make_shared<KeyRegister>(std::move(profile));
    sim = startSimulator(1, reg);
  }

  uint8_t repState(uint8_t& r501, uint8_t& r502, uint8_t& r503) { return RepState(&r501, &r502, &r503); }

  std::string ecrNumber() {
    ekvotest::Bstr number;
    GetEcrNumber(number.out());
    return number.utf8();
  }

  // The caller's variable holds "untouched" before the call.
  uint8_t ecrType(std::string& text) {
    ekvotest::Bstr modelVers(u"untouched");
    const uint8_t ok = EcrType(modelVers.out());
    text = modelVers.utf8();
    return ok;
  }

  int32_t barLen() {
    int32_t len = 0;
    EXPECT_EQ(GetBarLen(&len), 1);
    return len;
  }

  std::shared_ptr<KeyRegister> reg;
  std::unique_ptr<ekvosim::Simulator> sim;
};

TEST_F(Queries7x8xTest, KnownRegister) {
  ekvosim::KeyProfile profile = keyProfile("800.01", "81-03");
  profile.reportFlags = 5;
  profile.factoryNumber = {0x60, 0x61, '0', '1', '2', '3', '4', '5', '6', '7'};
  profile.goodsCapacity = 1234;
  start(profile);
  ASSERT_EQ(openSes(1, 9600, u"800.01", u"8103"), 1) << lastErr();
  EXPECT_EQ(barLen(), 18);
  // The capacity its configuration answer told.
  int32_t capacity = 0;
  EXPECT_EQ(EkvoGoodsCapacity(&capacity), 1);
  EXPECT_EQ(capacity, 1234);

  // Indicator 5: reports 501 and 503 issued, 502 not.
  uint8_t r501 = 9, r502 = 9, r503 = 9;
  ASSERT_EQ(repState(r501, r502, r503), 1);
  EXPECT_EQ(r501, 1);
  EXPECT_EQ(r502, 0);
  EXPECT_EQ(r503, 1);

  EXPECT_EQ(ecrNumber(), "АБ01234567");

  // A one-character command goes out as it is with a CR.
  sim->clearTranscript();
  ASSERT_EQ(EcrCommand(ekvotest::Bstr(u"5").get()), 1);
  EXPECT_EQ(reg->commands().back(), "5");
  const Bytes wire = sim->fromLink();
  EXPECT_NE(std::string(wire.begin(), wire.end()).find("\r5\r"), std::string::npos);

  reg->pushAnswer("5", keyText("E3"));
  EXPECT_EQ(EcrCommand(ekvotest::Bstr(u"5").get()), 0);
  EXPECT_EQ(lastErr(), "14");
  EXPECT_EQ(lastErrorLines(), (std::vector<std::string>{
                                  "Ошибки при \"Выполнении клавиатурной команды ЭККА\":", " ", "EcrCmnd7x8x (5)", " ",
                                  kTypeLine, "14 - Ошибки при выполнении клавиатурной команды ЭККА", " ",
                                  "Код ошибки ЭККА = E3\r", kClosing}));

  // A register of the known list must answer K923 with 40 bytes: 35 fail
  // three times, and the caller's flags stay as they were.
  for (int i = 0; i < 3; ++i) reg->pushAnswer("K923=", block(35));
  r501 = r502 = r503 = 9;
  EXPECT_EQ(repState(r501, r502, r503), 0);
  EXPECT_EQ(lastErr(), "5");
  EXPECT_EQ(r501 + r502 + r503, 27);
  EXPECT_EQ(lastErrorLines(),
            (std::vector<std::string>{
                "Ошибки при выполнении функции RepState7x8x - \"Чтение индикаторов состояния отчетов\"", " ",
                kTypeLine, "5  - Ошибки чтения индикаторов состояния выдачи отчетов", kClosing}));

  for (int i = 0; i < 3; ++i) reg->pushAnswer("K924=", block(31));
  EXPECT_EQ(ecrNumber(), "");
  EXPECT_EQ(lastErr(), "6");
  EXPECT_EQ(lastErrorLines(), (std::vector<std::string>{"Ошибки при \"Определении номера ЭККА\"", " ",
                                                        "GetEcrNmb7x8x ", " ", kTypeLine,
                                                        "    Непонятный код ошибки (15)", kClosing}));

  // EcrType uses the version text OpenSes read: the register sends no new
  // version message and none is awaited.
  reg->setNoVersionMessage(true);
  ekvo::link().session.GoodsCursor = 7;
  std::string text;
  ASSERT_EQ(ecrType(text), 1) << lastErr();
  EXPECT_EQ(text, "800.01+81-03");
  EXPECT_EQ(reg->versionMessagesSent(), 1);
  EXPECT_EQ(ekvo::link().session.GoodsCursor, 0);

  // A failing configuration query: error 3, the stored sizes and flags stay,
  // and the bar-code flag is gone.
  const ekvo::Session before = ekvo::link().session;
  for (int i = 0; i < 3; ++i) reg->pushAnswer("K928=", block(33));
  ekvo::link().session.GoodsCursor = 7;
  EXPECT_EQ(ecrType(text), 0);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(lastErr(), "3");
  const ekvo::Session& s = ekvo::link().session;
  EXPECT_EQ(s.ConfigFlags, before.ConfigFlags);
  EXPECT_EQ(s.GoodsCapacity, before.GoodsCapacity);
  EXPECT_EQ(s.NameLength, before.NameLength);
  EXPECT_EQ(s.DeptNameLength, before.DeptNameLength);
  EXPECT_EQ(s.ModelVers, before.ModelVers);
  EXPECT_EQ(s.DiscountsInReport, before.DiscountsInReport);
  EXPECT_EQ(s.GoodsCursor, 0);
  EXPECT_TRUE(s.open());
  EXPECT_EQ(barLen(), 13);
}

// A register outside the known list: 30 bytes are enough and the flags are
// in byte 15.
TEST_F(Queries7x8xTest, OlderRegister) {
  ekvosim::KeyProfile profile = keyProfile("700.02", "4B-01");
  profile.reportFlags = 5;
  start(profile);
  ASSERT_EQ(openSes(1, 9600, u"700.02", u"4B"), 1) << lastErr();
  EXPECT_EQ(ekvo::link().session.ModelVers, "700.02+4B-01");
  // No configuration is read: the capacity the model's table assumes is
  // no figure of the register's own.
  int32_t capacity = -1;
  EXPECT_EQ(EkvoGoodsCapacity(&capacity), 0);
  EXPECT_EQ(capacity, -1);

  uint8_t r501 = 9, r502 = 9, r503 = 9;
  ASSERT_EQ(repState(r501, r502, r503), 1);
  EXPECT_EQ(r501, 1);
  EXPECT_EQ(r502, 0);
  EXPECT_EQ(r503, 1);

  Bytes thirty = block(30);
  thirty[3] = 0x07;  // not the byte of these registers
  thirty[15] = 0x02;
  reg->pushAnswer("K923=", thirty);
  ASSERT_EQ(repState(r501, r502, r503), 1);
  EXPECT_EQ(r501, 0);
  EXPECT_EQ(r502, 1);
  EXPECT_EQ(r503, 0);
}

}  // namespace
