// The simulated keyboard-command register's goods base on its own, byte for
// byte: programming commands applied, article and department answers in
// the layout of each generation.
#include <gtest/gtest.h>

#include <string>

#include "sim/key_register.h"

namespace {

using ekvosim::Bytes;
using ekvosim::KeyRegister;
using ekvosim::SimArticle;
using ekvosim::keyProfile;

class CollectingLine : public ekvosim::Line {
 public:
  void send(std::span<const uint8_t> bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
  void pause(int) override {}
  uint64_t nowMs() const override { return 100000; }
  Bytes sent;
};

std::string run(KeyRegister& reg, const std::string& command) {
  CollectingLine line;
  for (char c : command + "\r") reg.received(static_cast<uint8_t>(c), line);
  return std::string(line.sent.begin(), line.sent.end());
}

TEST(KeyGoods, CommandsChangeTheBase) {
  ekvosim::KeyProfile p = keyProfile("800.01", "81-02");  // N 24
  p.goodsCapacity = 10;
  KeyRegister reg(p);

  struct Case {
    std::string command, answer;
  };
  const Case cases[] = {
      // "ХЛЕБ №1" typed as keys: Х 0x75, Л 0x6B, Е 0x65, Б 0x61, blank, N, ^, 1.
      {"K611=64837=5=8676706601476318=I1250=I2=I1=I1500=I4820000000017=IX", "\r"},
      {"K611=64837=10=34=100=16=0=0=7=", "\r"},
      // The last article only in the "=" form, any other only in the "=I" form.
      {"K611=64837=10=34=I100=I16=I0=I0=I7=IX", "E2\r"},
      {"K611=64837=4=34=100=16=0=0=7=", "E2\r"},
      // Beyond the capacity, a fraction, a department the register lacks.
      {"K611=64837=11=34=I100=I1=I0=I0=I7=IX", "E3\r"},
      {"K611=64837=6=34=I1234,5=I1=I0=I0=I7=IX", "E4\r"},
      {"K611=64837=6=34=I100=I17=I0=I0=I7=IX", "E4\r"},
      // Another password: not a command of this register.
      {"K611=1=6=34=I100=I1=I0=I0=I7=IX", "0\r"},
      {"KK612=64837=10=999=XKK615=64837=10=2500=XKK614=64837=10=1=X", "\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(reg, c.command), c.answer) << c.command;

  const ekvosim::GoodsBase base = reg.goods();
  ASSERT_EQ(base.size(), 2u);
  SimArticle bread;
  bread.artic = 5;
  bread.code = 4820000000017;
  bread.name = "\xD5\xCB\xC5\xC1 \xB9" "1" + std::string(16, ' ');  // "ХЛЕБ №1", "N^" kept as two places
  bread.price = 1250;
  bread.quantity = 1500;
  bread.dep = 2;
  bread.taxGroup = 2;
  bread.singleSale = true;
  EXPECT_EQ(*base.find(5), bread);
  EXPECT_EQ(base.find(10)->price, 999);
  EXPECT_EQ(base.find(10)->quantity, 2500);
  EXPECT_TRUE(base.find(10)->singleSale);
  EXPECT_EQ(reg.commandCount("K611"), 8);
  EXPECT_EQ(reg.commandCount("KK612"), 1);

  // The empty article is no article; K511 empties a range.
  EXPECT_EQ(run(reg, "K611=64837=5=01=I0=I1=I0=I0=I0=IX"), "\r");
  EXPECT_EQ(reg.goods().find(5), nullptr);
  EXPECT_EQ(run(reg, "K511=64837=1=10="), "\r");
  EXPECT_TRUE(reg.goods().empty());
}

TEST(KeyGoods, ArticleAndDepartmentAnswers) {
  SimArticle a;
  a.artic = 2;
  a.code = 0x0102030405060708ULL;
  a.name = "AB";
  a.price = 0x11223344;
  a.quantity = 2;
  a.dep = 3;
  a.singleSale = true;
  a.soldSum = 5;
  a.markupPayout = 6;
  ekvosim::GoodsBase base;
  base.put(2, a);

  // 72-05 with 18-digit codes: N 24, an 8-byte code, 16 records of
  // 16 + 11 + 4 bytes after two bytes more.
  KeyRegister wide(keyProfile("700.02", "72-05"));
  wide.setGoods(base);
  wide.setDeptTaxGroup(3, 6);
  const std::string record = run(wide, "K925=47816=2=2=");
  ASSERT_EQ(record.size(), 3u + 24 + 8 + 1 + 40 + 1);
  EXPECT_EQ(record.substr(0, 3), std::string("|I\0", 3));
  EXPECT_EQ(record.substr(3, 24), "AB" + std::string(22, ' '));
  EXPECT_EQ(record.substr(27, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(record[35], 0x12);  // department 3, single sale
  EXPECT_EQ(record.substr(36, 4), "\x44\x33\x22\x11");
  EXPECT_EQ(record.substr(72, 4), std::string("\x06\0\0\0", 4));  // mark-up on pay-outs at F + 37
  EXPECT_EQ(record.back(), '\r');
  // An article never programmed: blank name, department 1, zeros.
  EXPECT_EQ(run(wide, "K925=47816=9=9=").substr(3, 33), std::string(24, ' ') + std::string(9, '\0'));

  const std::string table = run(wide, "K920=47816=");
  ASSERT_EQ(table.size(), 3u + 2 + 16 * 31 + 1);
  EXPECT_EQ(table[5 + 2 * 31 + 16], 5);  // department 3: tax group 6
  EXPECT_EQ(run(wide, "K928=47816=")[5], static_cast<char>(wide.profile().configFlags));

  // The older generation: N 11, flags with the price bit, code at E + 13;
  // eight records of 11 + 15.
  ekvosim::KeyProfile older = keyProfile("700.02", "4B-01");
  KeyRegister old(older);
  old.setGoods(base);
  const std::string e = run(old, "K925=47816=2=2=");
  ASSERT_EQ(e.size(), 34u);
  EXPECT_EQ(e.substr(3, 11), "AB" + std::string(9, ' '));
  EXPECT_EQ(e[14], 0x1A);  // department 3, single sale, price follows
  EXPECT_EQ(e.substr(15, 4), "\x44\x33\x22\x11");
  EXPECT_EQ(e.substr(27, 6), "\x08\x07\x06\x05\x04\x03");
  old.setOlderPriceField(false);
  EXPECT_EQ(run(old, "K925=47816=2=2=").substr(14, 5), std::string("\x0A\x05\0\0\0", 5));
  EXPECT_EQ(run(old, "K920=47816=").size(), 3u + 8 * 26 + 1);
  old.setDeptCount(2);
  EXPECT_EQ(run(old, "K920=47816=").size(), 3u + 2 * 26 + 1);
}

}  // namespace
