// Identification of keyboard-command registers by OpenSes, against the
// simulated register over a pseudo-terminal. The first identification of a
// register waits two seconds for its version message by design, so each
// test shares one register among several sessions.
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

Bytes block(size_t length) { return keyBlock(Bytes(length - 4, 0)); }

int count(const std::vector<std::string>& commands, size_t from, const std::string& command) {
  int n = 0;
  for (size_t i = from; i < commands.size(); ++i) n += commands[i] == command;
  return n;
}

class Ecr7x8xTest : public ekvotest::LinkTest {
 protected:
  void start(ekvosim::KeyProfile profile) {
    reg = std::make_shared<KeyRegister>(std::move(profile));
    sim = startSimulator(1, reg);
  }

  static std::vector<std::string> reportOf(const std::string& codeLine) {
    return {"Ошибки при выполнении функции Ecr7x8x - \"Определение типа ЭККА\"", " ",
            "ТИП ОШИБКИ  - ненулевой байт результата операции:", codeLine,
            "_____________________________________"};
  }

  void expectNoSession() {
    const ekvo::Link& l = ekvo::link();
    EXPECT_EQ(l.channel.OpenPort, 0);
    EXPECT_FALSE(l.session.open());
    EXPECT_EQ(l.session.Port, 0);
    EXPECT_EQ(l.session.LongBarCode, 0);
  }

  std::shared_ptr<KeyRegister> reg;
  std::unique_ptr<ekvosim::Simulator> sim;
};

struct IdCase {
  const char* model;       // the register's
  char modelChar;
  const char* version;
  uint8_t indicator;
  const char16_t* openModel;  // what OpenSes is told
  const char16_t* openVersion;
  const char* modelVers;
  uint8_t flags;
  int32_t capacity, nameLength, deptNameLength;
  uint8_t discounts, longBarCode;
  int k928, k923;
};

// Each case is a new register session: CloseSes empties the version text,
// so OpenSes waits for the register's version message again.
TEST_F(Ecr7x8xTest, IdentifiesEachKindOfRegister) {
  const IdCase cases[] = {
      // "F" is a 700.02; 72-01 reads the configuration but no indicator.
      {"700.02", 'F', "72-01", 0xC0, u"700.02", u"7201", "700.02+72-01", 149, 3000, 16, 12, 0, 0, 1, 0},
      // "E" is an 800.01; 81-01 takes the discount bit, never the bar-code bit.
      {"800.01", 'E', "81-01", 0xC0, u"800.01", u"8101", "800.01+81-01", 150, 4000, 24, 20, 1, 0, 1, 1},
      {"800.01", '6', "81-03", 0x80, u"800.01", u"8103", "800.01+81-03", 150, 8000, 24, 20, 0, 1, 1, 1},
      // Versions outside the list: assumed values, no further query.
      {"700.02", '2', "4B-01", 0xC0, u"700.02", u"4B", "700.02+4B-01", 243, 2000, 11, 11, 0, 0, 0, 0},
      {"700.02", '2', "72-99", 0xC0, u"700.02", u"7210", "700.02+72-99", 147, 2000, 11, 11, 0, 0, 0, 0},
      {"800.04", '8', "7B-01", 0xC0, u"800.04", u"7B", "800.04+7B-01", 146, 2400, 14, 12, 0, 0, 0, 0},
  };
  ekvosim::KeyProfile first = keyProfile(cases[0].model, cases[0].version);
  start(first);
  for (const IdCase& c : cases) {
    ekvosim::KeyProfile p = keyProfile(c.model, c.version);
    p.modelChar = c.modelChar;
    p.indicator = c.indicator;
    reg->setProfile(p);
    const size_t before = reg->commands().size();
    const int messages = reg->versionMessagesSent();

    closeSes(u"700.02", u"7201");
    ASSERT_EQ(openSes(1, 9600, c.openModel, c.openVersion), 1) << c.modelVers << " " << lastErr();
    const ekvo::Session& s = ekvo::link().session;
    EXPECT_EQ(s.ModelVers, c.modelVers);
    EXPECT_EQ(s.DeviceVersion, c.version);
    EXPECT_EQ(s.ConfigFlags, c.flags) << c.modelVers;
    EXPECT_EQ(s.GoodsCapacity, c.capacity) << c.modelVers;
    EXPECT_EQ(s.NameLength, c.nameLength) << c.modelVers;
    EXPECT_EQ(s.DeptNameLength, c.deptNameLength) << c.modelVers;
    EXPECT_EQ(s.DiscountsInReport, c.discounts) << c.modelVers;
    EXPECT_EQ(s.LongBarCode, c.longBarCode) << c.modelVers;
    int32_t barLen = 0;
    EXPECT_EQ(GetBarLen(&barLen), 1);
    EXPECT_EQ(barLen, c.longBarCode ? 18 : 13);
    EXPECT_EQ(reg->versionMessagesSent(), messages + 1);

    const std::vector<std::string> commands = reg->commands();
    EXPECT_EQ(count(commands, before, "K916=47816=9=29="), 1) << c.modelVers;
    EXPECT_EQ(count(commands, before, "K928=47816="), c.k928) << c.modelVers;
    EXPECT_EQ(count(commands, before, "K923=47816="), c.k923) << c.modelVers;
    EXPECT_EQ(lastErr(), "0");
  }
}

// A re-open keeps the version text (the register sends no second message
// and none is awaited); CloseSes empties it, and the next OpenSes reads it
// again from the register.
TEST_F(Ecr7x8xTest, VersionTextKeptAcrossReopen) {
  start(keyProfile("800.01", "81-03"));
  ASSERT_EQ(openSes(1, 9600, u"800.01", u"8103"), 1) << lastErr();
  EXPECT_EQ(ekvo::link().session.ModelVers, "800.01+81-03");

  reg->setNoVersionMessage(true);
  reg->setProfile(keyProfile("800.01", "81-02"));
  ASSERT_EQ(openSes(1, 9600, u"800.01", u"8102"), 1) << lastErr();
  EXPECT_EQ(ekvo::link().session.ModelVers, "800.01+81-03");
  EXPECT_EQ(ekvo::link().session.DeviceVersion, "81-03");
  EXPECT_EQ(reg->versionMessagesSent(), 1);

  ASSERT_EQ(closeSes(u"800.01", u"8102"), 1);
  EXPECT_TRUE(ekvo::link().session.DeviceVersion.empty());
  reg->setNoVersionMessage(false);
  ASSERT_EQ(openSes(1, 9600, u"800.01", u"8102"), 1) << lastErr();
  EXPECT_EQ(ekvo::link().session.ModelVers, "800.01+81-02");
  EXPECT_EQ(reg->versionMessagesSent(), 2);
}

// Over-long version lines make the link wait again; short ones are read
// past. The version comes from the 18-byte line only.
TEST_F(Ecr7x8xTest, VersionMessageOnlyFromAnEighteenByteLine) {
  start(keyProfile("700.03", "73-01"));
  reg->setVersionPrelude({keyText("V99-99 01.02.20245"), keyText("V88-88 01.02.202")});
  ASSERT_EQ(openSes(1, 9600, u"700.03", u"7301"), 1) << lastErr();
  EXPECT_EQ(ekvo::link().session.ModelVers, "700.03+73-01");
}

// Configuration answers of 33 and 35 bytes are failed attempts; the third
// attempt counts. Three bad ones are error 3, and a failed identification
// leaves no session and no open port.
TEST_F(Ecr7x8xTest, ConfigurationAnswerMustBe34Bytes) {
  start(keyProfile("700.02", "72-05"));
  reg->pushAnswer("K928=", block(33));
  reg->pushAnswer("K928=", block(35));
  ASSERT_EQ(openSes(1, 9600, u"700.02", u"7205"), 1) << lastErr();
  EXPECT_EQ(count(reg->commands(), 0, "K928=47816="), 3);
  EXPECT_EQ(ekvo::link().session.GoodsCapacity, 6000);

  reg->pushAnswer("K928=", block(33));
  reg->pushAnswer("K928=", block(35));
  reg->pushAnswer("K928=", block(33));
  EXPECT_EQ(openSes(1, 9600, u"700.02", u"7205"), 0);
  EXPECT_EQ(lastErr(), "3");
  EXPECT_EQ(lastErrorLines(), reportOf("3  - Ошибки чтения конфигурации ЭККА (команда 928)"));
  expectNoSession();
}

// The other identification failures: no 24-byte model answer (1), a
// 24-byte error answer (no report, code 0), an unknown model character (2),
// no 40-byte indicator answer (4).
TEST_F(Ecr7x8xTest, IdentificationFailures) {
  start(keyProfile("800.05", "85-02"));

  reg->pushAnswer("K916=", block(23));
  reg->pushAnswer("K916=", block(25));
  EXPECT_EQ(openSes(1, 9600, u"800.05", u"8502"), 0);
  EXPECT_EQ(lastErr(), "1");
  EXPECT_EQ(lastErrorLines(), reportOf("1  - Ошибки при чтении \"модели+версии ЭККА\""));
  EXPECT_EQ(count(reg->commands(), 0, "K916=47816=9=29="), 2);
  expectNoSession();

  const std::string before = readFile("EcrOffline.LastError");
  reg->pushAnswer("K916=", keyText("E" + std::string(22, '9')));
  EXPECT_EQ(openSes(1, 9600, u"800.05", u"8502"), 0);
  EXPECT_EQ(lastErr(), "0");
  EXPECT_EQ(readFile("EcrOffline.LastError"), before);
  expectNoSession();

  ekvosim::KeyProfile unknown = keyProfile("800.05", "85-02");
  unknown.modelChar = 'X';
  reg->setProfile(unknown);
  EXPECT_EQ(openSes(1, 9600, u"800.05", u"8502"), 0);
  EXPECT_EQ(lastErr(), "2");
  EXPECT_EQ(lastErrorLines(), reportOf("2  - Неизвестная \"модель+версия ЭККА\""));
  expectNoSession();
  // The version text read on the way stays for the next attempt.
  EXPECT_EQ(ekvo::link().session.DeviceVersion, "85-02");

  reg->setProfile(keyProfile("800.05", "85-02"));
  for (int i = 0; i < 3; ++i) reg->pushAnswer("K923=", block(39));
  EXPECT_EQ(openSes(1, 9600, u"800.05", u"8502"), 0);
  EXPECT_EQ(lastErr(), "4");
  EXPECT_EQ(lastErrorLines(),
            reportOf("4  - Ошибки чтения индикатора регистрации скидок/наценок в отчете по товарам"));
  expectNoSession();

  // An indicator answer of 41 bytes is accepted.
  reg->pushAnswer("K923=", [] { Bytes b = block(41); b[10] = 0x40; return b; }());
  ASSERT_EQ(openSes(1, 9600, u"800.05", u"8502"), 1) << lastErr();
  EXPECT_EQ(ekvo::link().session.DiscountsInReport, 1);
  EXPECT_EQ(ekvo::link().session.LongBarCode, 0);
}

// A register that never sends its version message: the wait ends after
// 30 s and the identification fails as one without a version text.
TEST_F(Ecr7x8xTest, VersionMessageWaitIsBounded) {
  start(keyProfile("700.02", "72-01"));
  reg->setNoVersionMessage(true);
  EXPECT_EQ(openSes(1, 9600, u"700.02", u"7201"), 0);
  EXPECT_EQ(lastErr(), "2");
  EXPECT_TRUE(ekvo::link().session.DeviceVersion.empty());
  expectNoSession();
}

}  // namespace
