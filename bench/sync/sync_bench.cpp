// What a goods sync and several registers at once save on a real line: the
// `ekvo` tool, as a shop runs it, against simulated 700.01 registers that
// pace every byte at 9600 baud (10 bits per byte, both ways) and answer
// after a fixed think time.
//
// 1. A register holds 2000 articles and the journal knows them; 1 % of the
//    prices change. `ekvo goods sync` of the new file is timed against
//    `ekvo goods load` of the same file (everything sent). Goal: the ratio
//    of their times at most 1.5 times the ratio of the articles they sent,
//    i.e. the journal, the identity query and the spot check cost next to
//    nothing beside the line.
// 2. `ekvo goods load` of the same file into 4 registers at once (one ekvo
//    process each) against into one. Goal: at most 1.1 times the time of
//    one.
//
// Prints its results as rows of the table in docs/PERFORMANCE.md.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/link/support.h"
#include "goods/journal.h"
#include "goods/sync_plan.h"
#include "goodsfile/goods_file.h"
#include "sim/binary_register.h"

extern char** environ;

namespace {

using namespace ekvobench;

constexpr int kRate = 9600;
constexpr int kThinkMs = 20;
constexpr int kSyncArticles = 2000;
constexpr int kChanged = kSyncArticles / 100;
constexpr int kLoadArticles = 200;
constexpr int kRegisters = 4;

std::vector<ekvo::goods::GoodsRow> Goods(int count) {
  std::vector<ekvo::goods::GoodsRow> rows;
  for (int i = 1; i <= count; ++i) {
    ekvo::goods::GoodsRow r;
    r.article = i;
    r.code = 4820000000000 + i;
    r.name = "Товар №" + std::to_string(i);
    r.price = 1000 + i * 7;
    r.quantity = i * 1000;
    r.department = 1 + i % 16;
    r.taxGroup = 1 + i % 6;
    rows.push_back(r);
  }
  return rows;
}

std::string WriteFile(const std::string& path, const std::vector<ekvo::goods::GoodsRow>& rows) {
  std::ofstream out(path, std::ios::binary);
  out << ekvo::goods::WriteGoodsCsv(rows, false);
  return path;
}

struct Run {
  int status = -1;
  double seconds = 0;
  std::string out;
};

// Runs ekvo to its end; its standard output and the wall time.
Run Ekvo(const std::string& dir, std::vector<std::string> args) {
  static int serial = 0;
  const std::string outPath = dir + "ekvo" + std::to_string(++serial) + ".out";
  args.insert(args.begin(), EKVO_EXE);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int64_t start = wallUs();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen(outPath.c_str(), "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Run run;
  run.seconds = static_cast<double>(wallUs() - start) / 1e6;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(outPath);
  std::getline(in, run.out, '\0');
  return run;
}

std::shared_ptr<ekvosim::BinaryRegister> Register700(int number) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  const std::string text = "7001000000" + std::to_string(number);
  ekvosim::Bytes bytes(text.begin(), text.end());
  bytes.resize(16, 0);
  reg->setFactoryNumber(bytes);
  return reg;
}

std::string Paced() { return fmt::format("700.01 at {} Bd, think time {} ms", kRate, kThinkMs); }

void SyncAgainstLoad(const std::string& dir) {
  std::vector<ekvo::goods::GoodsRow> rows = Goods(kSyncArticles);
  const std::string file = WriteFile(dir + "goods.csv", rows);
  auto reg = Register700(1);
  {
    // The register takes the goods and the journal learns them at full
    // speed: that is not what is measured.
    ekvosim::Simulator fast(dir, 1, reg);
    const Run first = Ekvo(dir, {"--port", "1", "goods", "sync", file});
    if (first.status != 0) fail("the first sync failed");
  }
  for (int i = 0; i < kSyncArticles; i += kSyncArticles / kChanged) rows[static_cast<size_t>(i)].price += 100;
  WriteFile(file, rows);

  ekvosim::Simulator sim(dir, 1, reg);
  sim.setPacing(kRate, kThinkMs);
  const Run sync = Ekvo(dir, {"--port", "1", "goods", "sync", file});
  if (sync.status != 0 || sync.out.find(fmt::format("{} articles sent", kChanged)) == std::string::npos) {
    fail("the sync did not send " + std::to_string(kChanged) + " articles: " + sync.out);
  }
  // What the checks before sending cost: the same file again sends nothing
  // and does only them (the factory number, the sample read back).
  const Run unchanged = Ekvo(dir, {"--port", "1", "goods", "sync", file});
  if (unchanged.status != 0 || unchanged.out.find("0 articles sent") == std::string::npos) {
    fail("the unchanged sync sent something: " + unchanged.out);
  }
  const Run load = Ekvo(dir, {"--port", "1", "goods", "load", file});
  if (load.status != 0) fail("the load failed");
  row(fmt::format("Goods sync's checks: the same {} articles again (nothing sent: the factory number and 4 articles "
                  "read back), {}",
                  kSyncArticles, Paced()),
      fmt::format("{:.2f} s, {:.1f} % of the sync of {} changes", unchanged.seconds,
                  100.0 * unchanged.seconds / sync.seconds, kChanged),
      "(measured)", "-");

  const double timeRatio = sync.seconds / load.seconds;
  const double sentRatio = static_cast<double>(kChanged) / kSyncArticles;
  const double figure = timeRatio / sentRatio;
  row(fmt::format("Goods sync: {} articles, {} prices changed, `ekvo goods sync` against `ekvo goods load` of the "
                  "same file, {}",
                  kSyncArticles, kChanged, Paced()),
      fmt::format("{:.2f} × the ratio of articles sent (sync {:.2f} s for {}, load {:.1f} s for {}: time ratio {:.4f})",
                  figure, sync.seconds, kChanged, load.seconds, kSyncArticles, timeRatio),
      "≤ 1.5 ×",
      figure <= 1.5 ? "met"
                    : fmt::format("not met: the sync took {:.2f} s where 1.5 × would allow {:.2f} s", sync.seconds,
                                  1.5 * sentRatio * load.seconds));
}

// The journal's cost per article sent: the pending row before it and the
// programmed row after it, each a transaction of its own.
void JournalPerArticle(const std::string& dir) {
  ekvo::goods::Journal journal(dir + "per-article.db");
  const int64_t id = journal.registerRecord({"700.01", "70010099999"}).id;
  const std::vector<ekvo::goods::GoodsRow> rows = Goods(kSyncArticles);
  ekvo::goods::ModelRules rules = *ekvo::goods::RulesFor("700.01");
  const int64_t start = wallUs();
  for (const ekvo::goods::GoodsRow& r : rows) {
    journal.intend(id, r.article);
    journal.programmed(id, r.article, ekvo::goods::KeptFields(r, rules));
  }
  const double perArticle = static_cast<double>(wallUs() - start) / 1e3 / kSyncArticles;
  row(fmt::format("Goods journal: the pending and the programmed row of one article ({} articles)", kSyncArticles),
      fmt::format("{:.3f} ms an article", perArticle), "(measured)", "-");
}

void FourAgainstOne(const std::string& dir) {
  const std::string file = WriteFile(dir + "load.csv", Goods(kLoadArticles));
  std::vector<std::unique_ptr<ekvosim::Simulator>> sims;
  for (int port = 2; port < 2 + kRegisters; ++port) {
    sims.push_back(std::make_unique<ekvosim::Simulator>(dir, port, Register700(port)));
    sims.back()->setPacing(kRate, kThinkMs);
  }
  const Run one = Ekvo(dir, {"--port", "2", "goods", "load", "--no-progress", file});
  if (one.status != 0) fail("the load into one register failed");
  std::vector<std::string> args;
  for (int port = 2; port < 2 + kRegisters; ++port) args.insert(args.end(), {"--port", std::to_string(port)});
  args.insert(args.end(), {"goods", "load", "--no-progress", file});
  const Run four = Ekvo(dir, args);
  if (four.status != 0) fail("the load into four registers failed: " + four.out);
  const double figure = four.seconds / one.seconds;
  row(fmt::format("Several registers: `ekvo goods load` of {} articles into {} registers at once against into one, {}",
                  kLoadArticles, kRegisters, Paced()),
      fmt::format("{:.3f} × ({:.1f} s for {}, {:.1f} s for one)", figure, four.seconds, kRegisters, one.seconds),
      "≤ 1.1 ×",
      figure <= 1.1 ? "met" : fmt::format("not met: {:.1f} s for {} registers against {:.1f} s for one", four.seconds,
                                          kRegisters, one.seconds));
}

}  // namespace

int main() {
  PrivateFolder folder;
  setenv("XDG_STATE_HOME", (folder.path() + "state").c_str(), 1);
  for (const char* name : {"EKVO_PORT", "EKVO_RATE", "EKVO_VERSION", "EKVO_REGISTER"}) unsetenv(name);
  setenv("EKVO_MODEL", "700.01", 1);
  SyncAgainstLoad(folder.path());
  JournalPerArticle(folder.path());
  FourAgainstOne(folder.path());
  return 0;
}
