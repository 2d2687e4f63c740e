// ekvo: the cash register from the command line, for people and scripts.
//
//   ekvo --port 3 --model 700.01 info
//   ekvo goods list --csv > goods.csv
//   ekvo goods load goods.csv
//
// The session options also come from EKVO_PORT, EKVO_RATE, EKVO_MODEL and
// EKVO_VERSION, so a script sets them once. Exit status: 0 done, 1 the
// register or the link failed (or a file was refused), 2 a bad command line.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "EkvoLink.h"
#include "cli/format.h"
#include "cli/goods_file.h"
#include "cli/goods_sync.h"
#include "cli/link_ops.h"
#include "cli/text.h"

namespace ekvocli {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

void Fail(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "ekvo: %s: %s\n", what.c_str(), message.c_str());
}

// The progress line on standard error, drawn only when that is a terminal,
// at most ten times a second.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted) : enabled_(wanted && isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() { finish(); }
  bool enabled() const { return enabled_; }
  void operator()(int64_t done, std::optional<int64_t> total) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool last = total && done >= *total;
    if (drawn_ && !last && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r\033[K%s", ProgressText(done, total, elapsed).c_str());
    std::fflush(stderr);
  }
  void finish() {
    if (enabled_ && drawn_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_;
};

bool ReadWholeFile(const std::string& path, std::string& text, std::string& why) {
  if (path == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    text = in.str();
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

const char* kGoodsFileHelp =
    "The goods file is CSV in UTF-8 with a header row naming its columns, in any order:\n"
    "  article      article number (models 700.01 and the keyboard models; 800.02 has none)\n"
    "  code         goods (bar) code, digits; model 800.02 finds articles by it\n"
    "  name         UTF-8; at most 22 characters on 700.01, 20 on 800.02, 24 on the\n"
    "               keyboard models (which keep capital letters only)\n"
    "  price        money, at most 2 decimals (12.50)\n"
    "  quantity     in stock, at most 3 decimals (default 0)\n"
    "  department   700.01: 0-255, keyboard models: 1-16 (default 1); not on 800.02\n"
    "  tax_group    1-6 (default 1); the keyboard models take it from the department\n"
    "  single_sale  0 or 1 (default 0); not on 800.02\n"
    "  sold_qty, sold_sum, paid_qty, paid_sum, discount_sale, markup_sale,\n"
    "  discount_payout, markup_payout\n"
    "               what the register sold and paid out: written by goods list,\n"
    "               read by ekvo-sim, left alone by goods load\n"
    "Fields with a comma or a quote are quoted (\"Хлеб, белый\"), \"\" stands for a quote.\n";

struct Globals {
  SessionOptions session;
};

// ---- info, reports

int RunInfo(const Globals& g, bool json) {
  LinkSession session;
  if (!session.open(g.session)) {
    Fail("info", session.openFailure());
    return kFailed;
  }
  RegisterInfo info;
  std::vector<std::string> failures;
  const bool ok = ReadInfo(info, failures);
  const SessionOptions& o = session.options();
  if (json) {
    std::string reports = "null";
    if (info.reports) {
      reports = JsonObject({{"501", (*info.reports)[0] ? "true" : "false"},
                            {"502", (*info.reports)[1] ? "true" : "false"},
                            {"503", (*info.reports)[2] ? "true" : "false"}});
    }
    std::printf("%s\n", JsonObject({{"port", std::to_string(o.port)},
                                    {"rate", std::to_string(o.rate)},
                                    {"model", JsonString(o.model)},
                                    {"version", JsonString(o.version)},
                                    {"model_version", JsonString(info.modelVers)},
                                    {"factory_number", JsonString(info.factoryNumber)},
                                    {"z_reports_printed", reports},
                                    {"bar_code_length", std::to_string(info.barLength)}})
                            .c_str());
  } else {
    std::printf("Model:           %s, version %s (port %d, %d baud)\n", o.model.c_str(), o.version.c_str(), o.port,
                o.rate);
    std::printf("Register says:   %s\n", info.modelVers.c_str());
    std::printf("Factory number:  %s\n", info.factoryNumber.c_str());
    if (info.reports) {
      auto state = [](bool printed) { return printed ? "printed" : "not printed"; };
      std::printf("Z-reports:       501 %s, 502 %s, 503 %s\n", state((*info.reports)[0]), state((*info.reports)[1]),
                  state((*info.reports)[2]));
    } else {
      std::printf("Z-reports:       not reported by model %s\n", o.model.c_str());
    }
    std::printf("Bar codes:       %d digits\n", info.barLength);
  }
  std::fflush(stdout);
  if (!ok) {
    for (const std::string& f : failures) Fail("info", f);
    const std::string text = session.error().text;
    if (!text.empty()) std::fprintf(stderr, "%s", text.c_str());
    return kFailed;
  }
  return 0;
}

int RunReports(const Globals& g, bool json) {
  LinkSession session;
  if (!session.open(g.session)) {
    Fail("reports", session.openFailure());
    return kFailed;
  }
  uint8_t r[3] = {};
  if (RepState(&r[0], &r[1], &r[2]) == 0) {
    const LinkError e = session.error();
    if (e.code == "0") {
      Fail("reports", fmt::format("model {} does not report its Z-report flags", g.session.model));
    } else {
      Fail("reports", "reading the Z-report flags failed: " + e.summary());
      if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
    }
    return kFailed;
  }
  if (json) {
    std::printf("%s\n", JsonObject({{"501", r[0] ? "true" : "false"},
                                    {"502", r[1] ? "true" : "false"},
                                    {"503", r[2] ? "true" : "false"}})
                            .c_str());
  } else {
    for (int i = 0; i < 3; ++i) std::printf("%d  %s\n", 501 + i, r[i] ? "printed" : "not printed");
  }
  return 0;
}

int RunKey(const Globals& g, const std::string& command) {
  LinkSession session;
  if (!session.open(g.session)) {
    Fail("key", session.openFailure());
    return kFailed;
  }
  const std::u16string wide = Utf8ToUtf16(command);
  BSTR text = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
  const uint8_t ok = EcrCommand(text);
  SysFreeString(text);
  if (ok == 0) {
    const LinkError e = session.error();
    Fail("key", fmt::format("the register did not take \"{}\": {}", command, e.summary()));
    if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
    return kFailed;
  }
  return 0;
}

int RunErrors() {
  const std::string path = LastErrorPath();
  const std::string text = LastErrorFileText();
  if (text.empty()) {
    std::printf("No error recorded: %s does not exist.\n", path.c_str());
    return 0;
  }
  std::printf("%s:\n", path.c_str());
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

// ---- goods

struct ListArgs {
  int64_t from = 0;
  int64_t count = 0;
  int64_t capacity = 0;
  bool all = false;
  bool csv = false;
  bool json = false;
  bool noProgress = false;
};

int RunList(const Globals& g, const ListArgs& a) {
  LinkSession session;
  if (!session.open(g.session)) {
    Fail("goods list", session.openFailure());
    return kFailed;
  }
  WalkOptions options;
  options.from = a.from;
  if (a.count > 0) options.count = a.count;
  if (a.capacity > 0) options.capacity = a.capacity;
  options.includeEmpty = a.all;
  ProgressLine progress(!a.noProgress);
  options.probeTotal = progress.enabled();
  const WalkResult result =
      WalkGoods(session, options, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); });
  progress.finish();
  std::string out;
  if (a.csv) {
    out = WriteGoodsCsv(result.rows, result.withDiscounts);
  } else if (a.json) {
    out = GoodsJson(result.rows, result.withDiscounts);
  } else {
    out = GoodsTable(result.rows, result.withDiscounts);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (!result.ok) {
    std::string message = result.failure;
    if (!result.rows.empty()) {
      const size_t eol = message.find('\n');
      message.insert(eol == std::string::npos ? message.size() : eol,
                     fmt::format(" (the {} articles read before it are shown)", result.rows.size()));
    }
    Fail("goods list", message);
    return kFailed;
  }
  return 0;
}

struct LoadArgs {
  std::string file;
  bool useLoad = false;
  bool check = false;
  bool noProgress = false;
};

void PrintRefusal(const std::string& file, const std::vector<std::string>& errors) {
  Fail("goods load", fmt::format("{} refused, nothing was sent to the register ({} {}):", file, errors.size(),
                                 errors.size() == 1 ? "problem" : "problems"));
  for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", e.c_str());
}

int RunLoad(const Globals& g, const LoadArgs& a) {
  const ModelRules* known = RulesFor(g.session.model);
  if (known == nullptr) {
    Fail("goods load", fmt::format("unknown model \"{}\"", g.session.model));
    return kUsage;
  }
  if (a.useLoad && known->family != Family::Binary700) {
    Fail("goods load", "--load works on model 700.01 only");
    return kUsage;
  }
  std::string text, why;
  if (!ReadWholeFile(a.file, text, why)) {
    Fail("goods load", why);
    return kFailed;
  }
  // The whole file is checked before anything is sent. Keyboard registers
  // may take 18-digit codes; whether this one does is asked below.
  ModelRules rules = *known;
  if (rules.family == Family::Keys) rules.codeMax = kLongCodeMax;
  GoodsFile file = ReadGoodsFile(text, &rules);
  if (!file.errors.empty()) {
    PrintRefusal(a.file, file.errors);
    return kFailed;
  }
  for (const std::string& note : file.notes) std::fprintf(stderr, "ekvo: goods load: note: %s\n", note.c_str());
  if (a.check) {
    std::printf("%s: %zu articles, fit for model %s\n", a.file.c_str(), file.rows.size(), rules.model);
    return 0;
  }
  LinkSession session;
  if (!session.open(g.session)) {
    Fail("goods load", session.openFailure());
    return kFailed;
  }
  if (rules.family == Family::Keys) {
    int32_t barLength = 13;
    GetBarLen(&barLength);
    if (barLength != 18) {
      rules.codeMax = known->codeMax;
      file = ReadGoodsFile(text, &rules);
      if (!file.errors.empty()) {
        PrintRefusal(a.file, file.errors);
        return kFailed;
      }
    }
  }
  ProgressLine progress(!a.noProgress);
  const LoadResult result = LoadGoods(session, file.rows, a.useLoad,
                                      [&](int64_t done, std::optional<int64_t> total) { progress(done, total); });
  progress.finish();
  if (!result.ok) {
    Fail("goods load", result.failure);
    return kFailed;
  }
  std::printf("%lld articles programmed into the register (model %s, port %d)\n",
              static_cast<long long>(result.done), session.options().model.c_str(), session.options().port);
  return 0;
}

int RunDelete(const Globals& g, bool yes) {
  if (!yes) {
    if (isatty(STDIN_FILENO) != 1) {
      Fail("goods delete", "this deletes every article of the register: confirm with --yes");
      return kUsage;
    }
    std::fprintf(stderr, "Delete every article of the register (model %s on port %d)? Type yes to go on: ",
                 g.session.model.c_str(), g.session.port);
    std::string answer;
    std::getline(std::cin, answer);
    if (Trim(answer) != "yes" && Trim(answer) != "y") {
      std::fprintf(stderr, "Nothing deleted.\n");
      return kFailed;
    }
  }
  LinkSession session;
  if (!session.open(g.session)) {
    Fail("goods delete", session.openFailure());
    return kFailed;
  }
  if (session.rules().family == Family::Keys && isatty(STDERR_FILENO) == 1) {
    std::fprintf(stderr, "Deleting (a keyboard register without a delete command takes minutes)...\n");
  }
  if (DellAllGds() == 0) {
    const LinkError e = session.error();
    Fail("goods delete", "the register did not delete its goods base: " + e.summary());
    if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
    return kFailed;
  }
  std::printf("The goods base of the register is empty.\n");
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app{
      "ekvo: works with an electronic cash register over a serial line: its model and\n"
      "state, its goods base (list, load from CSV, delete) and keyboard commands.",
      "ekvo"};
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(30);
  Globals g;
  app.add_option("--port", g.session.port, "serial port number 1..18 (EKVO_PORTS_DIR/com<N>, else /dev/ttyS<N-1>)")
      ->envname("EKVO_PORT")
      ->check(CLI::Range(1, 18))
      ->capture_default_str();
  app.add_option("--rate", g.session.rate, "baud rate: 4800, 9600, 19200, 38400; 800.02 also 57600, 115200")
      ->envname("EKVO_RATE")
      ->capture_default_str();
  app.add_option("--model", g.session.model, "register model: 700.01, 700.02, 700.03, 800.01, 800.02, 800.04, 800.05")
      ->envname("EKVO_MODEL")
      ->capture_default_str();
  app.add_option("--version", g.session.version,
                 "firmware version code (default per model: 7101, 7210, 7301, 8103, 8201, 8402, 8502)")
      ->envname("EKVO_VERSION");
  app.footer(
      "Examples:\n"
      "  ekvo --port 3 --model 700.01 info\n"
      "  export EKVO_PORT=3 EKVO_MODEL=800.01 EKVO_VERSION=8103\n"
      "  ekvo goods list --csv > goods.csv\n"
      "  ekvo goods load goods.csv\n"
      "\n"
      "Port N opens $EKVO_PORTS_DIR/com<N> when EKVO_PORTS_DIR is set (a folder of links such as\n"
      "com3 -> /dev/serial/by-id/...), else /dev/ttyS<N-1>. Failures are logged in Russian to\n"
      "EcrOffline.LastError in $EKVO_LOG_DIR, else next to ekvo (when it may write there), else\n"
      "in ~/.local/state/ekvo; 'ekvo errors' shows it.\n"
      "Exit status: 0 done, 1 the register or the link failed or a file was refused, 2 bad usage.");

  bool infoJson = false;
  CLI::App* info = app.add_subcommand("info", "the register's model and version, factory number, Z-report flags "
                                              "and bar-code length");
  info->add_flag("--json", infoJson, "one JSON object instead of text");
  info->footer("Example:\n  ekvo --port 3 --model 800.02 info --json");

  bool reportsJson = false;
  CLI::App* reports = app.add_subcommand("reports", "whether the Z-reports 501, 502 and 503 are printed");
  reports->add_flag("--json", reportsJson, "one JSON object instead of text");
  reports->footer("Example:\n  ekvo reports\n\nModel 800.02 does not report them.");

  std::string keyCommand;
  CLI::App* key = app.add_subcommand("key", "makes the register execute COMMAND as if typed on its own keys");
  key->add_option("COMMAND", keyCommand, "the keys to type")->required();
  key->footer(
      "Examples:\n  ekvo key 12\n  ekvo --model 800.01 key K501=\n\nThe binary models type one key per character; "
      "the keyboard models get the text as one command.");

  CLI::App* errors = app.add_subcommand("errors", "shows the link's last error report (in UTF-8)");
  errors->footer("Example:\n  ekvo errors\n\nThe report is EcrOffline.LastError in $EKVO_LOG_DIR, else next to ekvo, else in "
                 "~/.local/state/ekvo.");

  CLI::App* goods = app.add_subcommand("goods", "the register's goods base: list, load, delete");
  goods->require_subcommand(1);

  ListArgs list;
  CLI::App* listCmd = goods->add_subcommand("list", "reads the goods base with what was sold and paid out");
  listCmd->add_option("--from", list.from, "where to start: the N-th article on 700.01, article number N on the keyboard "
                                       "models, goods code N on 800.02 (default: the first)");
  listCmd->add_option("--count", list.count, "read at most this many articles (keyboard models: article numbers, empty ones "
                                         "included)")->check(CLI::PositiveNumber);
  listCmd->add_option("--capacity", list.capacity, "the register's goods capacity, where the walk ends")
      ->envname("EKVO_CAPACITY")
      ->check(CLI::PositiveNumber);
  listCmd->add_flag("--all", list.all, "also show empty articles (keyboard models read every article number)");
  auto* csvFlag = listCmd->add_flag("--csv", list.csv, "CSV output, the goods file format (loads back with goods load)");
  listCmd->add_flag("--json", list.json, "JSON output: an array of objects")->excludes(csvFlag);
  listCmd->add_flag("--no-progress", list.noProgress, "no progress line on standard error");
  listCmd->footer(std::string(
                      "Examples:\n"
                      "  ekvo goods list\n"
                      "  ekvo goods list --from 100 --count 50\n"
                      "  ekvo goods list --csv > goods.csv\n"
                      "  ekvo goods list --json | jq '.[] | select(.sold_qty > 0)'\n"
                      "\n"
                      "The walk ends where the register reports no more articles, at --count, or at the\n"
                      "capacity. Keyboard registers hold an article under every number up to their capacity:\n"
                      "empty ones are left out unless --all. A progress line with the rate and the time left\n"
                      "goes to standard error when it is a terminal. Discount and mark-up columns appear on\n"
                      "the registers that keep them.\n\n") +
                  kGoodsFileHelp);

  LoadArgs load;
  CLI::App* loadCmd = goods->add_subcommand("load", "programs the articles of a CSV goods file into the register");
  loadCmd->add_option("FILE", load.file, "the goods file (CSV, UTF-8); - reads standard input")->required();
  loadCmd->add_flag("--load", load.useLoad, "700.01 only: load an empty goods base with the register's load "
                                            "command instead of programming article by article");
  loadCmd->add_flag("--check", load.check, "check the file for the model and stop; nothing is sent");
  loadCmd->add_flag("--no-progress", load.noProgress, "no progress line on standard error");
  loadCmd->footer(std::string(
                      "Examples:\n"
                      "  ekvo goods load goods.csv\n"
                      "  ekvo --model 800.02 --rate 115200 goods load --check goods.csv\n"
                      "  ekvo goods list --csv | ekvo --port 4 goods load -\n"
                      "\n"
                      "The whole file is checked first (columns, numbers, tax groups, name length for the\n"
                      "model, repeated articles); a file with bad rows is refused with the line of every bad\n"
                      "row and nothing is sent. Then the rows are programmed in order; a row the register\n"
                      "refuses stops the load, naming that row, the link's error text and how many rows are\n"
                      "already in the register.\n\n") +
                  kGoodsFileHelp);

  bool yes = false;
  CLI::App* deleteCmd = goods->add_subcommand("delete", "deletes the register's whole goods base");
  deleteCmd->add_flag("--yes,-y", yes, "do not ask for confirmation");
  deleteCmd->footer(
      "Examples:\n  ekvo goods delete\n  ekvo goods delete --yes\n\nThe keyboard models need the Z-reports 501, "
      "502 and 503 printed first.");

  const auto runSync = AddGoodsSync(*goods, g.session);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsage;
  }
  if (g.session.version.empty()) {
    if (const ModelRules* r = RulesFor(g.session.model)) g.session.version = r->defaultVersion;
  }
  ChooseLogDirectory();
  NoteLastErrorFile();
  if (*info) return RunInfo(g, infoJson);
  if (*reports) return RunReports(g, reportsJson);
  if (*key) return RunKey(g, keyCommand);
  if (*errors) return RunErrors();
  if (*listCmd) return RunList(g, list);
  if (*loadCmd) return RunLoad(g, load);
  if (*deleteCmd) return RunDelete(g, yes);
  if (const auto status = runSync()) return *status;
  return kUsage;
}

}  // namespace
}  // namespace ekvocli

int main(int argc, char** argv) {
  try {
    return ekvocli::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ekvo: %s\n", e.what());
    return 1;
  }
}
