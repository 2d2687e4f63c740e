// The command texts and answer decoders of the keyboard-family goods
// routines, by tables of bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/families/keys7x8x/codec.h"

namespace {

using ekvo::KeyArticle;
using ekvo::KeyGoodsShape;
using ekvo::K925Read;
using Bytes = std::vector<uint8_t>;

// Built from byte values, so the text does not depend on the encoding of the source file.
std::string cp1251(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Commands7x8x, Texts) {
  KeyArticle bread;
  bread.artic = 5;
  bread.code = 4820000000017;
  bread.keys = ekvo::NameKeys(cp1251({0xD5, 0xEB, 0xE5, 0xE1}));  // "Хлеб"
  // Price and quantity are texts that are already scaled, and the commands copy them unchanged.
  // That is how the 1234,5 of the second article keeps its comma.
  bread.price = "1250";
  bread.dep = 2;
  bread.sale1 = true;
  bread.quantity = "1500";
  KeyArticle fraction = bread;
  fraction.price = "1234,5";

  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {ekvo::K611Command("4321=", bread, false), "K611=4321=5=86767066=I1250=I2=I1=I1500=I4820000000017=IX\r"},
      {ekvo::K611Command("4321=", bread, true), "K611=4321=5=86767066=1250=2=1=1500=4820000000017=\r"},
      {ekvo::K611Command("", fraction, true), "K611=5=86767066=1234,5=2=1=1500=4820000000017=\r"},
      {ekvo::FieldCommands("64837=", bread), "KK612=64837=5=1250=XKK615=64837=5=1500=XKK614=64837=5=1=X\r"},
      {ekvo::K611Command("", ekvo::EmptyArticle(7), false), "K611=7=01=I0=I1=I0=I0=I0=IX\r"},
      {ekvo::K611Command("9=", ekvo::EmptyArticle(2000), true), "K611=9=2000=01=0=1=0=0=0=\r"},
      {ekvo::K511Command("", 2000), "K511=1=2000=\r"},
      {ekvo::K511Command("64837=", 3000), "K511=64837=1=3000=\r"},
      {ekvo::K925Command(17), "K925=47816=17=17=\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Commands7x8x, NameKeys) {
  std::string a24;
  for (int i = 0; i < 24; ++i) a24 += "34";
  struct Case {
    std::string name, keys;
  };
  // A name that is empty or all blanks becomes the one key 01, the key of a space, so the field is
  // never empty. A blank before other text keeps its own key: " A" gives 0134. Longer names stop
  // at 24 characters, which is 48 digits.
  const Case cases[] = {
      {"", "01"},
      {"   ", "01"},
      {"\t ", "01"},
      {" A", "0134"},
      {std::string(30, 'A'), a24},
  };
  for (const Case& c : cases) EXPECT_EQ(ekvo::NameKeys(c.name), c.keys) << '"' << c.name << '"';
}

// ---- K925

KeyGoodsShape currentShape(int32_t n, bool wide, bool discounts, uint8_t config) {
  KeyGoodsShape s;
  s.current = true;
  s.nameLength = n;
  // Wide means a code of eight bytes in the record instead of six, which moves everything after
  // the code by two bytes.
  s.wideCode = wide;
  s.longBarCode = wide;
  s.discounts = discounts;
  s.configFlags = config;
  s.deptNameLength = 12;
  return s;
}

KeyGoodsShape olderShape(int32_t n) {
  // The members not set here keep the defaults of KeyGoodsShape.
  KeyGoodsShape s;
  s.current = false;
  s.nameLength = n;
  s.deptNameLength = 11;
  return s;
}

void put32(Bytes& b, int32_t v) {
  // Low byte first. The value is made unsigned before shifting so that negative sums give their
  // two's complement bytes: -300 is 0xFFFFFED4 and goes out as D4 FE FF FF.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
}

// A block answer: "|", length, data, CR.
Bytes block(const Bytes& data) {
  Bytes b;
  b.reserve(data.size() + 4);
  b.push_back('|');
  // The length covers the data alone, low byte first; the mark, the length itself and the CR add
  // four more bytes to the answer.
  b.push_back(static_cast<uint8_t>(data.size() & 0xFF));
  b.push_back(static_cast<uint8_t>(data.size() >> 8));
  for (uint8_t byte : data) b.push_back(byte);
  b.push_back('\r');
  return b;
}

// Current-generation record: name, code, flags, the ten sums.
Bytes currentRecord(const std::string& name, uint64_t code, size_t width, uint8_t flags) {
  Bytes d(name.begin(), name.end());
  // The code is written low byte first, and width decides how many of its bytes go in: six for the
  // narrow form, eight for the wide one.
  for (size_t i = 0; i < width; ++i) d.push_back(static_cast<uint8_t>(code >> (8 * i)));
  d.push_back(flags);
  // In order: price, quantity, sum and quantity sold, sum and quantity paid out, then discount and
  // markup for sales and for pay-outs. The values all differ, so a decoder that reads a
  // neighbouring field is caught. All ten are written whatever the shape says.
  for (int32_t v : {123456, 2500, 7500, 1250, -300, 400, 11, 22, 33, 44}) put32(d, v);
  return block(d);
}

TEST(K925, RequiredLengths) {
  struct Case {
    KeyGoodsShape shape;
    K925Read read;
    int32_t length;
  };
  // For the current generation a wide code adds 2 to the basic 50 and booked discounts add 21, so
  // both give 73. The older one needs 34 for plain sales: 3 + 11 for the name, 1 flag byte, 12 for
  // three sums, 6 for the code and the CR.
  const Case cases[] = {
      {currentShape(16, false, false, 0), K925Read::Sales, 50},
      {currentShape(16, true, false, 0), K925Read::Sales, 52},
      {currentShape(16, false, true, 0), K925Read::Sales, 71},
      {currentShape(16, true, true, 0), K925Read::SalesAndDiscounts, 73},
      {olderShape(11), K925Read::Sales, 34},
      {olderShape(11), K925Read::SalesAndDiscounts, 50},
  };
  for (const Case& c : cases) EXPECT_EQ(ekvo::K925RequiredLength(c.shape, c.read), c.length);
}

TEST(K925, CurrentGeneration) {
  // "ЦЕНА №5" in the register's set, 8-byte code, department 3, single sale.
  const std::string name = "\x76\x65\x6D\x60 N^5" + std::string(12, ' ');  // N = 20
  // The low four bits of the flag byte hold the department less one, and 0x10 marks a single sale:
  // 0x12 is department 3 with the mark, 0x0F is department 16 without it.
  const Bytes wide = currentRecord(name, 0x0102030405060708ULL, 8, 0x12);
  const Bytes narrow = currentRecord(name, 0x0000060504030201ULL, 6, 0x0F);

  // Long code: the price at 3 + N + 9.
  ASSERT_EQ(wide[3 + 20 + 9], 0x40);  // 123456 = 0x0001E240
  const auto r = ekvo::DecodeK925(wide, currentShape(20, true, true, 0x00), K925Read::Sales);
  ASSERT_TRUE(r);
  // The 20 places of the name come back as 19 characters, because the pair N^ turns into the
  // single number sign. Trailing blanks are kept.
  EXPECT_EQ(r->Name, "\xD6\xC5\xCD\xC0 \xB9" "5" + std::string(12, ' '));
  EXPECT_EQ(r->Code, 0x0102030405060708LL);
  EXPECT_EQ(r->Dep, 3);
  EXPECT_EQ(r->Sale1, 1);
  EXPECT_DOUBLE_EQ(r->Price, 1234.56);
  EXPECT_DOUBLE_EQ(r->Quantity, 2.5);
  EXPECT_DOUBLE_EQ(r->Sum_Sale, 75.0);
  EXPECT_DOUBLE_EQ(r->Qnt_Sale, 1.25);
  // Without bit 5 of the configuration no pay-outs, and a plain read takes
  // no discount sums.
  EXPECT_EQ(r->Sum_Disburse, 0);
  EXPECT_EQ(r->Qnt_Disburse, 0);
  EXPECT_EQ(r->DscntSum_Sale, 0);

  // Bit 5 of the configuration (0x20) is what lets a plain sales read return the pay-outs. With
  // the narrow code the same sums lie two bytes earlier.
  const auto withPayouts = ekvo::DecodeK925(narrow, currentShape(20, false, false, 0x20), K925Read::Sales);
  ASSERT_TRUE(withPayouts);
  EXPECT_EQ(withPayouts->Code, 0x060504030201LL);
  EXPECT_EQ(withPayouts->Dep, 16);
  EXPECT_EQ(withPayouts->Sale1, 0);
  EXPECT_DOUBLE_EQ(withPayouts->Sum_Disburse, -3.0);
  EXPECT_DOUBLE_EQ(withPayouts->Qnt_Disburse, 0.4);

  // A read that includes discounts returns the pay-outs even though the configuration byte is 0.
  const auto dm = ekvo::DecodeK925(wide, currentShape(20, true, true, 0x00), K925Read::SalesAndDiscounts);
  ASSERT_TRUE(dm);
  EXPECT_DOUBLE_EQ(dm->Sum_Disburse, -3.0);
  EXPECT_DOUBLE_EQ(dm->DscntSum_Sale, 0.11);
  EXPECT_DOUBLE_EQ(dm->MrkupSum_Sale, 0.22);
  EXPECT_DOUBLE_EQ(dm->DscntSum_Disburse, 0.33);
  EXPECT_DOUBLE_EQ(dm->MrkupSum_Disburse, 0.44);
  // No discount sums where the register does not book them.
  const auto dmPlain = ekvo::DecodeK925(wide, currentShape(20, true, false, 0x00), K925Read::SalesAndDiscounts);
  ASSERT_TRUE(dmPlain);
  EXPECT_EQ(dmPlain->DscntSum_Sale, 0);
  EXPECT_DOUBLE_EQ(dmPlain->Sum_Disburse, -3.0);
}

// A record whose goods code has more than 18 digits, or whose price is
// negative, is none a register holds (garbage read for an article).
TEST(K925, WhatARegisterCanHold) {
  struct Case {
    int64_t code;
    double price;
    bool holdable;
  };
  const Case cases[] = {
      {0, 0, true},
      {999999999999999999, 21474836.47, true},
      {1000000000000000000, 1, false},
      {4820000000017, -0.01, false},
  };
  for (const Case& c : cases) {
    ekvo::GoodsRecord r;
    r.Code = c.code;
    r.Price = c.price;
    EXPECT_EQ(ekvo::KeyRecordHoldable(r), c.holdable) << c.code << " " << c.price;
  }
  // Eight bytes of 0xFF in the code field.
  const std::string name(20, ' ');
  const auto all = ekvo::DecodeK925(currentRecord(name, 0xFFFFFFFFFFFFFFFFULL, 8, 0x12),
                                    currentShape(20, true, true, 0x00), K925Read::Sales);
  ASSERT_TRUE(all);
  EXPECT_FALSE(ekvo::KeyRecordHoldable(*all));
}

TEST(K925, LengthsAndBytesNotReceived) {
  const Bytes full = currentRecord(std::string(24, 'A'), 77, 6, 0x00);  // 75 bytes
  struct Case {
    size_t length;
    KeyGoodsShape shape;
    bool good;
  };
  const Case cases[] = {
      {49, currentShape(24, false, false, 0x20), false},
      {50, currentShape(24, false, false, 0x20), true},
      {51, currentShape(24, true, false, 0x20), false},
      {52, currentShape(24, true, false, 0x20), true},
      {70, currentShape(24, false, true, 0x20), false},
      {71, currentShape(24, false, true, 0x20), true},
  };
  for (const Case& c : cases) {
    // The same 75 bytes are cut to each length, so these rows test acceptance by length only. The
    // limit does not grow with the name: 50 is enough here for 24 characters.
    const auto r = ekvo::DecodeK925(std::span<const uint8_t>(full.data(), c.length), c.shape, K925Read::Sales);
    EXPECT_EQ(r.has_value(), c.good) << c.length;
  }
  // A 50-byte answer with a 24-character name ends inside the sums: what
  // was not received reads as 0, never as bytes of another answer.
  Bytes area = full;
  // Foreign bytes follow the record, and the span below ends at 50. A read past the span would
  // therefore find values other than 0 in the same memory instead of failing visibly.
  area.resize(600, 0xFF);
  const auto cut = ekvo::DecodeK925(std::span<const uint8_t>(area.data(), 50), currentShape(24, false, false, 0x20),
                                    K925Read::Sales);
  ASSERT_TRUE(cut);
  // The price starts at 3 + 24 + 6 + 1 = 34, well inside the 50 bytes, so it is still read in
  // full.
  EXPECT_DOUBLE_EQ(cut->Price, 1234.56);
  EXPECT_EQ(cut->Qnt_Disburse, 0);  // bytes 58..61, beyond the 50 received

  // A name longer than the answer: the places not received are blanks.
  KeyGoodsShape longName = currentShape(60, false, false, 0);
  const auto blanks = ekvo::DecodeK925(std::span<const uint8_t>(area.data(), 50), longName, K925Read::Sales);
  ASSERT_TRUE(blanks);
  // The name starts at offset 3, so 47 of its 60 places were received and the last 13 have to be
  // blanks.
  EXPECT_EQ(blanks->Name.substr(50 - 3), std::string(13, ' '));
}

TEST(K925, OlderGeneration) {
  auto record = [](const std::string& name, uint8_t flags) {
    Bytes d(name.begin(), name.end());
    d.push_back(flags);
    // Flag bit 0x08 decides what this field means: a price when it is set, the sum of sales when
    // it is not.
    put32(d, 1250);   // price or sum of sales
    put32(d, 2000);   // quantity sold
    put32(d, 10500);  // quantity
    for (uint8_t b : {1, 2, 3, 4, 5, 6}) d.push_back(b);
    return block(d);
  };
  // 0x1A splits into 0x10 for single sale, 0x08 for price, and 2 in the low three bits, which is
  // department 3.
  const Bytes priced = record("MOLOKO     ", 0x1A);  // department 3, single sale, price
  ASSERT_EQ(priced.size(), 34u);
  const auto p = ekvo::DecodeK925(priced, olderShape(11), K925Read::Sales);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "MOLOKO     ");
  EXPECT_EQ(p->Dep, 3);
  EXPECT_EQ(p->Sale1, 1);
  EXPECT_DOUBLE_EQ(p->Price, 12.5);
  EXPECT_DOUBLE_EQ(p->Qnt_Sale, 2.0);
  // The record carries only the price here, so the sum is worked out: 12.5 * 2 = 25.
  EXPECT_DOUBLE_EQ(p->Sum_Sale, 25.0);
  EXPECT_DOUBLE_EQ(p->Quantity, 10.5);
  EXPECT_EQ(p->Code, 0x060504030201LL);
  EXPECT_EQ(p->Sum_Disburse, 0);

  // With 0x07 the price bit is off and the low bits give department 8. The same 1250 is now read
  // as a sum of 12.5 and the price stays 0.
  const auto s = ekvo::DecodeK925(record("           ", 0x07), olderShape(11), K925Read::Sales);
  ASSERT_TRUE(s);
  // A name of blanks only shrinks to one blank, while MOLOKO above keeps its trailing ones.
  EXPECT_EQ(s->Name, " ");
  EXPECT_EQ(s->Dep, 8);
  EXPECT_EQ(s->Sale1, 0);
  EXPECT_EQ(s->Price, 0);
  EXPECT_DOUBLE_EQ(s->Sum_Sale, 12.5);

  // One byte less than the required 34 is refused outright; nothing is decoded from it.
  EXPECT_FALSE(ekvo::DecodeK925(Bytes(priced.begin(), priced.end() - 1), olderShape(11), K925Read::Sales));
}

// ---- K920

TEST(K920, TaxGroupOfDepartment) {
  // A table of records of R bytes: name (DeptNameLength 4), tax byte, rest.
  auto table = [](size_t lead, size_t r, int departments, uint8_t firstTax) {
    // The lead bytes move the first record from offset 3 to offset 5, as the wide form expects.
    Bytes d(lead, 0xEE);
    for (int i = 0; i < departments; ++i) {
      Bytes rec(r, 0);
      // The tax byte follows the four-byte name and grows by one per department, so reading the
      // wrong record gives a different group.
      rec[4] = static_cast<uint8_t>(firstTax + i);
      d.insert(d.end(), rec.begin(), rec.end());
    }
    return block(d);
  };
  auto shape = [](bool current, bool wide) {
    KeyGoodsShape s;
    s.current = current;
    s.wideCode = wide;
    s.deptNameLength = 4;
    return s;
  };
  Bytes config(34, 0);
  config[3] = 0x00;
  // Byte 3 stays 0 while byte 5 has the bits set, so a decoder that looks at the wrong one would
  // take R as 15 instead of 29.
  config[5] = 0xA0;  // bits 5 and 7: R = 4 + 11 + 10 + 4

  struct Case {
    Bytes table;
    bool current, wide;
    int32_t dep;
    std::optional<int32_t> group;
  };
  // The group is the low four bits plus one: department 3 has 0x32 and so group 3. In the wide row
  // department 2 has its byte at 5 + 29 + 4 = 38, where 0x22 gives 3. The older form uses three
  // bits: 0x0F gives 7 + 1 = 8. In the row with four data bytes the tax byte would fall on offset
  // 7, which is the closing CR.
  const Case cases[] = {
      // s = 3, R = 4 + 11: department 3's byte at 3 + 30 + 4.
      {table(0, 15, 16, 0x30), true, false, 3, 3},
      {table(0, 15, 16, 0x30), true, false, 16, 16},
      // s = 5 and the configuration byte at offset 5: R = 29.
      {table(2, 29, 4, 0x21), true, true, 2, 3},
      // Older: R = 4 + 15, low three bits.
      {table(0, 19, 8, 0x0E), false, false, 2, 8},
      // Beyond the table received, and the closing CR is no record's byte.
      {table(0, 15, 2, 0), true, false, 3, std::nullopt},
      {Bytes{'|', 4, 0, 'a', 'b', 'c', 'd', '\r'}, true, false, 1, std::nullopt},
      {table(0, 15, 2, 0), true, false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // The older form is given no configuration at all, so its record size must not depend on one;
    // the narrow current form gets one that is all zeros.
    const Bytes cfg = c.current ? (c.wide ? config : Bytes(34, 0)) : Bytes{};
    EXPECT_EQ(ekvo::DeptTaxGroup(c.table, cfg, shape(c.current, c.wide), c.dep), c.group) << c.dep;
  }
}

}  // namespace
