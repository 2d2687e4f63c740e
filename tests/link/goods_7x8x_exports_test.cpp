// SetGoods, GetGoods, GetGoodsDM and DellAllGds on a keyboard-command
// register, through the exports and the serial line to the simulator: the
// round trip of programmed articles through a goods base of a few hundred.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/codepage.h"
#include "sim/key_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::KeyProfile;
using ekvosim::KeyRegister;
using ekvosim::SimArticle;
using ekvosim::keyProfile;
using ekvotest::Bstr;

// One article as the caller programs it, and its name as the register
// keeps it (its own letters, padded to its name length).
struct Written {
  int32_t artic;
  std::u16string code;
  std::u16string name;
  double price;
  double quantity;
  int32_t dep;
  uint32_t sale1;
  std::string storedName;  // UTF-8, before padding
  std::string storedCode;
};

// What a read gives back.
struct Read {
  int32_t artic = -1;
  Bstr code, name;
  double price = -1, quantity = -1;
  int32_t dep = -1, tax = -1;
  double qntSale = -1, sumSale = -1, qntDisb = -1, sumDisb = -1;
  uint8_t sale1 = 9;
  double dscntSale = -1, mrkupSale = -1, dscntDisb = -1, mrkupDisb = -1;
};

class GoodsExports7x8xTest : public ekvotest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // 700.02+72-05: names of 24, 18-digit codes, discount data, K511. A
    // base of 300 articles, 250 of them already programmed.
    KeyProfile profile = keyProfile("700.02", "72-05");
    profile.goodsCapacity = 300;
    profile.passwordProtected = true;
    profile.password = 777;
    profile.reportFlags = 0x07;
    reg = std::make_shared<KeyRegister>(profile);
    ekvosim::GoodsBase base;
    for (int n = 1; n <= 250; ++n) {
      SimArticle a;
      a.artic = n;
      a.code = 1000 + static_cast<uint64_t>(n);
      a.name = "SEED " + std::to_string(n);
      a.name.resize(24, ' ');
      a.price = 100 * n;
      a.quantity = 1000;
      a.dep = (n - 1) % 16 + 1;
      a.taxGroup = (a.dep - 1) % 6 + 1;
      base.put(static_cast<uint64_t>(n), a);
    }
    reg->setGoods(base);
    sim = startSimulator(1, reg);
    ASSERT_EQ(openSes(1, 9600, u"700.02", u"7205"), 1) << lastErr();
    ASSERT_EQ(ekvo::link().session.GoodsCapacity, 300);
  }

  uint8_t setGoods(const Written& w) {
    Bstr code(w.code), name(w.name);
    return SetGoods(w.artic, code.get(), name.get(), w.price, w.quantity, w.dep, 1, w.sale1);
  }
  uint8_t getGoods(const char16_t* number, bool next, Read& r) {
    Bstr n(number);
    return GetGoods(n.get(), next ? 1 : 0, &r.artic, r.code.out(), r.name.out(), &r.price, &r.quantity, &r.dep,
                    &r.tax, &r.qntSale, &r.sumSale, &r.qntDisb, &r.sumDisb, &r.sale1);
  }
  uint8_t getGoodsDM(int32_t number, bool next, Read& r) {
    return GetGoodsDM(number, next ? 1 : 0, &r.artic, r.code.out(), r.name.out(), &r.price, &r.quantity, &r.dep,
                      &r.tax, &r.qntSale, &r.sumSale, &r.qntDisb, &r.sumDisb, &r.sale1, &r.dscntSale, &r.mrkupSale,
                      &r.dscntDisb, &r.mrkupDisb);
  }

  static void expectWritten(const Read& r, const Written& w) {
    // Padded to 24 of the register's characters, in which "№" takes two.
    const std::string stored = ekvo::platform::utf8ToCp1251(w.storedName);
    const size_t numberSigns = static_cast<size_t>(std::count(stored.begin(), stored.end(), '\xB9'));
    const std::string name =
        ekvo::platform::cp1251ToUtf8(stored + std::string(24 - stored.size() - numberSigns, ' '));
    EXPECT_EQ(r.artic, w.artic);
    EXPECT_EQ(r.code.utf8(), w.storedCode);
    EXPECT_EQ(r.name.utf8(), name);
    EXPECT_DOUBLE_EQ(r.price, w.price);
    EXPECT_DOUBLE_EQ(r.quantity, w.quantity);
    EXPECT_EQ(r.dep, w.dep);
    EXPECT_EQ(r.tax, (w.dep - 1) % 6 + 1);  // the register's department table
    EXPECT_EQ(r.sale1, (w.sale1 & 0xFF) == 1 ? 1 : 0);
    EXPECT_EQ(r.qntSale, 0);
    EXPECT_EQ(r.sumSale, 0);
  }

  std::shared_ptr<KeyRegister> reg;
  std::unique_ptr<ekvosim::Simulator> sim;
};

TEST_F(GoodsExports7x8xTest, RoundTrip) {
  const std::vector<Written> written = {
      {1, u"4820000000017", u"Хліб білий", 12.5, 1.5, 2, 1, "ХЛІБ БІЛИЙ", "4820000000017"},
      {2, u" 123456789012345678 ", u"MOLOKO 3.2%", 0.29, 0, 16, 0, "MOLOKO 3.2%", "123456789012345678"},
      {3, u"", u"   ", 0.01, 0.001, 1, 0x101, " ", "0"},  // blank name: one blank; low byte of Sale1 is 1
      {299, u"7", u"№5 Тест", 99999.99, 1234.567, 5, 0x100, "№5 ТЕСТ", "7"},
      {300, u"42", u"LAST", 1, 1, 3, 1, "LAST", "42"},  // the capacity: the "=" form
  };
  for (const Written& w : written) ASSERT_EQ(setGoods(w), 1) << w.artic << ": " << lastErr();
  EXPECT_EQ(reg->commands().back(), "K611=777=300=45345253=100=3=1=1000=42=");

  // SetGoods put the cursor back: Next reads article 1, then 2 and 3.
  Read r;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(getGoods(u"", true, r), 1) << i << ": " << lastErr();
    expectWritten(r, written[i]);
  }
  // An article programmed before is untouched by the others.
  ASSERT_EQ(getGoods(u"4", false, r), 1) << lastErr();
  EXPECT_EQ(r.code.utf8(), "1004");
  EXPECT_DOUBLE_EQ(r.price, 4);
  // GetGoodsDM at 299, then Next: 300.
  ASSERT_EQ(getGoodsDM(299, false, r), 1) << lastErr();
  expectWritten(r, written[3]);
  EXPECT_EQ(r.dscntSale, 0);
  ASSERT_EQ(getGoodsDM(0, true, r), 1) << lastErr();
  expectWritten(r, written[4]);
  EXPECT_EQ(ekvo::link().session.GoodsCursor, 300);

  // Sales, pay-outs, discounts and mark-ups as the register books them.
  ekvosim::GoodsBase base = reg->goods();
  SimArticle& sold = *base.find(2);
  sold.soldQty = 3500;
  sold.soldSum = 101;
  sold.paidQty = 500;
  sold.paidSum = 15;
  sold.discountSale = 3;
  sold.markupSale = 4;
  sold.discountPayout = 5;
  sold.markupPayout = 6;
  reg->setGoods(base);
  ASSERT_EQ(getGoodsDM(2, false, r), 1) << lastErr();
  EXPECT_DOUBLE_EQ(r.qntSale, 3.5);
  EXPECT_DOUBLE_EQ(r.sumSale, 1.01);
  EXPECT_DOUBLE_EQ(r.qntDisb, 0.5);
  EXPECT_DOUBLE_EQ(r.sumDisb, 0.15);
  EXPECT_DOUBLE_EQ(r.dscntSale, 0.03);
  EXPECT_DOUBLE_EQ(r.mrkupSale, 0.04);
  EXPECT_DOUBLE_EQ(r.dscntDisb, 0.05);
  EXPECT_DOUBLE_EQ(r.mrkupDisb, 0.06);
  // Without bit 5 of the configuration GetGoods gives no pay-outs.
  ASSERT_EQ(ekvo::link().session.ConfigFlags & 0x20, 0);
  ASSERT_EQ(getGoods(u"2", false, r), 1) << lastErr();
  EXPECT_EQ(r.qntDisb, 0);
  EXPECT_EQ(r.sumDisb, 0);

  // DellAllGds: K511 over the whole capacity, the cursor back to 0.
  ASSERT_EQ(DellAllGds(), 1) << lastErr();
  EXPECT_EQ(reg->commands().back(), "K511=777=1=300=");
  EXPECT_TRUE(reg->goods().empty());
  EXPECT_EQ(ekvo::link().session.GoodsCursor, 0);
  EXPECT_EQ(lastErr(), "0");

  // A failed read writes none of the outputs.
  reg->pushAnswer("K925=", ekvosim::keyText("E3"));
  Read untouched;
  EXPECT_EQ(getGoods(u"5", false, untouched), 0);
  EXPECT_EQ(lastErr(), "6");
  EXPECT_EQ(untouched.artic, -1);
  EXPECT_EQ(untouched.price, -1);
  EXPECT_TRUE(untouched.name.str().empty());
}

// Every article of the base programmed anew, then one walk over it: each
// article comes back with what was written for it, none with its
// neighbour's data.
// Not a number, or no end to it: refused before anything is sent, with
// the export's own report.
TEST_F(GoodsExports7x8xTest, AmountThatIsNoNumberIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double price, quantity;
  } bad[] = {{nan, 1}, {1, inf}, {-inf, 1}, {1, -nan}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::to_string(b.price) + " " + std::to_string(b.quantity));
    const size_t sent = reg->commands().size();
    EXPECT_EQ(setGoods({9, u"0", u"N", b.price, b.quantity, 1, 0, "", ""}), 0);
    EXPECT_EQ(ekvo::link().errors.ErrCode, 401);
    EXPECT_EQ(reg->commands().size(), sent);
    EXPECT_EQ(lastErrorLines(), (std::vector<std::string>{"Функция SetGoods   ОШИБКИ:",
                                                           "ТИП ОШИБКИ  - ошибки прикладного ПО:",
                                                           "    401 - Заданы неверные параметры для функции",
                                                           std::string(37, '_')}));
  }
}

TEST_F(GoodsExports7x8xTest, WalkOverAWholeBase) {
  std::vector<Written> written;
  for (int32_t n = 1; n <= 300; ++n) {
    const std::string name = "ТОВАР " + std::to_string(n);
    const std::string code = std::to_string(4820000000000 + n * 7);
    written.push_back({n, ekvo::platform::utf8ToUtf16(code), ekvo::platform::utf8ToUtf16(name), n * 101 / 100.0,
                       n * 125 / 1000.0, n % 16 + 1, static_cast<uint32_t>(n % 2), name, code});
  }
  for (const Written& w : written) ASSERT_EQ(setGoods(w), 1) << w.artic << ": " << lastErr();

  Read r;
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(getGoods(u"1", i > 0, r), 1) << i << ": " << lastErr();
    expectWritten(r, written[i]);
  }
  EXPECT_EQ(ekvo::link().session.GoodsCursor, 300);
}

}  // namespace
