// The goods base of the simulated binary registers as a plain terminal on
// its port sees it: what each goods command does to the base, what it
// answers, and what a refusal leaves.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/binary_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::BinaryFault;
using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvosim::Bytes;
using ekvosim::GoodsBase;
using ekvosim::SimArticle;

Bytes le(uint64_t value, size_t width) {
  Bytes out;
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes blanks(const std::string& text, size_t width) {
  std::string t = text;
  t.resize(width, ' ');
  return Bytes(t.begin(), t.end());
}

struct Answer {
  bool ack = false;
  uint8_t result = 0xEE;
  Bytes data;
};

// A terminal on the register's port that speaks frames written out by hand.
class Terminal {
 public:
  explicit Terminal(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }

  Answer send(const Bytes& command) {
    ++seq_;
    Bytes plain{seq_};
    plain.insert(plain.end(), command.begin(), command.end());
    unsigned sum = 0;
    for (uint8_t b : plain) sum += b;
    plain.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    Bytes wire{0x10, 0x02};
    for (uint8_t b : plain) {
      wire.push_back(b);
      if (b == 0x10) wire.push_back(0x10);
    }
    wire.push_back(0x10);
    wire.push_back(0x03);
    EXPECT_EQ(::write(fd_, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

    Answer a;
    int b = readByte();
    a.ack = b == 0x06;
    if (!a.ack) return a;
    if (readByte() != 0x10 || readByte() != 0x02) return a;
    Bytes body;
    for (;;) {
      b = readByte();
      if (b < 0) return a;
      if (b == 0x10) {
        b = readByte();
        if (b == 0x03) break;
      }
      body.push_back(static_cast<uint8_t>(b));
    }
    // seq code status result 00 data... checksum
    if (body.size() < 6) return a;
    a.result = body[3];
    a.data.assign(body.begin() + 5, body.end() - 1);
    return a;
  }

 private:
  int readByte() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    uint8_t b = 0;
    return ::read(fd_, &b, 1) == 1 ? b : -1;
  }
  int fd_;
  uint8_t seq_ = 0;
};

class SimGoods : public ekvotest::LinkTest {
 protected:
  void start(BinaryModel model) {
    reg_ = std::make_shared<BinaryRegister>(model);
    sim_ = startSimulator(6, reg_);
    term_ = std::make_unique<Terminal>(sim_->portPath());
  }
  std::shared_ptr<BinaryRegister> reg_;
  std::unique_ptr<ekvosim::Simulator> sim_;
  std::unique_ptr<Terminal> term_;
};

Bytes program700(uint8_t command, uint32_t artic, uint64_t code, const std::string& name) {
  return cat({{command}, le(artic, 3), le(code, 6), blanks(name, 22), le(1234, 4), {7}, {0x4A}, le(5000, 4)});
}
Bytes cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}
Bytes program800(uint64_t code, const std::string& name, uint8_t tax) {
  return cat({{'3'}, le(code, 6), blanks(name, 20), le(990, 4), le(1500, 4), {tax}, {1}});
}

TEST_F(SimGoods, Model700_01KeepsWhatIsProgrammedAndLoaded) {
  start(BinaryModel::Ecr700_01);
  reg_->setCapacity(100);
  struct Step {
    Bytes command;
    uint8_t result;
    size_t articles;  // in the base afterwards
  };
  const Step steps[] = {
      {program700('1', 7, 11, "seven"), 0, 1},
      {program700('1', 101, 12, "above capacity"), 53, 1},
      {program700('1', 0, 0, "nothing"), 53, 1},
      {cut(program700('1', 8, 12, "short"), 41), 6, 1},
      {program700('6', 1, 13, "first of a load"), 22, 1},  // the base is not empty
      {program700(0x00, 2, 14, "following"), 8, 1},       // no load under way
      {{'8'}, 0, 0},
      {program700('6', 1, 13, "first of a load"), 0, 1},
      {program700(0x00, 2, 14, "following"), 0, 2},
  };
  for (const Step& s : steps) {
    const Answer a = term_->send(s.command);
    ASSERT_TRUE(a.ack);
    EXPECT_EQ(a.result, s.result) << s.command.size() << " " << int(s.command[0]);
    EXPECT_EQ(reg_->goods().size(), s.articles);
  }
  const GoodsBase base = reg_->goods();
  const SimArticle* a = base.find(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->code, 14u);
  EXPECT_EQ(Bytes(a->name.begin(), a->name.end()), blanks("following", 22));
  EXPECT_EQ(a->price, 1234);
  EXPECT_EQ(a->dep, 7);
  EXPECT_EQ(a->taxGroup, 3);
  EXPECT_TRUE(a->weighed);
  EXPECT_TRUE(a->singleSale);
  EXPECT_FALSE(a->stockControl);
  EXPECT_EQ(a->quantity, 5000);
  EXPECT_EQ(reg_->commandCount('1'), 4);
  EXPECT_EQ(reg_->commandCount(0x00), 2);
  EXPECT_EQ(reg_->commandCount('5'), 0);
}

TEST_F(SimGoods, AScriptedRefusalChangesNothing) {
  start(BinaryModel::Ecr700_01);
  GoodsBase base;
  SimArticle sold;
  sold.artic = 3;
  sold.soldSum = 100;
  base.put(3, sold);
  reg_->setGoods(base);
  BinaryFault refuse;
  refuse.result = 55;
  reg_->pushFault(refuse);
  EXPECT_EQ(term_->send({'8'}).result, 55);
  EXPECT_EQ(reg_->goods().size(), 1u);
  refuse.result = 54;
  reg_->pushFault(refuse);
  EXPECT_EQ(term_->send(program700('1', 3, 5, "changed")).result, 54);
  EXPECT_EQ(reg_->goods().find(3)->code, 0u);
  // Reprogrammed for real, the article keeps what it sold.
  EXPECT_EQ(term_->send(program700('1', 3, 5, "changed")).result, 0);
  EXPECT_EQ(reg_->goods().find(3)->code, 5u);
  EXPECT_EQ(reg_->goods().find(3)->soldSum, 100);
  EXPECT_EQ(reg_->commandCount('8'), 1);
  EXPECT_EQ(reg_->commandCount('1'), 2);
}

TEST_F(SimGoods, Model700_01ReadsByPositionAndLooksUp) {
  start(BinaryModel::Ecr700_01);
  GoodsBase base;
  for (int32_t n : {2, 5, 9}) {
    SimArticle a;
    a.artic = n;
    a.code = 100u + static_cast<uint64_t>(n);
    a.name = "n";
    base.put(static_cast<uint64_t>(n), a);
  }
  reg_->setGoods(base);
  struct Step {
    Bytes command;
    uint8_t result;
    uint32_t artic;  // of the record that came back
  };
  const Step steps[] = {
      {{0x00, 1, 0}, 0, 5},  // nothing read yet: the next read starts at the position
      {{0x00, 0, 0}, 0, 9},  // then it goes on from the article last read
      {{0x00, 0, 0}, 1, 0},
      {{'3', 0, 0}, 0, 2},
      {{'3', 3, 0}, 1, 0},
      {{'4', 5, 0, 0}, 0, 5},
      {{'4', 6, 0, 0}, 17, 0},
      {cat({{'5'}, le(109, 6)}), 0, 9},
      {cat({{'5'}, le(110, 6)}), 17, 0},
  };
  for (const Step& s : steps) {
    const Answer a = term_->send(s.command);
    EXPECT_EQ(a.result, s.result);
    if (s.result != 0) continue;
    ASSERT_EQ(a.data.size(), 81u);
    EXPECT_EQ(a.data[0] | a.data[1] << 8 | a.data[2] << 16, static_cast<int>(s.artic));
    EXPECT_EQ(a.data[9], 'n');
    EXPECT_EQ(a.data[10], ' ');
  }
}

TEST_F(SimGoods, Model800_02ArticleAndReportKeepTheirOwnPositions) {
  start(BinaryModel::Ecr800_02);
  for (uint64_t code : {30u, 10u, 20u}) EXPECT_EQ(term_->send(program800(code, "x", 1)).result, 0);
  GoodsBase base = reg_->goods();
  base.find(20)->soldSum = 777;
  reg_->setGoods(base);
  struct Step {
    Bytes command;
    uint8_t result;
    uint64_t code;  // of the answer
    size_t length;
  };
  const Step steps[] = {
      {cat({{'0'}, le(0, 6)}), 0, 10, 36},    // code 0: the first article
      {cat({{0x1C}, le(20, 6)}), 0, 20, 22},  // a report by code
      {{0x00}, 0, 30, 22},                    // the report read goes on
      {{0x00}, 1, 0, 0},
      {cat({{'0'}, le(20, 6)}), 0, 20, 36},   // an article by code
      {{0x00}, 0, 30, 36},                    // the article read goes on
      {{0x00}, 1, 0, 0},
      {cat({{'0'}, le(25, 6)}), 10, 0, 0},    // no such code
      {cat({{0x1C}, le(25, 6)}), 10, 0, 0},
  };
  for (const Step& s : steps) {
    const Answer a = term_->send(s.command);
    EXPECT_EQ(a.result, s.result);
    if (s.result != 0) continue;
    ASSERT_EQ(a.data.size(), s.length);
    EXPECT_EQ(a.data[0], s.code);
    if (s.length == 22 && s.code == 20) {
      EXPECT_EQ(a.data[6] | a.data[7] << 8, 777);
    }
    if (s.length == 36) {
      EXPECT_EQ(a.data[35], 1);  // stock control
    }
  }
}

TEST_F(SimGoods, Model800_02DeletesARangeAndRefusesBadRecords) {
  start(BinaryModel::Ecr800_02);
  reg_->setCapacity(4);
  for (uint64_t code : {1u, 2u, 3u, 4u}) EXPECT_EQ(term_->send(program800(code, "x", 6)).result, 0);
  EXPECT_EQ(term_->send(program800(5, "full", 1)).result, 16);
  EXPECT_EQ(term_->send(program800(4, "again", 2)).result, 0);  // an article it has already
  EXPECT_EQ(term_->send(program800(6, "tax 7", 7)).result, 4);
  EXPECT_EQ(term_->send(program800(0, "code 0", 1)).result, 4);
  EXPECT_EQ(term_->send(cut(program800(6, "short", 1), 36)).result, 3);
  EXPECT_EQ(term_->send(cat({{'2'}, le(2, 6), le(3, 6)})).result, 0);
  GoodsBase left = reg_->goods();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_NE(left.find(1), nullptr);
  EXPECT_NE(left.find(4), nullptr);
  EXPECT_EQ(left.find(4)->taxGroup, 2);
}

// "617=" [password "="] code "=====" group "=X" typed key by key sets the
// tax group; a refused key or a wrong password leaves it.
TEST_F(SimGoods, Model800_02TaxGroupFromTheKeys) {
  start(BinaryModel::Ecr800_02);
  reg_->setPassword(1234);
  EXPECT_EQ(term_->send(program800(42, "x", 1)).result, 0);
  auto type = [&](const std::string& keys) {
    for (char c : keys) term_->send({'<', static_cast<uint8_t>(c)});
  };
  struct Case {
    std::string keys;
    std::vector<size_t> refusedAt;  // key answers with data (refusals) at these positions
    int32_t group;                  // the article's tax group afterwards
  };
  const Case cases[] = {
      {"617=42=====3=X", {}, 1},           // no password
      {"617=99=42=====3=X", {}, 1},        // a wrong one
      {"617=1234=42=====3=X", {5}, 1},     // a refused key
      {"617=1234=43=====3=X", {}, 1},      // another article
      {"617=1234=42=====9=X", {}, 1},      // no such group
      {"617=1234=42=====3=X", {}, 3},
      {"5617=1234=42=====6=X", {}, 6},     // keys before the sequence do not matter
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.keys.size(); ++i) {
      bool refused = false;
      for (size_t at : c.refusedAt) refused = refused || at == i;
      reg_->pushKeyAnswer(refused ? Bytes{0x1A} : Bytes{});
    }
    type(c.keys);
    EXPECT_EQ(reg_->goods().find(42)->taxGroup, c.group) << c.keys;
  }
}

}  // namespace
