// ekvo goods sync as a shop runs it: real ekvo processes over the real
// serial path to simulated registers in this process, whose frames show
// what was sent, and a journal file in the test's folder.
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "tests/cli/processes.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using ekvotest::Has;
using ekvotest::Outcome;

class Sync : public ekvotest::LinkTest {
 protected:
  // Runs ekvo with the session on port 1 of the test's folder and the
  // journal in that folder.
  Outcome ekvo(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), EKVO_EXE);
    env.insert(env.begin(), {"EKVO_PORT=1", "EKVO_MODEL=700.01", "EKVO_RATE=9600", "EKVO_VERSION=",
                             "XDG_STATE_HOME=" + dir() + "state"});
    return ekvotest::RunProgram(args, env, dir());
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream out(dir() + name, std::ios::binary);
    out << text;
    return dir() + name;
  }
  // A keyboard register (800.01, firmware 81-03) of the capacity on port 1.
  std::unique_ptr<ekvosim::Simulator> keyRegister(int16_t capacity, std::shared_ptr<ekvosim::KeyRegister>& reg) {
    ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
    profile.goodsCapacity = capacity;
    reg = std::make_shared<ekvosim::KeyRegister>(profile);
    return startSimulator(1, reg);
  }
};

std::vector<ekvo::goods::GoodsRow> Goods(int count) {
  std::vector<ekvo::goods::GoodsRow> rows;
  for (int i = 1; i <= count; ++i) {
    ekvo::goods::GoodsRow r;
    r.article = i;
    r.code = 4820000000000 + i;
    r.name = "Товар №" + std::to_string(i) + (i % 3 == 0 ? ", весовой" : "");
    r.price = (i * 3737) % 1000000;
    r.quantity = i * 1000 + i % 1000;
    r.department = i % 256;
    r.taxGroup = 1 + i % 6;
    r.singleSale = i % 7 == 0;
    rows.push_back(r);
  }
  return rows;
}

std::string Csv(const std::vector<ekvo::goods::GoodsRow>& rows) { return ekvo::goods::WriteGoodsCsv(rows, false); }

// The first line of standard output: the summary.
std::string Summary(const Outcome& o) { return o.out.substr(0, o.out.find('\n')); }

TEST_F(Sync, SendsOnlyWhatChangedAndResumesWhereAKilledSyncStopped) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  std::vector<ekvo::goods::GoodsRow> rows = Goods(2000);
  const std::string file = write("goods.csv", Csv(rows));

  // The first sync of a register reads its (empty) goods base back, then
  // programs every article.
  const Outcome first = ekvo({"goods", "sync", file});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Summary(first).rfind("2000 new, 0 changed, 0 unchanged, 0 pruned; 2000 articles sent in ", 0), 0u)
      << first.out;
  EXPECT_TRUE(Has(first.out, " (model 700.01, port 1)\n")) << first.out;
  EXPECT_TRUE(Has(first.err, "the journal has not seen this register (model 700.01, factory number 70010012345)"))
      << first.err;
  EXPECT_EQ(reg->commandCount('1'), 2000);
  EXPECT_TRUE(fs::exists(dir() + "state/ekvo/goods.db"));

  // The same file again: nothing is programmed.
  const Outcome again = ekvo({"goods", "sync", file});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Summary(again).rfind("0 new, 0 changed, 2000 unchanged, 0 pruned; 0 articles sent in ", 0), 0u)
      << again.out;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(reg->commandCount('1'), 2000);

  // 20 prices changed: 20 articles are programmed, those 20.
  for (int i = 0; i < 2000; i += 100) rows[i].price += 1;
  write("goods.csv", Csv(rows));
  const auto framesBefore = reg->frames().size();
  const Outcome twenty = ekvo({"goods", "sync", file});
  ASSERT_EQ(twenty.status, 0) << twenty.err;
  EXPECT_EQ(Summary(twenty).rfind("0 new, 20 changed, 1980 unchanged, 0 pruned; 20 articles sent in ", 0), 0u)
      << twenty.out;
  EXPECT_EQ(reg->commandCount('1'), 2020);
  std::vector<int> programmed;
  const auto frames = reg->frames();
  for (size_t f = framesBefore; f < frames.size(); ++f) {
    const ekvosim::Bytes& c = frames[f].command;
    if (!c.empty() && c[0] == '1') programmed.push_back(c[1] | c[2] << 8 | c[3] << 16);
  }
  std::vector<int> expected;
  for (int i = 0; i < 2000; i += 100) expected.push_back(i + 1);
  EXPECT_EQ(programmed, expected);

  // Every price changed, and the sync killed half-way through.
  for (ekvo::goods::GoodsRow& r : rows) r.price += 7;
  write("goods.csv", Csv(rows));
  const int base = reg->commandCount('1');
  {
    ekvotest::Background cut({EKVO_EXE, "goods", "sync", file},
                             {"EKVO_PORT=1", "EKVO_MODEL=700.01", "EKVO_RATE=9600", "EKVO_VERSION=",
                              "XDG_STATE_HOME=" + dir() + "state"},
                             dir());
    while (reg->commandCount('1') < base + 1000 && cut.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(cut.finish(SIGKILL).status, 128 + SIGKILL);
  }
  const int beforeKill = reg->commandCount('1') - base;
  ASSERT_GE(beforeKill, 1000);
  ASSERT_LT(beforeKill, 2000);

  // Run again: exactly the rest is sent (the article in flight at the
  // kill, which the register took before the journal recorded it, is read
  // back, not sent twice), and the register holds exactly the file.
  // (The killed process may have left its last frame in the line, which
  // the register reads after the count above: every article programmed
  // once in all is what counts.)
  const Outcome resumed = ekvo({"goods", "sync", file});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(reg->commandCount('1') - base, 2000);
  const bool rest = Has(Summary(resumed), fmt::format("{} articles sent in ", 2000 - beforeKill)) ||
                    Has(Summary(resumed), fmt::format("{} articles sent in ", 2000 - beforeKill - 1));
  EXPECT_TRUE(rest) << beforeKill << " before the kill; " << resumed.out;
  EXPECT_EQ(resumed.err, "");  // the journal was trusted: nothing read back but what was in flight

  const Outcome listed = ekvo({"goods", "list", "--csv"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, ekvo::goods::WriteGoodsCsv(rows, true));
}

TEST_F(Sync, ADeletedBaseOrAnotherRegisterIsReadBackNotTrusted) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  std::vector<ekvo::goods::GoodsRow> rows = Goods(30);
  const std::string file = write("goods.csv", Csv(rows));
  ASSERT_EQ(ekvo({"goods", "sync", file}).status, 0);
  ASSERT_EQ(reg->commandCount('1'), 30);

  // Another program deletes the goods base: the sync sees it and programs
  // everything again.
  reg->setGoods({});
  const Outcome deleted = ekvo({"goods", "sync", file});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_TRUE(Has(deleted.err, "article 1 is not on the register: the goods base was deleted or changed by another "
                               "program; reading it back"))
      << deleted.err;
  EXPECT_EQ(Summary(deleted).rfind("30 new, 0 changed, 0 unchanged, 0 pruned; 30 articles sent", 0), 0u)
      << deleted.out;
  EXPECT_EQ(reg->commandCount('1'), 60);

  // Another register on the port (another factory number) holding the same
  // goods: read back once, nothing sent.
  reg->setFactoryNumber({'7', '0', '0', '1', '0', '0', '9', '9', '9', '9', '9', 0, 0, 0, 0, 0});
  const Outcome other = ekvo({"goods", "sync", file});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(Has(other.err, "the journal has not seen this register (model 700.01, factory number 70010099999)"))
      << other.err;
  EXPECT_EQ(Summary(other).rfind("0 new, 0 changed, 30 unchanged, 0 pruned; 0 articles sent", 0), 0u) << other.out;
  EXPECT_EQ(reg->commandCount('1'), 60);

  // One article changed behind the journal's back: --verify reads the base
  // back and sends that one; --dry-run says so and sends nothing; --full
  // sends everything.
  ekvosim::GoodsBase base = reg->goods();
  base.find(17)->price += 1;
  reg->setGoods(base);
  const Outcome dry = ekvo({"goods", "sync", "--verify", "--dry-run", file});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Summary(dry).rfind("dry run: 0 new, 1 changed, 29 unchanged, 0 to prune; 1 article would be sent, "
                               "nothing was sent (model 700.01, port 1, ",
                               0),
            0u)
      << dry.out;
  EXPECT_EQ(reg->commandCount('1'), 60);
  const Outcome verified = ekvo({"goods", "sync", "--verify", file});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(Summary(verified).rfind("0 new, 1 changed, 29 unchanged, 0 pruned; 1 article sent", 0), 0u)
      << verified.out;
  EXPECT_EQ(reg->commandCount('1'), 61);
  const Outcome full = ekvo({"goods", "sync", "--full", file});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(Summary(full).rfind("0 new, 0 changed, 30 unchanged, 0 pruned; 30 articles sent", 0), 0u) << full.out;
  EXPECT_EQ(reg->commandCount('1'), 91);

  // Rows that left the file are listed; this model cannot empty one.
  rows.resize(28);
  write("goods.csv", Csv(rows));
  const Outcome shorter = ekvo({"goods", "sync", file});
  ASSERT_EQ(shorter.status, 0) << shorter.err;
  EXPECT_TRUE(Has(shorter.err, "2 articles on the register are not in the file: 29, 30 (this model cannot empty a "
                               "single article"))
      << shorter.err;
  const Outcome prune = ekvo({"goods", "sync", "--prune", file});
  EXPECT_EQ(prune.status, 2);
  EXPECT_TRUE(Has(prune.err, "--prune: model 700.01 cannot empty a single article")) << prune.err;
  EXPECT_EQ(reg->commandCount('1'), 91);
}

TEST_F(Sync, PruneEmptiesWhatTheFileNoLongerHasOnAKeyboardRegister) {
  std::shared_ptr<ekvosim::KeyRegister> reg;
  auto sim = keyRegister(12, reg);
  const std::vector<std::string> session = {"EKVO_MODEL=800.01"};
  const std::string six = write("six.csv",
                                "article,code,name,price,quantity,department,single_sale\n"
                                "1,4820000000017,ХЛЕБ БЕЛЫЙ,14.50,120,1,0\n"
                                "2,4820000000024,\"МОЛОКО 2,5%\",32.40,50.5,2,1\n"
                                "3,0,ПАКЕТ,4,1000,6,0\n"
                                "5,4820000000031,ЧАЙ,45,10,3,0\n"
                                "9,4820000000048,СЫР,199.90,3.5,4,0\n"
                                "12,4820000000055,СОЛЬ,9,40,1,0\n");
  const Outcome first = ekvo({"goods", "sync", six}, session);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Summary(first).rfind("6 new, 0 changed, 0 unchanged, 0 pruned; 6 articles sent", 0), 0u) << first.out;
  EXPECT_EQ(reg->commandCount("K611"), 6);

  // Articles 5 and 12 leave the file, article 2 changes its department.
  const std::string four = write("four.csv",
                                 "article,code,name,price,quantity,department,single_sale\n"
                                 "1,4820000000017,ХЛЕБ БЕЛЫЙ,14.50,120,1,0\n"
                                 "2,4820000000024,\"МОЛОКО 2,5%\",32.40,50.5,5,1\n"
                                 "3,0,ПАКЕТ,4,1000,6,0\n"
                                 "9,4820000000048,СЫР,199.90,3.5,4,0\n");
  const Outcome listed = ekvo({"goods", "sync", four}, session);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Summary(listed).rfind("0 new, 1 changed, 3 unchanged, 0 pruned; 1 article sent", 0), 0u) << listed.out;
  EXPECT_TRUE(Has(listed.err, "2 articles on the register are not in the file: 5, 12 (--prune empties them)"))
      << listed.err;
  EXPECT_EQ(reg->commandCount("K611"), 7);

  const Outcome pruned = ekvo({"goods", "sync", "--prune", four}, session);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(Summary(pruned).rfind("0 new, 0 changed, 4 unchanged, 2 pruned; 2 articles sent", 0), 0u) << pruned.out;
  EXPECT_EQ(reg->commandCount("K611"), 9);

  // The register holds the file; a verifying sync finds nothing to do.
  const Outcome list = ekvo({"goods", "list", "--csv"}, session);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 5) << list.out;
  EXPECT_FALSE(Has(list.out, "ЧАЙ") || Has(list.out, "СОЛЬ")) << list.out;
  const Outcome verified = ekvo({"goods", "sync", "--verify", four}, session);
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(Summary(verified).rfind("0 new, 0 changed, 4 unchanged, 0 pruned; 0 articles sent", 0), 0u)
      << verified.out;
  EXPECT_EQ(verified.err, "");
}

TEST_F(Sync, CapacityBoundsTheReadBackAndAnArticleBeyondItRefusesTheSync) {
  std::shared_ptr<ekvosim::KeyRegister> reg;
  auto sim = keyRegister(30, reg);
  const std::vector<std::string> session = {"EKVO_MODEL=800.01"};
  const std::string header = "article,code,name,price,quantity,department,single_sale\n";
  const std::string two = header + "1,4820000000017,ХЛЕБ,14.50,120,1,0\n2,4820000000024,СЫР,199.90,3.5,4,0\n";
  const Outcome load = ekvo({"goods", "load", write("three.csv", two + "11,0,ПАКЕТ,4,1000,6,0\n")}, session);
  ASSERT_EQ(load.status, 0) << load.err;
  const std::string file = write("two.csv", two);

  // Article 11 lies beyond the capacity given: reading back to 10 would
  // make the journal whole without it. Nothing is sent.
  const int programmed = reg->commandCount("K611");
  const Outcome refused = ekvo({"goods", "sync", "--capacity", "10", file}, session);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused.err, "ekvo: goods sync: the register holds articles beyond the capacity given (10): the "
                               "read-back would not see them\nnothing was sent; the journal is as it was"))
      << refused.err;
  EXPECT_EQ(reg->commandCount("K611"), programmed);

  // A capacity above the last article: the read-back ends there (numbers
  // 1 to 20 and the empty 21), not at the register's 30.
  const int read = reg->commandCount("K925");
  const Outcome synced = ekvo({"goods", "sync", "--capacity", "20", file}, session);
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(Summary(synced).rfind("0 new, 0 changed, 2 unchanged, 0 pruned; 0 articles sent", 0), 0u) << synced.out;
  EXPECT_TRUE(Has(synced.err, "1 article on the register is not in the file: 11")) << synced.err;
  EXPECT_EQ(reg->commandCount("K925") - read, 21);
}

// A register's section of the configuration file gives its capacity: the
// walks of `-r NAME` end there as with --capacity, and --capacity or
// EKVO_CAPACITY wins over it.
TEST_F(Sync, TheRegistersSectionGivesTheCapacityOfItsWalks) {
  std::shared_ptr<ekvosim::KeyRegister> reg;
  auto sim = keyRegister(30, reg);
  const std::string header = "article,code,name,price,quantity,department,single_sale\n";
  const std::string two = header + "1,4820000000017,ХЛЕБ,14.50,120,1,0\n2,4820000000024,СЫР,199.90,3.5,4,0\n";
  const Outcome load = ekvo({"goods", "load", write("three.csv", two + "11,0,ПАКЕТ,4,1000,6,0\n")},
                            {"EKVO_MODEL=800.01"});
  ASSERT_EQ(load.status, 0) << load.err;
  const std::string file = write("two.csv", two);
  const std::vector<std::string> till = {"EKVO_MODEL=", "EKVO_PORT=",
                                         "EKVO_CONFIG=" + write("ekvo.conf", "[register till]\nport = 1\nmodel = "
                                                                             "800.01\ncapacity = 10\n")};

  const int programmed = reg->commandCount("K611");
  const Outcome refused = ekvo({"-r", "till", "goods", "sync", file}, till);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused.err, "the register holds articles beyond the capacity given (10)")) << refused.err;
  EXPECT_EQ(reg->commandCount("K611"), programmed);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool eleven;      // article 11 is listed
    std::string err;  // in standard error
  };
  const Case cases[] = {
      {{"-r", "till", "goods", "list", "--csv"}, {}, false,
       "ekvo: goods list: capacity = 10 ended the walk before the register's last article (2 articles read)"},
      {{"-r", "till", "goods", "list", "--csv", "--capacity", "20"}, {}, true, ""},
      {{"-r", "till", "goods", "list", "--csv"}, {"EKVO_CAPACITY=20"}, true, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = till;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const Outcome o = ekvo(c.args, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Has(o.out, "ПАКЕТ"), c.eleven) << o.out;
    EXPECT_TRUE(c.err.empty() ? o.err.empty() : Has(o.err, c.err)) << o.err;
  }
  const Outcome synced = ekvo({"-r", "till", "goods", "sync", "--capacity", "20", file}, till);
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(Summary(synced).rfind("0 new, 0 changed, 2 unchanged, 0 pruned; 0 articles sent", 0), 0u) << synced.out;
}

TEST_F(Sync, NothingIsSentWhenTheFileOrTheJournalCannotBeUsed) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::string good = write("good.csv", Csv(Goods(3)));
  const std::string bad = write("bad.csv", "article,name,price\n1,Хлеб,12.345\n");
  fs::create_directories(dir() + "folder.db");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"goods", "sync", bad}, 1,
       "ekvo: goods sync: " + bad + " refused, nothing was sent to the register (1 problem):\n"
       "  line 2: price \"12.345\" is not a price with at most 2 decimals\n"},
      {{"goods", "sync", "--db", dir() + "folder.db", good}, 1, "ekvo: goods sync: journal " + dir() + "folder.db: "},
      {{"goods", "sync", dir() + "missing.csv"}, 1, "ekvo: goods sync: cannot read " + dir() + "missing.csv"},
  };
  for (const Case& c : cases) {
    const Outcome o = ekvo(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << "want: " << c.message << "\n got: " << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(sim->fromLink().empty());
  // Without a folder for the journal, --db names one.
  const Outcome homeless = ekvo({"goods", "sync", good}, {"XDG_STATE_HOME=", "HOME="});
  EXPECT_EQ(homeless.status, 2);
  EXPECT_TRUE(Has(homeless.err, "give --db FILE")) << homeless.err;
  EXPECT_TRUE(sim->fromLink().empty());
  const Outcome help = ekvo({"goods", "sync", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Has(help.out, "Examples:") && Has(help.out, "--verify") && Has(help.out, "--dry-run")) << help.out;
}

// The rows of a goods base as ekvo goods list --csv prints them.
std::string Listed(const ekvo::goods::GoodsRow* rows, size_t count) {
  return ekvo::goods::WriteGoodsCsv(std::vector<ekvo::goods::GoodsRow>(rows, rows + count), true);
}

TEST_F(Sync, AKeyboardRegistersRefusalIsNeverCountedAsProgrammed) {
  // The register refuses the full programming command once; the link then
  // sends the field-by-field commands, which set price, quantity and
  // single sale only, so the new article lacks its name and code.
  const std::string file = write("three.csv",
                                 "article,code,name,price,quantity,department,single_sale\n"
                                 "1,4820000000017,ХЛЕБ БЕЛЫЙ,14.50,120,1,0\n"
                                 "2,4820000000024,МОЛОКО,32.40,50.5,2,1\n"
                                 "3,4820000000031,ЧАЙ,45,10,3,0\n");
  const std::vector<std::string> session = {"EKVO_MODEL=800.01"};
  for (const char* command : {"load", "sync"}) {
    SCOPED_TRACE(command);
    ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
    profile.goodsCapacity = 5;
    auto reg = std::make_shared<ekvosim::KeyRegister>(profile);
    auto sim = startSimulator(1, reg);
    const std::string db = dir() + command + ".db";
    reg->pushAnswer("K611=", {'E', '5', '\r'});
    const Outcome refused = ekvo({"goods", command, "--db", db, "--no-progress", file}, session);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(Has(refused.err, "line 2 (article 1) was refused: the register did not take the full programming "
                                 "command and set the price, quantity and single sale only; the register holds "
                                 "another name, code"))
        << refused.err;
    EXPECT_FALSE(Has(refused.out, "programmed") || Has(refused.out, "sent")) << refused.out;
    EXPECT_GE(reg->commandCount("KK612"), 1);
    // Run again, the register takes the command: it holds the file.
    const Outcome again = ekvo({"goods", command, "--db", db, "--no-progress", file}, session);
    ASSERT_EQ(again.status, 0) << again.err;
    const Outcome listed = ekvo({"goods", "list", "--csv"}, session);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(Has(listed.out, "\n1,4820000000017,ХЛЕБ БЕЛЫЙ,14.50,")) << listed.out;
    if (std::string(command) == "sync") {
      const Outcome verified = ekvo({"goods", "sync", "--db", db, "--verify", file}, session);
      ASSERT_EQ(verified.status, 0) << verified.err;
      EXPECT_EQ(Summary(verified).rfind("0 new, 0 changed, 3 unchanged, 0 pruned; 0 articles sent", 0), 0u)
          << verified.out;
    }
  }
}

TEST_F(Sync, WhatTheRegisterTookBeforeTheJournalRecordedItIsReadBack) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::vector<ekvo::goods::GoodsRow> before = Goods(5);
  std::vector<ekvo::goods::GoodsRow> after = before;
  after[2].price += 100;
  const std::string old = write("old.csv", Csv(before));
  const std::string fresh = write("new.csv", Csv(after));
  ASSERT_EQ(ekvo({"goods", "sync", old}).status, 0);

  // The register takes article 3's new price, and its answer is spoilt on
  // the line: the link fails, the journal never hears that it was taken.
  ekvosim::BinaryFault spoilt;
  spoilt.badChecksum = true;
  spoilt.forCommand = '1';
  reg->pushFault(spoilt);
  const int programmed = reg->commandCount('1');
  const Outcome cut = ekvo({"goods", "sync", fresh});
  ASSERT_EQ(cut.status, 1) << cut.out;
  ASSERT_EQ(reg->commandCount('1'), programmed + 1);
  ASSERT_EQ(reg->goods().find(3)->price, after[2].price);

  // The old file again: the article in flight is read back, found changed
  // and sent back; the register ends as the file.
  const Outcome back = ekvo({"goods", "sync", old});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(Summary(back).rfind("0 new, 1 changed, 4 unchanged, 0 pruned; 1 article sent", 0), 0u) << back.out;
  EXPECT_TRUE(Has(back.out, "checked: ")) << back.out;
  const Outcome listed = ekvo({"goods", "list", "--csv"});
  EXPECT_EQ(listed.out, Listed(before.data(), before.size()));
}

TEST_F(Sync, EkvosOwnDeleteAndLoadKeepTheJournalTrue) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  // The files differ but in their first and last articles.
  const std::vector<ekvo::goods::GoodsRow> g = Goods(20);
  std::vector<ekvo::goods::GoodsRow> g2 = g;
  for (size_t i = 1; i + 1 < g2.size(); ++i) g2[i].price += 5;
  const std::string one = write("g.csv", Csv(g));
  const std::string two = write("g2.csv", Csv(g2));
  ASSERT_EQ(ekvo({"goods", "sync", one}).status, 0);
  ASSERT_EQ(ekvo({"goods", "sync", two}).status, 0);

  // Deleted by ekvo: the next sync knows the base is empty.
  ASSERT_EQ(ekvo({"goods", "delete", "--yes"}).status, 0);
  const Outcome afterDelete = ekvo({"goods", "sync", two});
  ASSERT_EQ(afterDelete.status, 0) << afterDelete.err;
  EXPECT_EQ(Summary(afterDelete).rfind("20 new, 0 changed, 0 unchanged, 0 pruned; 20 articles sent", 0), 0u)
      << afterDelete.out;

  // Deleted and loaded with the old prices by ekvo: the next sync reads the
  // register back and sends the 18 prices that differ.
  ASSERT_EQ(ekvo({"goods", "delete", "--yes"}).status, 0);
  ASSERT_EQ(ekvo({"goods", "load", one}).status, 0);
  const Outcome afterLoad = ekvo({"goods", "sync", two});
  ASSERT_EQ(afterLoad.status, 0) << afterLoad.err;
  EXPECT_TRUE(Has(afterLoad.err, "another ekvo command (goods load, goods delete) wrote to the register on this port "
                                 "since the last sync: reading its goods base back"))
      << afterLoad.err;
  EXPECT_EQ(Summary(afterLoad).rfind("0 new, 18 changed, 2 unchanged, 0 pruned; 18 articles sent", 0), 0u)
      << afterLoad.out;
  EXPECT_EQ(ekvo({"goods", "list", "--csv"}).out, Listed(g2.data(), g2.size()));

  // Another file loaded, which differs in one article only, and the sync
  // that reads it back is cut off (the line fails at its first read by
  // position): the next sync still reads back, whatever articles its
  // sample would have read.
  std::vector<ekvo::goods::GoodsRow> g3 = g2;
  g3[9].name += " NEW";
  ASSERT_EQ(ekvo({"goods", "load", write("g3.csv", Csv(g3))}).status, 0);
  ekvosim::BinaryFault dead;
  dead.silentAfterAck = true;
  dead.forCommand = '3';
  reg->pushFault(dead);
  const Outcome cut = ekvo({"goods", "sync", two});
  ASSERT_EQ(cut.status, 1) << cut.out;
  const Outcome resumed = ekvo({"goods", "sync", two});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(Has(resumed.err, "reading its goods base back")) << resumed.err;
  EXPECT_EQ(Summary(resumed).rfind("0 new, 1 changed, 19 unchanged, 0 pruned; 1 article sent", 0), 0u)
      << resumed.out;
  EXPECT_EQ(ekvo({"goods", "list", "--csv"}).out, Listed(g2.data(), g2.size()));
}

TEST_F(Sync, ABaseReplacedBehindTheJournalsBackIsFoundBetweenItsFirstAndLast) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::vector<ekvo::goods::GoodsRow> rows = Goods(40);
  const std::string file = write("goods.csv", Csv(rows));
  ASSERT_EQ(ekvo({"goods", "sync", file}).status, 0);
  const Outcome again = ekvo({"goods", "sync", file});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Has(again.out, "\nchecked: 4 articles read back as the journal has them (the first, the last and 2 at "
                             "random)\n"))
      << again.out;

  // Another program replaces every article but the first and the last.
  ekvosim::GoodsBase base = reg->goods();
  for (int article = 2; article < 40; ++article) base.find(article)->price += 1;
  reg->setGoods(base);
  const Outcome replaced = ekvo({"goods", "sync", file});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(Has(replaced.err, "on the register is not what the journal recorded: the goods base was deleted or "
                                "changed by another program; reading it back"))
      << replaced.err;
  EXPECT_EQ(Summary(replaced).rfind("0 new, 38 changed, 2 unchanged, 0 pruned; 38 articles sent", 0), 0u)
      << replaced.out;
}

TEST_F(Sync, OnlyAReadBackMakesTheJournalWholeSoPruneFindsWhatTheFileLacks) {
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  profile.goodsCapacity = 8;
  auto reg = std::make_shared<ekvosim::KeyRegister>(profile);
  auto sim = startSimulator(1, reg);
  const std::vector<std::string> session = {"EKVO_MODEL=800.01"};
  const std::string all = write("all.csv",
                                "article,code,name,price,quantity,department,single_sale\n"
                                "1,4820000000017,ХЛЕБ,14.50,120,1,0\n"
                                "4,4820000000024,МОЛОКО,32.40,50.5,2,1\n"
                                "7,4820000000031,ЧАЙ,45,10,3,0\n");
  const std::string one = write("one.csv",
                                "article,code,name,price,quantity,department,single_sale\n"
                                "1,4820000000017,ХЛЕБ,14.50,120,1,0\n");
  // Another program programmed three articles; a new journal meets the
  // register with --full, which programs the file without reading.
  ASSERT_EQ(ekvo({"goods", "load", all}, session).status, 0);
  const Outcome full = ekvo({"goods", "sync", "--full", one}, session);
  ASSERT_EQ(full.status, 0) << full.err;
  const Outcome prune = ekvo({"goods", "sync", "--prune", one}, session);
  ASSERT_EQ(prune.status, 0) << prune.err;
  EXPECT_EQ(Summary(prune).rfind("0 new, 0 changed, 1 unchanged, 2 pruned; 2 articles sent", 0), 0u) << prune.out;
  const Outcome listed = ekvo({"goods", "list", "--csv"}, session);
  EXPECT_FALSE(Has(listed.out, "МОЛОКО") || Has(listed.out, "ЧАЙ")) << listed.out;
}

TEST_F(Sync, ADamagedJournalIsMovedAsideAndTheRegisterReadBack) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::string file = write("goods.csv", Csv(Goods(5)));
  ASSERT_EQ(ekvo({"goods", "sync", file}).status, 0);
  const std::string db = dir() + "state/ekvo/goods.db";
  // The first page's tree behind the header overwritten; the header itself
  // (SQLite: "not a database").
  for (const std::streamoff at : {100, 0}) {
    {
      std::fstream spoil(db, std::ios::in | std::ios::out | std::ios::binary);
      spoil.seekp(at);
      spoil << std::string(400, '\xff');
    }
    const Outcome o = ekvo({"goods", "sync", file});
    ASSERT_EQ(o.status, 0) << at << ": " << o.err;
    EXPECT_TRUE(Has(o.err, "the journal " + db + " was damaged: it was moved to " + db + ".corrupt-")) << o.err;
    EXPECT_TRUE(Has(o.err, "reading its goods base back")) << o.err;
    EXPECT_EQ(Summary(o).rfind("0 new, 0 changed, 5 unchanged, 0 pruned; 0 articles sent", 0), 0u) << o.out;
    const Outcome again = ekvo({"goods", "sync", file});
    EXPECT_EQ(again.err, "");
  }
}

TEST_F(Sync, CtrlCStopsAfterTheArticleUnderWayAndSaysHowToGoOn) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::vector<ekvo::goods::GoodsRow> rows = Goods(2000);
  const std::string file = write("goods.csv", Csv(rows));
  const std::vector<std::string> env = {"EKVO_PORT=1", "EKVO_MODEL=700.01", "EKVO_RATE=9600", "EKVO_VERSION=",
                                        "XDG_STATE_HOME=" + dir() + "state"};
  struct Case {
    const char* command;
    int signal;
    const char* advice;
  };
  const Case cases[] = {
      {"load", SIGINT, "Running the same load again is safe (an article programmed twice is there once), or go on "
                       "with --from-row "},
      {"sync", SIGTERM, "running the same sync again sends only what is still missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    reg->setGoods({});
    const int base = reg->commandCount('1');
    ekvotest::Background run({EKVO_EXE, "goods", c.command, "--no-progress", file}, env, dir());
    while (reg->commandCount('1') < base + 50 && run.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Outcome stopped = run.finish(c.signal);
    EXPECT_EQ(stopped.status, 128 + c.signal) << stopped.err;
    EXPECT_TRUE(Has(stopped.err, std::string("stopped by ") + (c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                     " before row "))
        << stopped.err;
    EXPECT_TRUE(Has(stopped.err, c.advice)) << stopped.err;
    // Every article the register took is recorded: the sync sends the rest.
    const int taken = reg->commandCount('1') - base;
    EXPECT_LT(taken, 2000);
    const Outcome rest = ekvo({"goods", "sync", "--no-progress", file});
    ASSERT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(reg->goods().size(), 2000u);
  }
}

}  // namespace

namespace {

// A signal inside an exchange cuts it short: the register that took the
// frame and went silent is not waited for, and nothing more goes out (the
// link would send the frame again after its time-out).
TEST_F(Sync, ASignalInsideAnExchangeCutsItShort) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::string file = write("goods.csv", Csv(Goods(5)));
  const std::vector<std::string> env = {"EKVO_PORT=1", "EKVO_MODEL=700.01", "EKVO_RATE=9600", "EKVO_VERSION=",
                                        "XDG_STATE_HOME=" + dir() + "state"};
  ekvosim::BinaryFault silent;
  silent.silentAfterAck = true;
  silent.forCommand = '1';
  reg->pushFault(silent);
  const int base = reg->commandCount('1');
  ekvotest::Background run({EKVO_EXE, "goods", "load", "--no-progress", file}, env, dir());
  while (reg->commandCount('1') < base + 1 && run.running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Outcome stopped = run.finish(SIGTERM);
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
  EXPECT_TRUE(Has(stopped.err, "stopped by SIGTERM before row 1 was confirmed")) << stopped.err;
  EXPECT_TRUE(Has(stopped.err, "--from-row 1")) << stopped.err;
  EXPECT_EQ(reg->commandCount('1'), base + 1);
}

}  // namespace
