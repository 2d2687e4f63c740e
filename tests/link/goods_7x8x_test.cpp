// The goods routines of the keyboard-command family through the serial line
// to the simulated register: programming, deletion and read-out. One
// session per test (its identification takes two seconds by design); each
// test walks through the cases that share that register.
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "link/families/keys7x8x/keys7x8x.h"
#include "link/link.h"
#include "platform/codepage.h"
#include "sim/key_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::Bytes;
using ekvosim::KeyProfile;
using ekvosim::KeyRegister;
using ekvosim::SimArticle;
using ekvosim::keyBlock;
using ekvosim::keyProfile;
using ekvosim::keyText;
using Lines = std::vector<std::string>;

const std::string kTypeLine = "ТИП ОШИБКИ  - ненулевой байт результата операции:";
const std::string kClosing = "_____________________________________";

std::string ansi(const std::string& utf8) { return ekvo::platform::utf8ToCp1251(utf8); }

void put32(Bytes& b, int64_t v) {
  const auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

class Goods7x8xTest : public ekvotest::LinkTest {
 protected:
  void open(KeyProfile profile, const char16_t* model, const char16_t* version) {
    reg = std::make_shared<KeyRegister>(std::move(profile));
    sim = startSimulator(1, reg);
    ASSERT_EQ(openSes(1, 9600, model, version), 1) << lastErr();
    ekvo::link().DecimalSeparator = ',';
  }

  // The commands the register received from index `from` on, without the
  // "KK" that takes it out of an error answer.
  Lines commandsFrom(size_t from) const {
    const Lines all = reg->commands();
    Lines out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i] != "KK") out.push_back(all[i]);
    return out;
  }
  size_t commandTotal() const { return reg->commands().size(); }
  int count(std::string_view prefix) const { return reg->commandCount(prefix); }

  // Lets more than 900 ms pass: the next exchange reopens the channel and
  // the cached tables are gone.
  static void pauseOverIdle() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

  int32_t errCode() const { return ekvo::link().errors.ErrCode; }

  std::shared_ptr<KeyRegister> reg;
  std::unique_ptr<ekvosim::Simulator> sim;
};

// ---- programming

TEST_F(Goods7x8xTest, ProgrammingOnKnownRegister) {
  KeyProfile profile = keyProfile("800.01", "81-02");
  profile.passwordProtected = true;
  profile.password = 4321;
  profile.goodsCapacity = 2000;
  open(profile, u"800.01", u"8102");
  const std::string bread = ansi("Хлеб");

  // The capacity its configuration gave at the opening, asking nothing.
  const size_t asked = commandTotal();
  int32_t capacity = 0;
  EXPECT_EQ(EkvoGoodsCapacity(&capacity), 1);
  EXPECT_EQ(capacity, 2000);
  EXPECT_EQ(commandTotal(), asked);
  EXPECT_EQ(EkvoGoodsCapacity(nullptr), 0);

  // Any article but the last: the "=I" form; the password is read on first
  // use and kept.
  size_t mark = commandTotal();
  ASSERT_TRUE(ekvo::SetGds7x8x(ekvo::link(), 5, 4820000000017, bread, 12.5, 1.5, 2, true)) << lastErr();
  EXPECT_EQ(commandsFrom(mark), (Lines{"K923=47816=", "K918=47816=256=272=",
                                       "K611=4321=5=86767066=I1250=I2=I1=I1500=I4820000000017=IX"}));
  const ekvosim::GoodsBase base = reg->goods();
  ASSERT_NE(base.find(5), nullptr);
  SimArticle want;
  want.artic = 5;
  want.code = 4820000000017;
  want.name = ansi("ХЛЕБ") + std::string(20, ' ');
  want.price = 1250;
  want.quantity = 1500;
  want.dep = 2;
  want.taxGroup = 2;
  want.singleSale = true;
  EXPECT_EQ(*base.find(5), want);

  // The last article: the "=" form; a blank name is typed as one blank.
  mark = commandTotal();
  ASSERT_TRUE(ekvo::SetGds7x8x(ekvo::link(), 2000, 7, "   ", 0.29, 0, 1, false)) << lastErr();
  EXPECT_EQ(commandsFrom(mark), (Lines{"K611=4321=2000=01=29=1=0=0=7="}));

  // A price with a fraction goes out as text with the decimal separator;
  // the register refuses it, the fallback too, three times: error 10.
  mark = commandTotal();
  EXPECT_FALSE(ekvo::SetGds7x8x(ekvo::link(), 6, 1, "X", 12.345, 1, 1, false));
  EXPECT_EQ(errCode(), 10);
  const Lines sent = commandsFrom(mark);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], "K611=4321=6=57=I1234,5=I1=I0=I1000=I1=IX");
  EXPECT_EQ(sent[1], "KK612=4321=6=1234,5=XKK615=4321=6=1000=XKK614=4321=6=0=X");
  EXPECT_EQ(sent[4], sent[0]);
  EXPECT_EQ(lastErrorLines(),
            (Lines{"Ошибки при \"Программирование товара\":", " ", "SetGds7x8x (6, 1, X, 12,345, 1, 1, не одиночная)",
                   " ", kTypeLine, "10 - Ошибки программирования товара", " ", "Код ошибки ЭККА = E4\r", kClosing}));

  // K611 refused once: the field-by-field commands take its place.
  reg->pushAnswer("K611=", keyText("E5"));
  mark = commandTotal();
  ASSERT_TRUE(ekvo::SetGds7x8x(ekvo::link(), 7, 9, "Y", 3, 2, 1, true)) << lastErr();
  EXPECT_EQ(commandsFrom(mark), (Lines{"K611=4321=7=58=I300=I1=I1=I2000=I9=IX",
                                       "KK612=4321=7=300=XKK615=4321=7=2000=XKK614=4321=7=1=X"}));
  ASSERT_NE(reg->goods().find(7), nullptr);
  EXPECT_EQ(reg->goods().find(7)->price, 300);
  EXPECT_EQ(reg->goods().find(7)->quantity, 2000);

  // An answer other than a lone CR fails the attempt without the fallback;
  // the third attempt succeeds.
  reg->pushAnswer("K611=", keyText("0"));
  reg->pushAnswer("K611=", keyText("0"));
  const int k611 = count("K611"), kk612 = count("KK612");
  ekvo::link().errors.ErrCode = 0;  // as the export sets it
  ASSERT_TRUE(ekvo::SetGds7x8x(ekvo::link(), 8, 10, "Z", 1, 1, 1, false)) << lastErr();
  EXPECT_EQ(count("K611") - k611, 3);
  EXPECT_EQ(count("KK612") - kk612, 0);
  EXPECT_EQ(errCode(), 0);

  // A price or quantity that is no number is refused by the family's
  // driver before this routine runs (GoodsExports7x8xTest).

  // The password cannot be read: error 9, no programming command.
  ekvo::link().session.KeyPassword = "-";
  for (int i = 0; i < 3; ++i) reg->pushAnswer("K923=", keyBlock(Bytes(20, 0)));
  mark = commandTotal();
  EXPECT_FALSE(ekvo::SetGds7x8x(ekvo::link(), 9, 0, "N", 1, 1, 1, true));
  EXPECT_EQ(errCode(), 9);
  EXPECT_EQ(commandsFrom(mark), (Lines{"K923=47816=", "K923=47816=", "K923=47816="}));
  EXPECT_EQ(lastErrorLines(), (Lines{"Ошибки при \"Программирование товара\":", " ",
                                     "SetGds7x8x (9, 0, N, 1, 1, 1, одиночная, ", " ", kTypeLine,
                                     "9  - Ошибки при чтении пароля комманд ЭККА", kClosing}));
}

// ---- deletion on a register with K511

TEST_F(Goods7x8xTest, DeletionWithK511) {
  KeyProfile profile = keyProfile("800.01", "81-02");
  profile.passwordProtected = true;
  profile.password = 0;
  profile.goodsCapacity = 2000;
  profile.reportFlags = 0x05;  // report 502 not issued
  open(profile, u"800.01", u"8102");
  ekvosim::GoodsBase base;
  SimArticle a;
  a.artic = 3;
  a.name = "A";
  a.price = 100;
  base.put(3, a);
  reg->setGoods(base);

  size_t mark = commandTotal();
  EXPECT_FALSE(ekvo::Dell7x8x(ekvo::link()));
  EXPECT_EQ(errCode(), 12);
  EXPECT_EQ(commandsFrom(mark), (Lines{"K923=47816="}));
  EXPECT_EQ(lastErrorLines(),
            (Lines{"Ошибки при \"Удалении товаров из ЭККА\" (Dell7x8x)", " ", kTypeLine,
                   "12 - Ошибки:  Удаление базы товаров невозможно. Выданы не все z-отчеты", kClosing}));

  // Password 0: an empty prefix.
  profile.reportFlags = 0x07;
  reg->setProfile(profile);
  mark = commandTotal();
  ASSERT_TRUE(ekvo::Dell7x8x(ekvo::link())) << lastErr();
  EXPECT_EQ(commandsFrom(mark), (Lines{"K923=47816=", "K923=47816=", "K918=47816=256=272=", "K511=1=2000="}));
  EXPECT_TRUE(reg->goods().empty());

  // Refused twice, a lone CR on the third attempt: done.
  reg->pushAnswer("K511=", keyText("0"));
  reg->pushAnswer("K511=", keyText("E1"));
  int before = count("K511");
  ASSERT_TRUE(ekvo::Dell7x8x(ekvo::link())) << lastErr();
  EXPECT_EQ(count("K511") - before, 3);

  for (int i = 0; i < 3; ++i) reg->pushAnswer("K511=", keyText("E1"));
  before = count("K511");
  EXPECT_FALSE(ekvo::Dell7x8x(ekvo::link()));
  EXPECT_EQ(errCode(), 13);
  EXPECT_EQ(count("K511") - before, 3);
  EXPECT_EQ(lastErrorLines(), (Lines{"Ошибки при \"Удалении товаров из ЭККА\" (Dell7x8x)", " ", kTypeLine,
                                     "13 - Ошибки при удалении базы товаров из ЭККА (команда 511)", " ",
                                     "Код ошибки ЭККА = E1\r", kClosing}));
  // The tools tell a refusal from silence by the quoted answer.
  ekvotest::Bstr quoted;
  ASSERT_EQ(EkvoKeyErrorAnswer(quoted.out()), 1);
  EXPECT_EQ(quoted.utf8(), "E1\r");

  // No goods base to delete: refused as a configuration fault, nothing but
  // the report query sent.
  for (int32_t capacity : {0, -5}) {
    ekvo::link().session.GoodsCapacity = capacity;
    mark = commandTotal();
    EXPECT_FALSE(ekvo::Dell7x8x(ekvo::link()));
    EXPECT_EQ(errCode(), 3);
    EXPECT_EQ(commandsFrom(mark), (Lines{"K923=47816="}));
    EXPECT_EQ(lastErrorLines(), (Lines{"Ошибки при \"Удалении товаров из ЭККА\" (Dell7x8x)", " ", kTypeLine,
                                       "3  - Ошибки чтения конфигурации ЭККА (команда 928)", kClosing}));
    // A report that quotes no answer ends the last one's.
    ekvotest::Bstr none;
    EXPECT_EQ(EkvoKeyErrorAnswer(none.out()), 0);
    EXPECT_EQ(none.get(), nullptr);
  }
}

// ---- read-out on a current register with 8-byte codes and discount data

class ReadOut7x8xTest : public Goods7x8xTest {
 protected:
  void SetUp() override {
    Goods7x8xTest::SetUp();
    // 800.01+81-03: N 24, department names 20, configuration 0x96 (no
    // pay-outs bit, bit 7: records of 20 + 11 + 4), 18-digit bar codes and
    // discounts in the report.
    open(keyProfile("800.01", "81-03"), u"800.01", u"8103");
    ASSERT_EQ(ekvo::link().session.LongBarCode, 1);
    ASSERT_EQ(ekvo::link().session.DiscountsInReport, 1);
    ekvosim::GoodsBase base;
    for (int n = 1; n <= 6; ++n) base.put(static_cast<uint64_t>(n), article(n));
    reg->setGoods(base);
    for (int d = 1; d <= 16; ++d) reg->setDeptTaxGroup(d, (d + 2) % 6 + 1);
  }

  static SimArticle article(int n) {
    SimArticle a;
    a.artic = n;
    a.code = 100000000000000000ULL + static_cast<uint64_t>(n);  // 18 digits
    a.name = "ART " + std::to_string(n);
    a.name.resize(24, ' ');
    a.price = 1000 * n + 5;
    a.quantity = 2500 * n;
    a.dep = n;
    a.singleSale = n % 2 == 0;
    a.soldSum = 300 * n;
    a.soldQty = 10 * n;
    a.paidSum = 7 * n;
    a.paidQty = 3 * n;
    a.discountSale = 11 * n;
    a.markupSale = 12 * n;
    a.discountPayout = 13 * n;
    a.markupPayout = 14 * n;
    return a;
  }
  static int32_t taxOf(int dep) { return (dep + 2) % 6 + 1; }

  // The record as the register sends it, with `extra` reserved bytes.
  static Bytes record(const SimArticle& a, size_t extra) {
    Bytes d(a.name.begin(), a.name.end());
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<uint8_t>(a.code >> (8 * i)));
    d.push_back(static_cast<uint8_t>(((a.dep - 1) & 0x0F) | (a.singleSale ? 0x10 : 0)));
    for (int64_t v : {a.price, a.quantity, a.soldSum, a.soldQty, a.paidSum, a.paidQty, a.discountSale, a.markupSale,
                      a.discountPayout, a.markupPayout})
      put32(d, v);
    d.resize(d.size() + extra, 0);
    return keyBlock(d);
  }

  static void expectArticle(const ekvo::GoodsRecord& r, int n, bool payouts, bool discounts) {
    const SimArticle a = article(n);
    EXPECT_EQ(r.Artic, n);
    EXPECT_EQ(r.Code, static_cast<int64_t>(a.code));
    EXPECT_EQ(r.Name, a.name);
    EXPECT_DOUBLE_EQ(r.Price, a.price / 100.0);
    EXPECT_DOUBLE_EQ(r.Quantity, a.quantity / 1000.0);
    EXPECT_EQ(r.Dep, n);
    EXPECT_EQ(r.TaxGroup, taxOf(n));
    EXPECT_EQ(r.Sale1, a.singleSale ? 1 : 0);
    EXPECT_DOUBLE_EQ(r.Sum_Sale, a.soldSum / 100.0);
    EXPECT_DOUBLE_EQ(r.Qnt_Sale, a.soldQty / 1000.0);
    EXPECT_DOUBLE_EQ(r.Sum_Disburse, payouts ? a.paidSum / 100.0 : 0);
    EXPECT_DOUBLE_EQ(r.Qnt_Disburse, payouts ? a.paidQty / 1000.0 : 0);
    EXPECT_DOUBLE_EQ(r.DscntSum_Sale, discounts ? a.discountSale / 100.0 : 0);
    EXPECT_DOUBLE_EQ(r.MrkupSum_Sale, discounts ? a.markupSale / 100.0 : 0);
    EXPECT_DOUBLE_EQ(r.DscntSum_Disburse, discounts ? a.discountPayout / 100.0 : 0);
    EXPECT_DOUBLE_EQ(r.MrkupSum_Disburse, discounts ? a.markupPayout / 100.0 : 0);
  }

  Lines readLines(const std::string& call, const std::string& codeLine) const {
    return {"Ошибки при \"Чтении из ЭККА данных о продажах/выплатах:\"", " ", call, " ", kTypeLine, codeLine, kClosing};
  }
};

TEST_F(ReadOut7x8xTest, TablesCachedWhileExchangesFollowClosely) {
  // Without bit 5 of the configuration GetGds7x8x gives no pay-outs, and
  // the tables are read once.
  size_t mark = commandTotal();
  ekvo::GoodsRecord r;
  ASSERT_TRUE(ekvo::GetGds7x8x(ekvo::link(), 3, false, r)) << lastErr();
  expectArticle(r, 3, false, false);
  EXPECT_EQ(commandsFrom(mark), (Lines{"K925=47816=3=3=", "K928=47816=", "K920=47816="}));
  EXPECT_EQ(ekvo::link().session.GoodsCursor, 3);

  // GetGdsDM7x8x within 900 ms: only K925, pay-outs and discount sums read.
  mark = commandTotal();
  ASSERT_TRUE(ekvo::GetGdsDM7x8x(ekvo::link(), 4, false, r)) << lastErr();
  expectArticle(r, 4, true, true);
  EXPECT_EQ(commandsFrom(mark), (Lines{"K925=47816=4=4="}));

  // After a pause both tables again. The configuration byte of a register
  // with 8-byte codes is byte 5: byte 3 says otherwise here and is ignored.
  pauseOverIdle();
  Bytes config(30, 0);
  config[0] = 0xA0;
  config[2] = 0x96;
  reg->pushAnswer("K928=", keyBlock(config));
  mark = commandTotal();
  ASSERT_TRUE(ekvo::GetGds7x8x(ekvo::link(), 6, false, r)) << lastErr();
  expectArticle(r, 6, false, false);
  EXPECT_EQ(commandsFrom(mark), (Lines{"K925=47816=6=6=", "K928=47816=", "K920=47816="}));

  // A K928 answer of 35 bytes is not the configuration: three of them fail
  // the read with 3; the cursor has moved all the same.
  pauseOverIdle();
  for (int i = 0; i < 3; ++i) reg->pushAnswer("K928=", keyBlock(Bytes(31, 0)));
  EXPECT_FALSE(ekvo::GetGds7x8x(ekvo::link(), 2, false, r));
  EXPECT_EQ(errCode(), 3);
  EXPECT_EQ(ekvo::link().session.GoodsCursor, 2);
  EXPECT_EQ(lastErrorLines(),
            readLines("GetGds7x8x (2, первый товар)", "3  - Ошибки чтения конфигурации ЭККА (команда 928)"));

  // A department whose record lies beyond the table received: 7, never a
  // tax group from bytes that are not part of the table.
  pauseOverIdle();
  reg->setDeptCount(4);
  ekvo::link().session.GoodsCursor = 4;
  EXPECT_FALSE(ekvo::GetGds7x8x(ekvo::link(), 0, true, r));
  EXPECT_EQ(errCode(), 7);
  EXPECT_EQ(lastErrorLines(),
            readLines("GetGds7x8x (5, следующий товар)", "7  - Ошибки чтения информации об отделе (команда 920)"));
  ASSERT_TRUE(ekvo::GetGds7x8x(ekvo::link(), 4, false, r)) << lastErr();
  EXPECT_EQ(r.TaxGroup, taxOf(4));
}

TEST_F(ReadOut7x8xTest, ArticlePositionAndAnswerLengths) {
  ekvo::GoodsRecord r;
  // Two short answers (51 bytes; 50 + 2 are needed without discounts and
  // with 18-digit codes), then a good one on the third attempt.
  ekvo::link().session.DiscountsInReport = 0;
  reg->pushAnswer("K925=", keyBlock(Bytes(47, 0)));
  reg->pushAnswer("K925=", keyBlock(Bytes(47, 0)));
  reg->pushAnswer("K925=", record(article(1), 0));
  int before = count("K925");
  ASSERT_TRUE(ekvo::GetGds7x8x(ekvo::link(), 0, true, r)) << lastErr();
  EXPECT_EQ(count("K925") - before, 3);
  expectArticle(r, 1, false, false);
  ekvo::link().session.DiscountsInReport = 1;

  // Three short answers fail the read with 6; the cursor has advanced, so
  // the next read takes the article after the failed one.
  for (int i = 0; i < 3; ++i) reg->pushAnswer("K925=", keyBlock(Bytes(60, 0)));
  EXPECT_FALSE(ekvo::GetGds7x8x(ekvo::link(), 0, true, r));
  EXPECT_EQ(errCode(), 6);
  EXPECT_EQ(lastErrorLines(),
            readLines("GetGds7x8x (2, следующий товар)", "6  - Ошибки чтения информации о товаре (команда 925)"));
  size_t mark = commandTotal();
  ASSERT_TRUE(ekvo::GetGds7x8x(ekvo::link(), 0, true, r)) << lastErr();
  EXPECT_EQ(commandsFrom(mark).front(), "K925=47816=3=3=");
  expectArticle(r, 3, false, false);

  // The register's error answer is its word on that number (no such
  // article): it is asked once, where short answers are asked three times.
  reg->pushAnswer("K925=", keyText("E3"));
  before = count("K925");
  EXPECT_FALSE(ekvo::GetGds7x8x(ekvo::link(), 0, true, r));
  EXPECT_EQ(count("K925") - before, 1);
  EXPECT_EQ(errCode(), 6);

  // A walk in which one answer is longer than the 80 bytes taken: its tail
  // is no answer to the next article. Every article keeps its own data.
  ekvo::link().session.GoodsCursor = 0;
  reg->pushAnswer("K925=47816=2=2=", record(article(2), 40));
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(ekvo::GetGdsDM7x8x(ekvo::link(), 0, true, r)) << n << ": " << lastErr();
    expectArticle(r, n, true, true);
  }
}

// ---- an older register

TEST_F(Goods7x8xTest, OlderRegister) {
  // Version 1B of model 700.02 is no known model+version: N 11, department
  // names 11, the older layouts. A small base keeps the deletion short.
  KeyProfile profile = keyProfile("700.02", "1B-01");
  profile.nameLength = 11;
  profile.deptNameLength = 11;
  profile.goodsCapacity = 8;
  profile.reportFlags = 0x07;
  open(profile, u"700.02", u"1B");
  ekvo::Session& s = ekvo::link().session;
  ASSERT_EQ(s.ModelVers, "700.02+1B-01");
  // Not asked for its configuration, it told no capacity of its own.
  int32_t capacity = -1;
  EXPECT_EQ(EkvoGoodsCapacity(&capacity), 0);
  EXPECT_EQ(capacity, -1);
  s.GoodsCapacity = 8;

  // K611 refused: on this register the routine gives up at once, with no
  // fallback, no report and no error code.
  reg->pushAnswer("K611=", keyText("E2"));
  size_t mark = commandTotal();
  EXPECT_FALSE(ekvo::SetGds7x8x(ekvo::link(), 1, 5, "A", 1, 1, 1, false));
  EXPECT_EQ(errCode(), 0);
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));
  EXPECT_EQ(commandsFrom(mark), (Lines{"K923=47816=", "K611=64837=1=34=I100=I1=I0=I1000=I5=IX"}));

  for (int n = 1; n <= 8; ++n)
    ASSERT_TRUE(ekvo::SetGds7x8x(ekvo::link(), n, 4000 + n, "MOLOKO " + std::to_string(n), n + 0.5, 2 * n, n, n == 3))
        << n << ": " << lastErr();
  reg->setDeptTaxGroup(3, 5);
  ekvosim::GoodsBase base = reg->goods();
  base.find(3)->soldQty = 4000;
  base.find(3)->soldSum = 1400;
  reg->setGoods(base);

  // The older record: the price with its flag, the sum as price × quantity
  // sold; no configuration query on these registers.
  ekvo::GoodsRecord r;
  const int k928 = count("K928");
  ASSERT_TRUE(ekvo::GetGds7x8x(ekvo::link(), 3, false, r)) << lastErr();
  EXPECT_EQ(count("K928"), k928);
  EXPECT_EQ(r.Artic, 3);
  EXPECT_EQ(r.Code, 4003);
  EXPECT_EQ(r.Name, "MOLOKO 3   ");
  EXPECT_DOUBLE_EQ(r.Price, 3.5);
  EXPECT_DOUBLE_EQ(r.Quantity, 6);
  EXPECT_DOUBLE_EQ(r.Qnt_Sale, 4);
  EXPECT_DOUBLE_EQ(r.Sum_Sale, 14);
  EXPECT_EQ(r.Dep, 3);
  EXPECT_EQ(r.TaxGroup, 5);
  EXPECT_EQ(r.Sale1, 1);
  // Without the flag the field is the sum of sales and the price is 0.
  reg->setOlderPriceField(false);
  ASSERT_TRUE(ekvo::GetGds7x8x(ekvo::link(), 3, false, r)) << lastErr();
  EXPECT_EQ(r.Price, 0);
  EXPECT_DOUBLE_EQ(r.Sum_Sale, 14);

  // No discount data on this register: 8, and the cursor stays.
  s.GoodsCursor = 3;
  EXPECT_FALSE(ekvo::GetGdsDM7x8x(ekvo::link(), 0, true, r));
  EXPECT_EQ(errCode(), 8);
  EXPECT_EQ(s.GoodsCursor, 3);
  EXPECT_EQ(lastErrorLines(),
            (Lines{"Ошибки при \"Чтении из ЭККА данных о продажах/выплатах/наценках/скидках:\"", " ",
                   "GetGdsDM7x8x (4, следующий товар)", " ", kTypeLine,
                   "8  - Для этой версии ЭККА функция GetGdsDM7x8x недействительна", kClosing}));

  // The deletion overwrites every article; a failure at article 7 leaves 1
  // to 6 empty and the rest as they were.
  for (int i = 0; i < 3; ++i) reg->pushAnswer("K611=64837=7=", keyText("E3"));
  EXPECT_FALSE(ekvo::Dell7x8x(ekvo::link()));
  EXPECT_EQ(errCode(), 11);
  base = reg->goods();
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(base.find(static_cast<uint64_t>(n)), nullptr) << n;
  EXPECT_NE(base.find(7), nullptr);
  EXPECT_NE(base.find(8), nullptr);
  EXPECT_EQ(lastErrorLines(), (Lines{"Ошибки при \"Удалении товаров из ЭККА\":", " ", "ZapGds7x8x (7)", " ", kTypeLine,
                                     "11 - Ошибки при удалении товара из ЭККА", " ", "Код ошибки ЭККА = E3\r",
                                     kClosing}));

  mark = commandTotal();
  ASSERT_TRUE(ekvo::Dell7x8x(ekvo::link())) << lastErr();
  Lines expected = {"K923=47816="};
  for (int n = 1; n < 8; ++n) expected.push_back("K611=64837=" + std::to_string(n) + "=01=I0=I1=I0=I0=I0=IX");
  expected.push_back("K611=64837=8=01=0=1=0=0=0=");
  EXPECT_EQ(commandsFrom(mark), expected);
  EXPECT_TRUE(reg->goods().empty());
}

}  // namespace

namespace {

// The one full overwrite deletion of the suite: an older register of 2000
// articles, every number overwritten, the last one with the "=" form.
TEST_F(Goods7x8xTest, FullOverwriteDeletion) {
  KeyProfile profile = keyProfile("700.02", "4B-01");
  profile.reportFlags = 0x07;
  open(profile, u"700.02", u"4B");
  ASSERT_EQ(ekvo::link().session.GoodsCapacity, 2000);
  ekvosim::GoodsBase base;
  for (uint64_t n : {1u, 999u, 2000u}) {
    SimArticle a;
    a.artic = static_cast<int32_t>(n);
    a.name = "A";
    a.price = 5;
    base.put(n, a);
  }
  reg->setGoods(base);

  const size_t mark = commandTotal();
  ASSERT_TRUE(ekvo::Dell7x8x(ekvo::link())) << lastErr();
  const Lines sent = commandsFrom(mark);
  ASSERT_EQ(sent.size(), 2002u);  // K923 (reports), K923 (password), 2000 × K611
  EXPECT_EQ(sent[0], "K923=47816=");
  for (int n = 1; n < 2000; ++n)
    ASSERT_EQ(sent[static_cast<size_t>(n) + 1], "K611=64837=" + std::to_string(n) + "=01=I0=I1=I0=I0=I0=IX") << n;
  EXPECT_EQ(sent.back(), "K611=64837=2000=01=0=1=0=0=0=");
  EXPECT_TRUE(reg->goods().empty());
}

}  // namespace
