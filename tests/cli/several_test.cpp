// Several registers at once through real ekvo processes: each register a
// simulated one of its own on a port of the test's folder.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"
#include "sim/binary_register.h"
#include "tests/cli/processes.h"
#include "tests/support/fixture.h"

namespace {

using ekvotest::Has;
using ekvotest::Outcome;

// Runs real ekvo processes against simulated registers that live in the test's own process, so a
// test can look directly at what each register received and now holds.
class Several : public ekvotest::LinkTest {
 protected:
  Outcome ekvo(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), EKVO_EXE);
    // Entries that end in = remove variables the caller may have set, so the ports come from the
    // arguments alone. The state folder lies in the test's folder and is the same for each call,
    // which lets a later sync build on the journal of an earlier one.
    return ekvotest::RunProgram(args,
                                {"EKVO_PORT=", "EKVO_MODEL=700.01", "EKVO_RATE=9600", "EKVO_VERSION=",
                                 "XDG_STATE_HOME=" + dir() + "state"},
                                dir(), "", terminal);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream out(dir() + name, std::ios::binary);
    out << text;
    return dir() + name;
  }
  // Simulated 700.01 registers on ports 1..count, each with a factory
  // number of its own.
  std::vector<std::shared_ptr<ekvosim::BinaryRegister>> registers(int count) {
    std::vector<std::shared_ptr<ekvosim::BinaryRegister>> regs;
    for (int port = 1; port <= count; ++port) {
      auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
      // Port 3 gets "70010000003": eleven characters, padded below with zero bytes to 16.
      const std::string number = "7001000000" + std::to_string(port);
      ekvosim::Bytes bytes(number.begin(), number.end());
      bytes.resize(16, 0);
      reg->setFactoryNumber(bytes);
      regs.push_back(reg);
      sims_.push_back(startSimulator(port, reg));
    }
    // Index 0 is port 1, so regs[3] is the register behind port 4. The simulators share these
    // objects, so changes a test makes here take effect on the running register.
    return regs;
  }

  void TearDown() override {
    // The simulators were started through the fixture, so they are destroyed while it is still set
    // up.
    sims_.clear();
    LinkTest::TearDown();
  }

 private:
  std::vector<std::unique_ptr<ekvosim::Simulator>> sims_;
};

// Fields follow from the row number, so that goods landing on the wrong article show up as a
// mismatch. Row 200 has price 20200, quantity 100000, department 1 + 200 % 16 = 9 and tax group 1
// + 200 % 6 = 3. Departments stay within 1 to 16 and tax groups within 1 to 6.
std::vector<ekvo::goods::GoodsRow> Goods(int count) {
  std::vector<ekvo::goods::GoodsRow> rows;
  for (int i = 1; i <= count; ++i) {
    ekvo::goods::GoodsRow r;
    r.article = i;
    r.code = 4820000000000 + i;
    r.name = "Товар №" + std::to_string(i);
    r.price = i * 101;
    r.quantity = i * 500;
    r.department = 1 + i % 16;
    r.taxGroup = 1 + i % 6;
    rows.push_back(r);
  }
  return rows;
}

// Whether a simulated register holds exactly the rows.
testing::AssertionResult Holds(const ekvosim::BinaryRegister& reg, const std::vector<ekvo::goods::GoodsRow>& rows) {
  const ekvosim::GoodsBase base = reg.goods();
  // With equal counts and no article number repeated in rows, finding each row below also rules
  // out extra articles.
  if (base.size() != rows.size()) return testing::AssertionFailure() << base.size() << " articles";
  for (const ekvo::goods::GoodsRow& r : rows) {
    const ekvosim::SimArticle* a = base.find(static_cast<uint64_t>(r.article));
    // The register's name is in CP1251 and may have trailing padding; it is trimmed and converted
    // before it is compared with the UTF-8 name of the row.
    if (a == nullptr || ekvo::goods::Cp1251ToUtf8(std::string(ekvo::goods::TrimRight(a->name))) != r.name ||
        a->price != r.price || a->quantity != r.quantity || a->dep != r.department || a->taxGroup != r.taxGroup) {
      return testing::AssertionFailure() << "article " << r.article;
    }
  }
  return testing::AssertionSuccess();
}

// Loads two registers, then four that include those two, so that one run mixes registers with
// nothing to send and registers that need everything. The later steps rely on the goods the
// earlier ones left behind.
TEST_F(Several, TwoAndFourRegistersLoadedAtOnce) {
  auto regs = registers(4);
  const std::vector<ekvo::goods::GoodsRow> rows = Goods(200);
  const std::string file = write("goods.csv", ekvo::goods::WriteGoodsCsv(rows, false));

  const Outcome two = ekvo({"--port", "1", "--port", "2", "goods", "sync", file});
  ASSERT_EQ(two.status, 0) << two.err;
  // Matched only up to "sent in ", because the time that follows differs from run to run.
  EXPECT_TRUE(Has(two.out, "port 1  200 new, 0 changed, 0 unchanged, 0 pruned; 200 articles sent in ")) << two.out;
  EXPECT_TRUE(Has(two.out, "port 2  200 new, 0 changed, 0 unchanged, 0 pruned; 200 articles sent in ")) << two.out;
  EXPECT_TRUE(Has(two.err, "port 2  ekvo: goods sync: note: the journal has not seen this register (model 700.01, "
                           "factory number 70010000002)"))
      << two.err;
  EXPECT_TRUE(Holds(*regs[0], rows));
  EXPECT_TRUE(Holds(*regs[1], rows));
  // Port 3 has a simulator but was not named on the command line, so it must be untouched.
  EXPECT_TRUE(regs[2]->goods().empty());

  // Four at once, on a terminal: one line per register, each ending done;
  // the registers synced before send nothing, the others everything.
  const Outcome four = ekvo({"--port", "1", "--port", "2", "--port", "3", "--port", "4", "goods", "sync", file}, true);
  ASSERT_EQ(four.status, 0) << four.err;
  // With the terminal on, four.err is the text of the screen, where the progress lines appear;
  // standard output is still captured in a file.
  for (const char* done : {"port 1  done", "port 2  done", "port 3  done", "port 4  done"}) {
    EXPECT_TRUE(Has(four.err, done)) << four.err;
  }
  EXPECT_TRUE(Has(four.out, "port 1  0 new, 0 changed, 200 unchanged, 0 pruned; 0 articles sent")) << four.out;
  EXPECT_TRUE(Has(four.out, "port 4  200 new, 0 changed, 0 unchanged, 0 pruned; 200 articles sent")) << four.out;
  for (const auto& reg : regs) EXPECT_TRUE(Holds(*reg, rows));
  // Port 1 still stands at the 200 of the first run, and port 4 has taken the file once. These
  // counts must be checked before the goods load below, which programs port 4 again.
  EXPECT_EQ(regs[0]->commandCount('1'), 200);
  EXPECT_EQ(regs[3]->commandCount('1'), 200);

  // goods load works the same way.
  const Outcome loaded = ekvo({"--port", "3", "--port", "4", "goods", "load", file});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  // Compared whole, so the lines must come in the order of the --port options with nothing between
  // them.
  EXPECT_EQ(loaded.out,
            "port 3  200 articles programmed into the register (model 700.01, port 3)\n"
            "port 4  200 articles programmed into the register (model 700.01, port 4)\n");

  // Listings: CSV with a register column, JSON objects that carry it.
  const Outcome csv = ekvo({"--port", "1", "--port", "4", "goods", "list", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // A CSV of one row, in the form goods list prints, supplies the expected header and first row;
  // it is cut after its first newline.
  const std::string one = ekvo::goods::WriteGoodsCsv(std::vector<ekvo::goods::GoodsRow>(rows.begin(), rows.begin() + 1), true);
  const std::string header = one.substr(0, one.find('\n') + 1);
  const std::string first = one.substr(header.size());
  // rfind with position 0 can match only at the start of the text, so a result of 0 means that the
  // text begins with this prefix.
  EXPECT_EQ(csv.out.rfind("register," + header + "port 1," + first, 0), 0u) << csv.out.substr(0, 400);
  EXPECT_TRUE(Has(csv.out, "\nport 4," + first)) << csv.out.substr(0, 400);
  // One shared header and 200 rows from each of two registers: 1 + 2 * 200 = 401 lines.
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 401);
  const Outcome info = ekvo({"--port", "2", "--port", "3", "info", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.rfind("[\n  {\"register\": \"port 2\", \"port\": 2, ", 0), 0u) << info.out;
  EXPECT_TRUE(Has(info.out, "\"factory_number\": \"70010000003\"")) << info.out;
}

// Port 1 succeeds, port 2 fills up part-way and port 3 cannot be opened. Each failure must stay
// with its own register, while the exit status and one summary line speak for the whole run.
TEST_F(Several, AFailingRegisterIsNamedAndTheOthersFinish) {
  auto regs = registers(2);
  regs[1]->setCapacity(50);  // refuses article 51
  // Nothing answers on port 3.
  const std::vector<ekvo::goods::GoodsRow> rows = Goods(60);
  const std::string file = write("goods.csv", ekvo::goods::WriteGoodsCsv(rows, false));
  const Outcome o = ekvo({"--port", "1", "--port", "2", "--port", "3", "goods", "sync", "--no-progress", file});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.err, "\nekvo: goods sync failed on 2 of 3 registers: port 2, port 3\n")) << o.err;
  EXPECT_TRUE(Has(o.err, "port 2  ekvo: goods sync: line 52 (article 51) was refused: error 53")) << o.err;
  EXPECT_TRUE(Has(o.err, "port 3  ekvo: goods sync: cannot open port 3")) << o.err;
  EXPECT_TRUE(Has(o.out, "port 1  60 new, 0 changed, 0 unchanged, 0 pruned; 60 articles sent")) << o.out;
  // A failed register adds nothing to standard output; what it has to say is in the error text.
  EXPECT_FALSE(Has(o.out, "port 2  ")) << o.out;
  EXPECT_TRUE(Holds(*regs[0], rows));
  // The 50 accepted articles stay on the register, and the next run counts them as unchanged,
  // which leaves 60 - 50 = 10 to send.
  EXPECT_EQ(regs[1]->goods().size(), 50u);

  // The failed one, run again once it takes the goods, sends only the rest.
  regs[1]->setCapacity(1000);
  const Outcome again = ekvo({"--port", "1", "--port", "2", "goods", "sync", file});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Has(again.out, "port 2  10 new, 0 changed, 50 unchanged, 0 pruned; 10 articles sent")) << again.out;
  EXPECT_TRUE(Holds(*regs[1], rows));

  // A usage error is found before any register is spoken to.
  const Outcome usage = ekvo({"--port", "1", "--port", "2", "goods", "delete", "--yes"});
  // A usage error gives status 2, where a run that failed on a register gives 1. Its message
  // starts the error text with no register's label in front, as it concerns the whole command
  // line.
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("ekvo: 2 registers are named, and 'goods delete' works with one", 0), 0u) << usage.err;
  EXPECT_EQ(regs[0]->commandCount('8'), 0);
}

TEST_F(Several, NamedRegistersOfTheConfigurationFile) {
  auto regs = registers(2);
  const std::string conf = write("ekvo.conf",
                                 "[register front]\nport = 1\nmodel = 700.01\n"
                                 "[register back]\nport = 2\nmodel = 700.01\n");
  const std::vector<ekvo::goods::GoodsRow> rows = Goods(30);
  const std::string file = write("goods.csv", ekvo::goods::WriteGoodsCsv(rows, false));
  // The caller's EKVO_PORT does not send both registers to one port.
  const std::vector<std::string> env = {"EKVO_CONFIG=" + conf, "EKVO_PORT=7", "EKVO_MODEL=", "EKVO_RATE=",
                                        "EKVO_VERSION=", "XDG_STATE_HOME=" + dir() + "state"};
  // The class's own ekvo() is not used here because it sets EKVO_MODEL and EKVO_RATE; with env
  // these are removed, and port and model come from the sections of the file.
  const Outcome o = ekvotest::RunProgram({EKVO_EXE, "-r", "front", "--register", "back", "goods", "sync", file}, env,
                                         dir());
  ASSERT_EQ(o.status, 0) << o.err;
  // Labels are padded to the longest one: front is followed by two spaces, back by three.
  EXPECT_TRUE(Has(o.out, "front  30 new, 0 changed, 0 unchanged, 0 pruned; 30 articles sent")) << o.out;
  EXPECT_TRUE(Has(o.out, "back   30 new, 0 changed, 0 unchanged, 0 pruned; 30 articles sent")) << o.out;
  EXPECT_TRUE(Holds(*regs[0], rows));
  EXPECT_TRUE(Holds(*regs[1], rows));

  // A name the file does not have fails that register alone, named.
  const Outcome unknown = ekvotest::RunProgram({EKVO_EXE, "-r", "front", "-r", "side", "info"}, env, dir());
  EXPECT_NE(unknown.status, 0);
  EXPECT_TRUE(Has(unknown.err, "ekvo: info failed on 1 of 2 registers: side\n")) << unknown.err;
  // The register that the file does have still gives its full answer.
  EXPECT_TRUE(Has(unknown.out, "front  Factory number:  70010000001")) << unknown.out;
}

TEST_F(Several, TwoRegistersOfOneIdentityInOneRunAreRefused) {
  // Two registers that report one factory number would share one record
  // of the journal: what one took, the other would be said to hold.
  auto regs = registers(3);
  const std::string same = "70010000001";
  ekvosim::Bytes bytes(same.begin(), same.end());
  bytes.resize(16, 0);
  // Port 2 now reports the number of port 1. Port 3 keeps 70010000003, so it can be told apart and
  // must sync as usual.
  regs[1]->setFactoryNumber(bytes);
  const std::vector<ekvo::goods::GoodsRow> rows = Goods(10);
  const std::string file = write("goods.csv", ekvo::goods::WriteGoodsCsv(rows, false));
  const Outcome o = ekvo({"--port", "1", "--port", "2", "--port", "3", "goods", "sync", "--no-progress", file});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.err, "port 1 and port 2 both report model 700.01, factory number 70010000001: the journal cannot "
                         "tell them apart")) << o.err;
  EXPECT_TRUE(Has(o.out, "port 3  10 new, 0 changed, 0 unchanged, 0 pruned; 10 articles sent")) << o.out;
  // Whichever came second sent nothing.
  EXPECT_TRUE(regs[0]->goods().empty() || regs[1]->goods().empty());
}

}  // namespace
