// ekvo-sim: plays one cash register on a pseudo-terminal until it is
// stopped (SIGINT or SIGTERM), then removes its port link.
//
//   ekvo-sim --port 3 --model 700.01 --goods examples/goods.csv
//   ready /tmp/ekvo-sim-Qx81Ab/com3
//   EKVO_PORTS_DIR=/tmp/ekvo-sim-Qx81Ab EKVO_PORT=3 EKVO_MODEL=700.01 EKVO_VERSION=7101
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ekvo/language_format.h"
#include "ekvo/language_help.h"
#include "ekvo/models.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"
#include "sim/binary_register.h"
#include "sim/goods.h"
#include "sim/key_register.h"
#include "sim/listen.h"
#include "sim/registers.h"
#include "sim/sim.h"
#include "sim/trace_modes.h"

namespace {

// Filled by ParseOptions and read by the later steps. An empty text or a zero means the option was
// not given. Serve is the one step after parsing that changes it: it puts the real folder into
// portsDir, so it takes the options by non-const reference.
struct Options {
  int port = 1;
  std::string portsDir;
  std::string model = "700.01";
  std::string version;
  std::string goodsFile;
  int capacity = 0;
  std::string readyFile;
  std::string factoryNumber;
  std::string reports;  // "printed", "not-printed", or one of them per report: "printed,not-printed,printed"
  bool pace = false;
  std::string listen;  // "tcp:PORT" or "rfc2217:PORT": behind a converter on 127.0.0.1
  int rate = 0;        // the register's own rate; 0: whatever the link sets
};

// The flags of the Z-reports 501, 502, 503 from --reports; false when the
// text is neither one state for all nor three states.
bool ReportStates(const std::string& text, std::array<bool, 3>& printed) {
  // Splitting keeps empty pieces, so "printed," gives two states and is refused by the count, and
  // "printed,,printed" gives three and is refused by the empty one in the middle. An empty text is
  // one empty state and fails as well.
  std::vector<std::string> states;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    states.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (states.size() != 1 && states.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    // A single state stands for all three reports. The output is written as the loop goes, so
    // after a false return it may be partly filled and must not be used.
    const std::string& state = states[states.size() == 1 ? 0 : i];
    if (state != "printed" && state != "not-printed") return false;
    printed[i] = state == "printed";
  }
  return true;
}

// The register's five-character version text and the link's version code
// for a version given either way: "7205" or "72-05", "4B" or "4B-01".
bool KeyVersion(const std::string& given, std::string& registerText, std::string& linkCode) {
  // The cast keeps a byte above 127 from reaching isalnum as a negative number, which would be
  // undefined behaviour.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // The length picks the form, and both outputs derive from the register's text. "7205" becomes
  // "72-05" and the link code "7205"; "4B" becomes "4B-01" and the link code "4B". A text of no
  // known form returns false with both outputs untouched.
  if (given.size() == 4 && std::all_of(given.begin(), given.end(), alnum)) {
    registerText = given.substr(0, 2) + "-" + given.substr(2);
  } else if (given.size() == 2 && alnum(given[0]) && alnum(given[1])) {
    registerText = given + "-01";
  } else if (given.size() == 5 && given[2] == '-' && alnum(given[0]) && alnum(given[1]) && alnum(given[3]) &&
             alnum(given[4])) {
    registerText = given;
  } else {
    return false;
  }
  // The link names the older firmware by its two characters ("4B"), the
  // current by four digits ("7205").
  const bool older = registerText[1] == 'B';
  // Position 3 is just past the dash, so "72-05" gives "72" and "05". For older firmware the
  // digits after the dash are dropped: "4B-02" also gives "4B".
  linkCode = older ? registerText.substr(0, 2) : registerText.substr(0, 2) + registerText.substr(3);
  return true;
}

// Makes one shell word of any text, for a line that a shell reads. Inside single quotes only the
// quote itself is special, so each one closes the word, adds an escaped quote and opens it again:
// a'b becomes 'a'\''b'.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Returns false when the file cannot be opened, with text left as it was. Binary mode keeps line
// ends as they are in the file, for the parser to handle.
bool ReadText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

// Copies one row that ReadGoodsFile has accepted. The key in the base is not set here: LoadGoods
// picks it by the same keyedByCode rule, and the two must agree, since a base keyed by goods code
// holds articles with number 0.
ekvosim::SimArticle ToSimArticle(const ekvo::goods::GoodsRow& row, const ekvo::goods::ModelRules& rules) {
  ekvosim::SimArticle a;
  a.artic = rules.keyedByCode ? 0 : static_cast<int32_t>(row.article);
  a.code = static_cast<uint64_t>(row.code);
  // A name that cannot be written in code page 1251 becomes empty here instead of stopping the
  // load.
  a.name = ekvo::goods::Utf8ToCp1251(row.name).value_or(std::string());
  a.price = row.price;
  a.quantity = row.quantity;
  a.dep = row.department;
  a.taxGroup = row.taxGroup;
  a.weighed = rules.family == ekvo::Family::Ecr700_01;  // as the link programs it
  a.singleSale = row.singleSale;
  a.soldQty = row.soldQty;
  a.soldSum = row.soldSum;
  a.paidQty = row.paidQty;
  a.paidSum = row.paidSum;
  a.discountSale = row.discountSale;
  a.markupSale = row.markupSale;
  a.discountPayout = row.discountPayout;
  a.markupPayout = row.markupPayout;
  return a;
}

// The number the register reports on the given port: its model's number
// with port - 1 added to the digits at its end (port 1 keeps it as it is),
// so that registers on several ports are told apart.
std::string NumberForPort(std::string number, int port) {
  // Adds from the last digit leftwards, as on paper. "1995" on port 18 has 17 to add: 5 + 17 = 22
  // writes 2 and carries 2, then 9 + 2 writes 1, 9 + 1 writes 0, and the result is "2012". The
  // length never changes: a carry that meets a letter or the start is dropped, so "99" on port 2
  // gives "00".
  int carry = port - 1;
  for (size_t i = number.size(); i > 0 && carry > 0; --i) {
    char& c = number[i - 1];
    if (c < '0' || c > '9') break;
    const int digit = c - '0' + carry;
    c = static_cast<char>('0' + digit % 10);
    carry = digit / 10;
  }
  return number;
}

// What the command line asks for. Negative: go on; otherwise the exit
// status (--help, or a mistake already reported).
int ParseOptions(int argc, char** argv, Options& o, ekvosim::TraceModes& modes) {
  // Read before the command line is parsed, so that --ports-dir, when given, replaces the value
  // from the environment.
  if (const char* env = std::getenv("EKVO_PORTS_DIR")) o.portsDir = env;
  std::string models;
  // Eight blanks are added and the result cut to eight characters, which lines up the
  // descriptions: "700.01" gets two blanks after it.
  for (const ekvosim::RegisterModel& row : ekvosim::registerModels())
    models += "  " + (std::string(row.name) + "        ").substr(0, 8) + row.description + "\n";

  CLI::App app{ekvo::tr("ekvo-sim: plays a cash register on a pseudo-terminal linked as DIR/com<N> until stopped\n"
                        "by SIGINT or SIGTERM (Ctrl-C), then removes the link. When it serves it prints\n"
                        "\"ready <port path>\" and, on the next line, the environment for ekvo and the link."),
               "ekvo-sim"};
  ekvo::HelpLabelsInLanguage(app);
  app.get_formatter()->column_width(24);
  app.add_option("--port", o.port, ekvo::tr("port number N, 1..18 (default 1)"))->check(CLI::Range(1, 18));
  app.add_option("--ports-dir", o.portsDir,
                 ekvo::tr("folder of the port links (default: $EKVO_PORTS_DIR, else a new temporary folder, removed "
                          "at the end)"));
  app.add_option("--model", o.model, ekvo::tr("the register to play (default 700.01; see below)"));
  app.add_option("--version,--firmware", o.version,
                 ekvo::tr("firmware of a keyboard model, as the link names it (7205, 4B) or as the register shows it "
                          "(72-05, 4B-01)"));
  app.add_option("--goods", o.goodsFile,
                 ekvo::tr("goods base to start with: the CSV goods file of 'ekvo goods load' (sales columns too)"));
  app.add_option("--capacity", o.capacity,
                 ekvo::tr("articles the goods base holds: 700.01 refuses article numbers above it, 800.02 takes no "
                          "more (default 1000), keyboard models read every number up to it"))
      ->check(CLI::Range(1, 32767));
  app.add_option("--factory-number", o.factoryNumber,
                 ekvo::tr("the factory number the register reports (digits and letters; at most 11 characters on "
                          "700.01, 10 on the others); by default the model's own number plus N-1 on port N, so that "
                          "registers on several ports are told apart"));
  app.add_option("--reports", o.reports,
                 ekvo::tr("the Z-reports 501, 502, 503: printed or not-printed, for all or each "
                          "(printed,not-printed,printed); 700.01 and the keyboard models (whose goods base can be "
                          "deleted only when all are printed)"));
  app.add_flag("--pace", o.pace,
               ekvo::tr("serve at the line's real speed: ten bits per byte at the rate the link set, both ways"));
  app.add_option("--listen", o.listen,
                 ekvo::tr("serve the register over TCP on 127.0.0.1 as a converter from Ethernet to serial would, one "
                          "client at a time: tcp:PORT (raw TCP, the line at the register's rate) or rfc2217:PORT (the "
                          "client sets the rate); PORT 0 takes a free one. The ready line gives the URL, and the "
                          "environment EKVO_PORT_URL_<N> for it"));
  app.add_option("--rate", o.rate,
                 ekvo::tr("the register's rate: a link that set the line to another rate hears only noise, and is "
                          "heard as noise (default: whatever rate the link sets)"))
      ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
  app.add_option("--ready-file", o.readyFile,
                 ekvo::tr("also write the environment to FILE (shell syntax, written whole when ready, removed at the "
                          "end)"));
  app.add_option("--replay", modes.replayFile,
                 ekvo::tr("play the register's side of a wire trace (EKVO_TRACE) and check what the link sends "
                          "against it; ends by itself when the trace is played (exit 0) or at the first divergence "
                          "(exit 1)"));
  app.add_option("--script", modes.scriptFile,
                 ekvo::tr("faults to play, one rule a line (docs/TRACE.md): after N commands: nak | bad-checksum | "
                          "syn S | short N | silent | drop"));
  app.footer(ekvo::tr("models:\n") + models +
             ekvo::tr("\nExamples:\n"
                      "  ekvo-sim --model 700.01 --goods examples/goods.csv\n"
                      "  ekvo-sim --port 3 --model 800.01 --version 8102 --capacity 500 --ready-file /tmp/sim.env &\n"
                      "  ekvo-sim --model 800.01 --reports printed --pace\n"
                      "  ekvo-sim --model 800.02 --listen rfc2217:4001 --rate 19200\n"
                      "  # when /tmp/sim.env exists:  set -a; . /tmp/sim.env; set +a; ekvo info"));
  ekvo::HelpGroupsInLanguage(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The library prints the help or the error itself and returns 0 for help. Its various error
    // codes are folded into 2, the status used here for a mistake in the request.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  std::string modeError;
  // Loaded before the checks below because the replay's model and port, when it names them, take
  // part in the choice of the options.
  if (!ekvosim::LoadReplay(modes, modeError)) {
    std::fprintf(stderr, "ekvo-sim: %s\n", modeError.c_str());
    return 2;
  }
  if (!o.listen.empty()) {
    ekvosim::NetworkConverter::Kind kind;
    int tcpPort = 0;
    if (!ekvosim::ParseListen(o.listen, kind, tcpPort)) {
      std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: bad --listen \"{}\" (tcp:PORT or rfc2217:PORT)", o.listen).c_str());
      return 2;
    }
    // Counting the option tells the command line from the environment: a folder from
    // EKVO_PORTS_DIR is no conflict with --listen and is just cleared below, after which Serve
    // makes a temporary one.
    if (app.count("--ports-dir") != 0) {
      std::fprintf(stderr, "%s\n", ekvo::tr("ekvo-sim: --listen serves on the network; --ports-dir is for a port link"));
      return 2;
    }
    // The line behind the converter is the simulator's own.
    o.portsDir.clear();
  }
  // The replayed trace decides the model even against --model, but its port yields to an explicit
  // --port. The version is cleared so that ChooseModel does not join a --version to the trace's
  // model; SetUp takes the trace's own version later.
  if (modes.replay && !modes.model.empty()) {
    if (app.count("--port") == 0 && modes.port > 0) o.port = modes.port;
    o.model = modes.model;
    o.version.clear();
  }
  return -1;
}

// The register the options describe, before it serves.
struct Served {
  // Created by makeRegister and then handed to WrapRegister, which puts the trace modes around it.
  // Code that needs the concrete register type has to look it up before that.
  std::shared_ptr<ekvosim::Register> reg;
  const ekvo::goods::ModelRules* rules = nullptr;  // null for a model the tools do not know ("quiet")
  std::string linkVersion;                     // the version code the link is to be told
};

// The model and its firmware: the register's name for makeRegister and the
// version code for the link. Negative: go on; otherwise the exit status.
int ChooseModel(const Options& o, Served& s, std::string& modelName) {
  modelName = o.model;
  // Only the part before a "+" names the model in the rules: "800.01+81-02" is looked up as
  // "800.01". Without a "+", find gives npos and substr returns the whole text.
  s.rules = ekvo::goods::RulesFor(o.model.substr(0, o.model.find('+')));
  if (!o.version.empty()) {
    // A version can be chosen just for a known keyboard model that does not already carry one
    // after "+". In the other cases it is accepted only when it equals the model's default
    // version, where it changes nothing in the register and is passed on to the link.
    if (s.rules == nullptr || s.rules->family != ekvo::Family::Keys7x8x || o.model.find('+') != std::string::npos) {
      if (s.rules != nullptr && o.version == s.rules->defaultVersion) {
        s.linkVersion = o.version;
      } else {
        std::string keyModels;
        for (const ekvo::ModelRow& row : ekvo::kModels) {
          if (row.family != ekvo::Family::Keys7x8x) continue;
          if (!keyModels.empty()) keyModels += ", ";
          keyModels += row.code;
        }
        std::fprintf(stderr, "%s\n",
                     ekvo::trf("ekvo-sim: --version is for the keyboard models ({}); model {} has none to choose",
                               keyModels, o.model).c_str());
        return 2;
      }
    } else {
      std::string registerText;
      if (!KeyVersion(o.version, registerText, s.linkVersion)) {
        std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: bad version \"{}\" (e.g. 7205, 72-05, 4B)", o.version).c_str());
        return 2;
      }
      // makeRegister takes the firmware as part of the name. Model 800.01 with version 8102
      // becomes "800.01+81-02", while the link is told "8102".
      modelName = o.model + "+" + registerText;
    }
  } else if (const size_t plus = o.model.find('+'); plus != std::string::npos) {
    std::string registerText;
    // A text after "+" that is no keyboard version is not refused here: the link version stays
    // empty, so no EKVO_VERSION is printed, and makeRegister decides whether the name is known.
    if (!KeyVersion(o.model.substr(plus + 1), registerText, s.linkVersion)) s.linkVersion.clear();
  } else if (s.rules != nullptr) {
    s.linkVersion = s.rules->defaultVersion;
  }
  return -1;
}

// --factory-number, or the model's number made the port's own.
int SetFactoryNumber(const Options& o, ekvosim::BinaryRegister* binary, ekvosim::KeyRegister* keys) {
  std::string given = o.factoryNumber;
  if (given.empty()) {
    // Port 1 keeps the model's number, so there is nothing to write back.
    if (o.port == 1) return -1;
    if (binary != nullptr) {
      const ekvosim::Bytes number = binary->factoryNumber();
      // The stored bytes are zero-filled, so the number ends at the first zero byte. Left in, the
      // zeros would stop NumberForPort at once, as it counts from the end and halts at a
      // non-digit.
      given.assign(number.begin(), std::find(number.begin(), number.end(), uint8_t{0}));
    } else if (keys != nullptr) {
      // profile() returns a copy, and binding a reference to its member keeps that whole copy
      // alive to the end of this block.
      const ekvosim::Bytes& number = keys->profile().factoryNumber;
      given.assign(number.begin(), number.end());
      // Cuts the blanks that pad the number. When it is all blanks, find_last_not_of gives npos,
      // npos + 1 wraps to 0 and the whole text is erased.
      given.erase(given.find_last_not_of(' ') + 1);
    } else {
      return -1;
    }
    given = NumberForPort(given, o.port);
  }
  // The room counts the characters of the number itself, not the width of the answer, which is
  // filled up further below.
  const size_t room = binary != nullptr && binary->model() == ekvosim::BinaryModel::Ecr700_01 ? 11 : 10;
  const bool fits = given.size() <= room && std::all_of(given.begin(), given.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) != 0;
                    });
  if (!fits || (binary == nullptr && keys == nullptr)) {
    const std::string why = fits ? std::string(ekvo::tr("this model reports none"))
                                 : ekvo::trf("at most {} digits and letters", room);
    std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: --factory-number \"{}\": {}", given, why).c_str());
    return 2;
  }
  ekvosim::Bytes number(given.begin(), given.end());
  if (binary != nullptr) {
    // The 700.01 answer is 16 bytes, the 800.02 one 38, zero-filled.
    number.resize(binary->model() == ekvosim::BinaryModel::Ecr700_01 ? 16 : 38, 0);
    binary->setFactoryNumber(number);
  } else {
    // The profile is copied out, changed and set back, so that the other fields keep their values.
    // The number is filled with blanks to the ten bytes of the K924 answer.
    ekvosim::KeyProfile profile = keys->profile();
    number.resize(10, ' ');
    profile.factoryNumber = number;
    keys->setProfile(profile);
  }
  return -1;
}

// The goods base of --goods. Negative: go on; otherwise the exit status.
int LoadGoods(const Options& o, const ekvo::goods::ModelRules* rules, ekvosim::BinaryRegister* binary,
              ekvosim::KeyRegister* keys) {
  std::string text;
  if (!ReadText(o.goodsFile, text)) {
    std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: cannot read {}: {}", o.goodsFile, std::strerror(errno)).c_str());
    return 1;
  }
  if (rules == nullptr || (binary == nullptr && keys == nullptr)) {
    std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: model {} keeps no goods base", o.model).c_str());
    return 2;
  }
  // A copy, because the limits are adjusted to this one register and the rules behind the pointer
  // must stay as they are.
  ekvo::goods::ModelRules fileRules = *rules;
  if (fileRules.family == ekvo::Family::Keys7x8x) {
    fileRules.codeMax = ekvo::goods::kLongCodeMax;
    if (keys != nullptr) {
      // This register's own sizes: its capacity and name length.
      fileRules.articleMax = keys->profile().goodsCapacity;
      fileRules.nameMax = std::min<size_t>(fileRules.nameMax, keys->profile().nameLength);
    }
  }
  // For 700.01 this is where --capacity limits the article numbers: with 500, article 501 is over
  // the limit. A model keyed by goods code has no article numbers to limit and is checked by count
  // below.
  if (o.capacity > 0 && !fileRules.keyedByCode) fileRules.articleMax = o.capacity;
  const ekvo::goods::GoodsFile file = ekvo::goods::ReadGoodsFile(text, &fileRules, ekvo::goods::NameKeys::AsGiven);
  if (!file.errors.empty()) {
    std::fprintf(stderr, "%s\n",
                 ekvo::trf("ekvo-sim: {} refused ({}):", o.goodsFile,
                           ekvo::goods::Counted(static_cast<int64_t>(file.errors.size()), "problem", "problems"))
                     .c_str());
    for (const std::string& e : file.errors) std::fprintf(stderr, "  %s\n", e.c_str());
    return 1;
  }
  if (fileRules.keyedByCode) {
    // The bound is on the number of rows, and a full base is allowed: with the default, 1000
    // articles load and 1001 are refused. The 1000 has to agree with the default that the help
    // text gives.
    const size_t room = o.capacity > 0 ? static_cast<size_t>(o.capacity) : 1000;
    if (file.rows.size() > room) {
      std::fprintf(stderr, "%s\n",
                   ekvo::trf("ekvo-sim: {} has {}, the register holds {}", o.goodsFile,
                             ekvo::goods::Counted(static_cast<int64_t>(file.rows.size()), "article", "articles"), room)
                       .c_str());
      return 1;
    }
  }
  ekvosim::GoodsBase base;
  for (const ekvo::goods::GoodsRow& row : file.rows) {
    // put replaces an article already under the same key, so of two rows with one key the later
    // would stay.
    base.put(fileRules.keyedByCode ? static_cast<uint64_t>(row.code) : static_cast<uint64_t>(row.article),
             ToSimArticle(row, fileRules));
  }
  // One of the two pointers is set, as the check near the top has turned away the models with
  // neither.
  if (binary != nullptr) {
    binary->setGoods(std::move(base));
  } else {
    keys->setGoods(std::move(base));
  }
  return -1;
}

// The register of the options, its data set and the trace modes around it.
// Negative: go on; otherwise the exit status.
int SetUp(const Options& o, ekvosim::TraceModes& modes, Served& s) {
  std::string modelName;
  if (const int status = ChooseModel(o, s, modelName); status >= 0) return status;
  s.reg = ekvosim::makeRegister(modelName);
  if (!s.reg) {
    std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: unknown model \"{}\" (--help lists the models)", modelName).c_str());
    return 2;
  }
  // At most one of these is set, and both are null for a register of another kind. They point into
  // the object that s.reg owns and do not keep it alive themselves.
  auto* binary = dynamic_cast<ekvosim::BinaryRegister*>(s.reg.get());
  auto* keys = dynamic_cast<ekvosim::KeyRegister*>(s.reg.get());

  if (o.capacity > 0) {
    bool done = false;
    if (binary != nullptr) {
      binary->setCapacity(o.capacity);
      done = true;
    }
    if (keys != nullptr) {
      ekvosim::KeyProfile profile = keys->profile();
      // The cast loses nothing: the option's range check ends at 32767, the largest value of an
      // int16_t.
      profile.goodsCapacity = static_cast<int16_t>(o.capacity);
      keys->setProfile(profile);
      done = true;
    }
    if (!done) {
      std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: model {} has no goods capacity to set", o.model).c_str());
      return 2;
    }
  }

  if (const int status = SetFactoryNumber(o, binary, keys); status >= 0) return status;

  if (!o.reports.empty()) {
    std::array<bool, 3> printed{};
    if (!ReportStates(o.reports, printed)) {
      std::fprintf(stderr, "%s\n",
                   ekvo::trf("ekvo-sim: bad --reports \"{}\" (printed, not-printed, or three of them: "
                             "printed,not-printed,printed)",
                             o.reports)
                       .c_str());
      return 2;
    }
    if (binary != nullptr && s.rules != nullptr && s.rules->family == ekvo::Family::Ecr700_01) {
      std::array<uint8_t, 8> flags{};
      // One byte per report in the first three of the eight flags; the other five stay zero.
      for (size_t i = 0; i < 3; ++i) flags[i] = printed[i] ? 1 : 0;
      binary->setReportFlags(flags);
    } else if (keys != nullptr) {
      ekvosim::KeyProfile profile = keys->profile();
      // Here the three states share one byte, report 501 in bit 0, 502 in bit 1 and 503 in bit 2:
      // "printed,not-printed,printed" gives 1 + 4 = 5.
      profile.reportFlags = static_cast<uint8_t>((printed[0] ? 1 : 0) | (printed[1] ? 2 : 0) | (printed[2] ? 4 : 0));
      keys->setProfile(profile);
    } else {
      std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: model {} keeps no Z-report flags", o.model).c_str());
      return 2;
    }
  }

  if (!o.goodsFile.empty()) {
    if (const int status = LoadGoods(o, s.rules, binary, keys); status >= 0) return status;
  }

  std::string modeError;
  if (!ekvosim::WrapRegister(modes, s.reg, modeError)) {
    std::fprintf(stderr, "ekvo-sim: %s\n", modeError.c_str());
    return 2;
  }
  // The version recorded in the trace replaces the one ChooseModel found, so that the link is told
  // the firmware it is replayed against.
  if (modes.replay && !modes.version.empty()) s.linkVersion = modes.version;
  return -1;
}

// Links the port, says so, serves until a stop signal (or the end of a
// replay) and cleans up. The exit status.
int Serve(Options& o, ekvosim::TraceModes& modes, const Served& s) {
  // The port folder: a temporary one when none is named. Printed absolute,
  // so that the environment works from any folder.
  bool ownDir = false;
  if (o.portsDir.empty()) {
    std::string temp = (std::filesystem::temp_directory_path() / "ekvo-sim-XXXXXX").string();
    // mkdtemp creates the folder and writes its real name over the X's, which is why it gets the
    // string's own buffer.
    if (mkdtemp(temp.data()) == nullptr) {
      std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: cannot make a temporary folder: {}", std::strerror(errno)).c_str());
      return 1;
    }
    o.portsDir = temp;
    ownDir = true;
  }
  std::error_code cwdError;
  const std::filesystem::path absoluteDir = std::filesystem::absolute(o.portsDir, cwdError);
  // When the absolute path cannot be formed, the folder is used as it was named.
  if (!cwdError) o.portsDir = absoluteDir.string();

  // The stop signals are taken by sigwait below; blocked before the
  // serving thread starts, so that it inherits the mask and none of them
  // ends the process behind the simulator's back. A reader of the ready
  // line that goes away must not end it either.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    // The simulator lives in a block of its own, so that it is gone before the temporary folder is
    // removed below. The converter is declared after it and therefore destroyed first.
    ekvosim::Simulator sim(o.portsDir, o.port, s.reg);
    if (o.pace) sim.setPacingFromLine(0);
    if (o.rate > 0) sim.setRegisterRate(o.rate);
    std::unique_ptr<ekvosim::NetworkConverter> converter;
    if (!o.listen.empty()) {
      ekvosim::NetworkConverter::Kind kind;
      int tcpPort = 0;
      // The result needs no check, as ParseOptions has refused a text that does not parse. Port 0
      // stays 0 here; the converter's url() tells the port really taken.
      ekvosim::ParseListen(o.listen, kind, tcpPort);
      converter = std::make_unique<ekvosim::NetworkConverter>(kind, tcpPort, sim.slavePath(), o.rate > 0 ? o.rate : 9600);
      // A "drop" of the fault script: the line goes dead and the converter
      // drops the connection.
      if (modes.faults) {
        // The handler borrows the simulator and the converter, which both live to the end of this
        // block, past the stop calls.
        ekvosim::NetworkConverter* c = converter.get();
        modes.faults->onDrop([&sim, c] {
          sim.cutLine(0);
          c->dropClient();
        });
      }
    }
    const std::string where = converter ? converter->url() : sim.portPath();
    std::string modeError;
    if (!ekvosim::StartModes(modes, sim, modeError)) {
      std::fprintf(stderr, "ekvo-sim: %s\n", modeError.c_str());
      status = 1;
    }
    std::vector<std::pair<std::string, std::string>> vars;
    if (converter) {
      vars.emplace_back("EKVO_PORT_URL_" + std::to_string(o.port), converter->url());
    } else {
      // Quoted because a folder may hold blanks or quotes and the line is meant for a shell:
      // /tmp/my ports would otherwise fall into two words.
      vars.emplace_back("EKVO_PORTS_DIR", ShellQuoted(o.portsDir));
    }
    vars.emplace_back("EKVO_PORT", std::to_string(o.port));
    if (s.rules != nullptr) vars.emplace_back("EKVO_MODEL", s.rules->model);
    if (!s.linkVersion.empty()) vars.emplace_back("EKVO_VERSION", s.linkVersion);
    // A replay's recorded rate goes before --rate. A rate of 9600 is not printed in either case.
    if (modes.replay && modes.rate > 0 && modes.rate != 9600) {
      vars.emplace_back("EKVO_RATE", std::to_string(modes.rate));
    } else if (o.rate > 0 && o.rate != 9600) {
      vars.emplace_back("EKVO_RATE", std::to_string(o.rate));
    }
    std::string env;
    for (const auto& [name, value] : vars) env += (env.empty() ? "" : " ") + name + "=" + value;
    if (!o.readyFile.empty()) {
      std::string text = "# ekvo-sim " + std::to_string(getpid()) + " on " + where + "\n";
      for (const auto& [name, value] : vars) text += name + "=" + value + "\n";
      text += "EKVO_SIM_PID=" + std::to_string(getpid()) + "\n";
      // Written under another name in the same folder and then renamed, so that a script waiting
      // for the ready file finds either no new file or the complete one.
      const std::string temp = o.readyFile + ".tmp";
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      // The stream is checked after close, because text still in its buffer may fail to reach the
      // disk only then.
      if (!out || std::rename(temp.c_str(), o.readyFile.c_str()) != 0) {
        std::fprintf(stderr, "%s\n", ekvo::trf("ekvo-sim: cannot write {}: {}", o.readyFile, std::strerror(errno)).c_str());
        std::remove(temp.c_str());
        status = 1;
      }
    }
    if (status == 0) {
      // One write: a reader that takes the first line and goes sees it all.
      std::printf("ready %s\n%s\n", where.c_str(), env.c_str());
      std::fflush(stdout);
      int signal = 0;
      // sigwait needs the signals blocked, as was done above. It returns non-zero on an error, and
      // then the wait is simply repeated.
      while (sigwait(&stopSignals, &signal) != 0) {
      }
    }
    // The converter goes first because it works on the simulator's terminal. EndModes comes after
    // both and may change the exit status.
    if (converter) converter->stop();
    sim.stop();
    status = ekvosim::EndModes(modes, status);
  }
  if (!o.readyFile.empty() && status == 0) std::remove(o.readyFile.c_str());
  if (ownDir) {
    // remove takes a folder only when it is empty, so anything else left in it stays, and the
    // failure does not change the exit status.
    std::error_code ignored;
    std::filesystem::remove(o.portsDir, ignored);
  }
  return status;
}

// Each step before Serve returns a negative number to go on, and anything else is the exit status,
// 0 after --help included.
int Run(int argc, char** argv) {
  Options o;
  ekvosim::TraceModes modes;
  if (const int status = ParseOptions(argc, argv, o, modes); status >= 0) return status;
  Served served;
  if (const int status = SetUp(o, modes, served); status >= 0) return status;
  return Serve(o, modes, served);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else, as the option texts and messages are already looked up in the
  // chosen language while the command line is parsed.
  ekvo::StartLanguage();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ekvo-sim: %s\n", e.what());
    return 1;
  }
}
