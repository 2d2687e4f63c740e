/*
 * Drives the register link and turns its results into rows, messages and outcomes. A session picks
 * the model's rules and opens the port; walking and loading then make one link call per article
 * and consult those rules for numbering, limits and kept fields. After a failed call, the link's
 * last code and its report file are combined into one error, so they must be read before another
 * link call. The report file has to be noted at start, or an old report would pass for a new one.
 * Amounts are doubles in the link's calls and scaled integers on this side.
 */
#include "cli/link_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "EkvoLink.h"
#include "cli/text.h"
#include "ekvo/errors.h"
#include "ekvo/models.h"

namespace ekvocli {

namespace {

// One automation string of the link's allocator.
using Bstr = automation::OwnedBstr;

// A file that cannot be opened gives the same empty text as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string g_startText;  // the last-error file when the tool started

std::string LastErrCode() {
  Bstr code;
  GetLastErr(code.out());
  return code.utf8();
}

// Rounds instead of cutting off, since a decimal amount is rarely exact in binary: 0.29 * 100
// comes out just below 29 and would otherwise lose a unit.
int64_t Scaled(double value, int scale) { return std::llround(value * scale); }

// The result codes with which a binary register says that there is no
// (further) article to read.
bool IsEndOfGoods(Family family, const std::string& code) {
  switch (family) {
    case Family::Binary700:
      return code == std::to_string(ekvo::err::kResult700NoData) ||
             code == std::to_string(ekvo::err::kResult700NotFound) ||
             code == std::to_string(ekvo::err::kResult700NoInfo);
    case Family::Binary800:
      return code == std::to_string(ekvo::err::kResult800NoData) ||
             code == std::to_string(ekvo::err::kResult800NoSuchCode);
    // Not decided by code alone: ReadArticle recognises this family's end through
    // KeyRegisterRefused.
    case Family::Keys:
      return false;
  }
  return false;
}

// A keyboard register refused the read with an error answer of its own
// (the report quotes it), as it does past its last article.
bool KeyRegisterRefused(const LinkError& error) {
  // The code without the quoted answer remains a failure, for example when no new report was found
  // and the text is empty.
  return error.code == "6" && error.text.find("Код ошибки ЭККА") != std::string::npos;
}

// Serves the messages of a failed open. Port 1 is "/dev/ttyS0", or "com1" in the folder that
// EKVO_PORTS_DIR names.
std::string DevicePathOf(int port) {
  if (const char* dir = std::getenv("EKVO_PORTS_DIR"); dir != nullptr && *dir != '\0') {
    std::string_view folder = dir;
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return fmt::format("{}/com{}", folder, port);
  }
  return fmt::format("/dev/ttyS{}", port - 1);
}

// Article number, department, tax group and single-sale flag are not looked at: a slot with
// nothing but those counts as empty. Any sum or quantity, even without a name, keeps the row.
bool IsEmptyArticle(const GoodsRow& r) {
  return Trim(r.name).empty() && r.code == 0 && r.price == 0 && r.quantity == 0 && r.soldQty == 0 &&
         r.soldSum == 0 && r.paidQty == 0 && r.paidSum == 0 && r.discountSale == 0 && r.markupSale == 0 &&
         r.discountPayout == 0 && r.markupPayout == 0;
}

}  // namespace

// ---- errors

void NoteLastErrorFile() { g_startText = LastErrorFileText(); }

// Works by setting EKVO_LOG_DIR for this process, so it has to run before that variable is read. A
// value the user has set wins, and each step that fails leaves the environment unchanged.
void ChooseLogDirectory() {
  if (const char* dir = std::getenv("EKVO_LOG_DIR"); dir != nullptr && *dir != '\0') return;
  // The link logs next to the program; an installed ekvo cannot write
  // there, so its logs go to the user's state folder instead.
  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string folder(exe, static_cast<size_t>(n));
  // Keeps everything up to the last slash: "/usr/bin/ekvo" becomes "/usr/bin/".
  folder.resize(folder.rfind('/') + 1);
  if (::access(folder.c_str(), W_OK) == 0) return;
  std::string state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    state = std::string(home) + "/.local/state";
  } else {
    return;
  }
  const std::string logs = state + "/ekvo";
  // The loop includes the full length because the last part is a folder as well. mkdir's results
  // do not matter; the access check below decides.
  for (size_t i = 1; i <= logs.size(); ++i) {
    if (i == logs.size() || logs[i] == '/') ::mkdir(logs.substr(0, i).c_str(), 0700);
  }
  if (::access(logs.c_str(), W_OK) == 0) ::setenv("EKVO_LOG_DIR", logs.c_str(), 1);
}

std::string LastErrorPath() {
  Bstr path;
  GetLastErrorPath(path.out());
  return path.utf8();
}

// Converted to UTF-8 first, because the Cyrillic phrases searched for in reports are UTF-8
// literals here.
std::string LastErrorFileText() { return Cp1251ToUtf8(ReadFile(LastErrorPath())); }

std::string LinkError::summary() const {
  std::string out = "error " + code;
  // The code line of the report says most: the line after the type line.
  std::istringstream lines(text);
  std::string line;
  bool afterType = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view body = Trim(line);
    // Tested before the type line is recognised, so that line never serves as its own detail.
    // Blank lines and lines with "БАЙТ" are passed over; if nothing follows, the summary is just
    // the code.
    if (afterType && !body.empty() && body.find("БАЙТ") == std::string_view::npos) {
      out += ": ";
      out += body;
      break;
    }
    if (body.rfind("ТИП ОШИБКИ", 0) == 0) afterType = true;
  }
  return out;
}

LinkError LinkSession::error() const {
  LinkError e;
  // Read first, before further link calls can replace it.
  e.code = LastErrCode();
  Bstr logFailure;
  // When the log could not be written, the report file cannot describe this failure, so the reason
  // for that stands in for the report.
  if (EkvoTakeLogFailure(logFailure.out()) != 0) {
    e.text = "the error log could not be written: " + logFailure.utf8() + "\n";
    return e;
  }
  std::string text = LastErrorFileText();
  if (text == g_startText) return e;  // no report of this failure
  // Without the time stamps ("  dd.mm.yy hh:nn:ss"), blank lines and the
  // closing underscores, as a person reads it.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The stamp is 19 bytes: two spaces, 8 of date, a space and 8 of time. Counting from the end
    // works although Cyrillic letters take two bytes, as the stamp itself is ASCII. The carriage
    // return must be off by now, or the count would be one out.
    if (line.size() >= 19 && line.compare(line.size() - 19, 2, "  ") == 0 &&
        std::isdigit(static_cast<unsigned char>(line[line.size() - 1])) &&
        std::isdigit(static_cast<unsigned char>(line[line.size() - 17]))) {
      line.resize(line.size() - 19);
    }
    const std::string_view body = Trim(line);
    if (body.empty() || body.find_first_not_of('_') == std::string_view::npos) continue;
    e.text += line;
    e.text += '\n';
  }
  return e;
}

// ---- session

bool LinkSession::open(const SessionOptions& options) {
  // Kept, with the default version filled in below, because the destructor closes the session with
  // the same model and version.
  options_ = options;
  rules_ = RulesFor(options.model);
  if (rules_ == nullptr) {
    std::string known;
    for (const ModelRules& r : AllRules()) known += (known.empty() ? "" : ", ") + std::string(r.model);
    openFailure_ = fmt::format("unknown model \"{}\" (known: {})", options.model, known);
    return false;
  }
  if (options_.version.empty()) options_.version = rules_->defaultVersion;
  const Bstr model(options_.model), version(options_.version);
  if (OpenSes(options_.port, options_.rate, model.get(), version.get()) != 0) {
    // Set only on success, so that the destructor does not close a session that never opened.
    open_ = true;
    return true;
  }
  const LinkError e = error();
  if (e.code == "0") {
    // The port itself could not be opened; the link logs nothing then.
    const std::string path = DevicePathOf(options_.port);
    std::string why;
    // These checks only word the message and run after the open has failed. They go from number to
    // existence to permission, as each later answer makes sense only once the earlier ones hold.
    if (options_.port < 1 || options_.port > 18) {
      why = "ports are numbered 1 to 18";
    } else if (::access(path.c_str(), F_OK) != 0) {
      why = fmt::format("{} does not exist (is the register or ekvo-sim running, and EKVO_PORTS_DIR set?)", path);
    } else if (::access(path.c_str(), R_OK | W_OK) != 0) {
      why = fmt::format("{}: permission denied (join the dialout group: sudo adduser $USER dialout)", path);
    } else {
      why = fmt::format("{} is busy or not a serial port", path);
    }
    openFailure_ = fmt::format("cannot open port {}: {}", options_.port, why);
  } else {
    openFailure_ = fmt::format("cannot open the session with model {} version {} on port {} at {} baud: {}",
                               options_.model, options_.version, options_.port, options_.rate, e.summary());
    if (!e.text.empty()) openFailure_ += "\n" + e.text;
  }
  return false;
}

LinkSession::~LinkSession() {
  if (!open_) return;
  const Bstr model(options_.model), version(options_.version);
  CloseSes(model.get(), version.get());
}

// ---- queries

bool ReadInfo(RegisterInfo& info, std::vector<std::string>& failures) {
  // Records the failure and lets the remaining queries run, so info may be partly filled when
  // ReadInfo returns false.
  auto failed = [&](const char* what) {
    Bstr code;
    GetLastErr(code.out());
    failures.push_back(fmt::format("{}: error {}", what, code.utf8()));
  };
  Bstr modelVers;
  if (EcrType(modelVers.out()) != 0) {
    info.modelVers = TrimRight(modelVers.utf8());
  } else {
    failed("model and version");
  }
  Bstr number;
  GetEcrNumber(number.out());
  info.factoryNumber = number.utf8();
  // The call's result is not used here; an empty number is what counts as failure.
  if (info.factoryNumber.empty()) failed("factory number");
  uint8_t r501 = 0, r502 = 0, r503 = 0;
  if (RepState(&r501, &r502, &r503) != 0) {
    // A zero result with last code "0" is no failure: the flags are simply left unset.
    info.reports = std::array<bool, 3>{r501 != 0, r502 != 0, r503 != 0};
  } else if (LastErrCode() != "0") {
    failed("Z-report flags");
  }
  int32_t barLength = 0;
  if (GetBarLen(&barLength) != 0) {
    info.barLength = barLength;
  } else {
    failed("bar-code length");
  }
  return failures.empty();
}

// ---- goods

bool HasDiscounts(const std::string& model, const std::string& version) {
  // A model and version pair that is not in the table counts as having no discounts.
  const ekvo::VersionRow* row = ekvo::FindVersion(model, version);
  return row != nullptr && row->discounts;
}

namespace {

// End is kept apart from Failed so that running past the last article finishes a walk normally.
enum class Read { Ok, End, Failed };

// Fills row only on Ok and error only otherwise. The two link calls differ in the four discount
// sums, which stay 0 when the plain one is used.
Read ReadArticle(LinkSession& session, int64_t number, bool next, bool withDiscounts, GoodsRow& row,
                 LinkError& error) {
  int32_t artic = 0, dep = 0, tax = 0;
  Bstr code, name;
  double price = 0, quantity = 0, soldQty = 0, soldSum = 0, paidQty = 0, paidSum = 0;
  double dSale = 0, mSale = 0, dPaid = 0, mPaid = 0;
  uint8_t single = 0;
  uint8_t ok;
  if (withDiscounts) {
    ok = GetGoodsDM(static_cast<int32_t>(number), next ? 1 : 0, &artic, code.out(), name.out(), &price, &quantity,
                    &dep, &tax, &soldQty, &soldSum, &paidQty, &paidSum, &single, &dSale, &mSale, &dPaid, &mPaid);
  } else {
    const Bstr numberText(std::to_string(number));
    ok = GetGoods(numberText.get(), next ? 1 : 0, &artic, code.out(), name.out(), &price, &quantity, &dep, &tax,
                  &soldQty, &soldSum, &paidQty, &paidSum, &single);
  }
  if (ok == 0) {
    error = session.error();
    // Both tests need the error just read: the binary families are told by code, the keyboard ones
    // by code and report text.
    if (IsEndOfGoods(session.rules().family, error.code) || KeyRegisterRefused(error)) return Read::End;
    return Read::Failed;
  }
  row = GoodsRow{};
  row.article = artic;
  // The code arrives as text; text without digits gives 0.
  row.code = std::strtoll(code.utf8().c_str(), nullptr, 10);
  row.name = std::string(TrimRight(name.utf8()));
  row.price = Scaled(price, 100);
  row.quantity = Scaled(quantity, 1000);
  row.department = dep;
  row.taxGroup = tax;
  row.singleSale = single != 0;
  row.soldQty = Scaled(soldQty, 1000);
  row.soldSum = Scaled(soldSum, 100);
  row.paidQty = Scaled(paidQty, 1000);
  row.paidSum = Scaled(paidSum, 100);
  row.discountSale = Scaled(dSale, 100);
  row.markupSale = Scaled(mSale, 100);
  row.discountPayout = Scaled(dPaid, 100);
  row.markupPayout = Scaled(mPaid, 100);
  return Read::Ok;
}

// The last article number (keyboard models: the capacity) or position
// (700.01, counted from 1) that a read reaches, at or after first; none when
// a read fails for another reason than the register's "no such article".
std::optional<int64_t> ProbeLast(LinkSession& session, int64_t first, bool withDiscounts) {
  // Doubles the step until a read misses, then halves the gap. With first 1 and last article 10 it
  // reads 1, 2, 4, 8, 16 (missing), then 12 (missing), 10, 11 (missing): 8 reads. This relies on
  // the readable numbers forming one unbroken run from first.
  const int64_t max = session.rules().articleMax;
  auto readable = [&](int64_t n, bool& failed) {
    GoodsRow row;
    LinkError error;
    const Read read = ReadArticle(session, n, false, withDiscounts, row, error);
    failed = read == Read::Failed;
    return read == Read::Ok;
  };
  bool failed = false;
  // Nothing readable gives first - 1, which WalkGoods turns into a limit of 0.
  if (!readable(first, failed)) return failed ? std::nullopt : std::optional<int64_t>(first - 1);
  int64_t good = first, step = 1;
  // Counts as missing without being read, so when the doubling would pass max, the halving still
  // covers the numbers up to it.
  int64_t bad = max + 1;
  while (good + step <= max) {
    if (!readable(good + step, failed)) {
      if (failed) return std::nullopt;
      bad = good + step;
      break;
    }
    good += step;
    step *= 2;
  }
  // good has been read and bad is missing or past the end throughout, so when they are neighbours
  // good is the last one.
  while (bad - good > 1) {
    const int64_t mid = good + (bad - good) / 2;
    if (readable(mid, failed)) {
      good = mid;
    } else {
      if (failed) return std::nullopt;
      bad = mid;
    }
  }
  return good;
}

}  // namespace

WalkResult WalkGoods(LinkSession& session, const WalkOptions& options, const Progress& progress) {
  WalkResult result;
  const ModelRules& rules = session.rules();
  const SessionOptions& so = session.options();
  result.withDiscounts = HasDiscounts(so.model, so.version);

  // How far the walk may go. Model 800.02 holds 1000 articles; a keyboard
  // register reads every article number up to its capacity.
  std::optional<int64_t> limit = options.count;
  // Article numbers start at 1, while a goods code to search from may be 0.
  const int64_t first = rules.keyedByCode ? options.from : std::max<int64_t>(options.from, 1);
  std::optional<int64_t> capacity = options.capacity;
  if (!capacity && rules.family == Family::Binary800) capacity = 1000;
  if (capacity) {
    // With numbered articles, the part before first is subtracted: capacity 1000 from 990 leaves
    // 11. A starting code does not tell how many articles precede it, so the full capacity stands.
    const int64_t left = rules.keyedByCode ? *capacity : std::max<int64_t>(*capacity - first + 1, 0);
    if (!limit || *limit > left) limit = left;
  }
  // Probing costs extra reads, so it is done only on request and when nothing else sets a limit.
  // Goods codes are not consecutive, which rules it out there. If it fails, the walk goes on with
  // an unknown total.
  if (!limit && options.probeTotal && !rules.keyedByCode) {
    if (const auto last = ProbeLast(session, first, result.withDiscounts)) limit = std::max<int64_t>(*last - first + 1, 0);
  }
  // Stops the loop when no limit is known. progress is still given the empty limit, so this
  // ceiling is not shown as a total.
  const int64_t bound = limit.value_or(rules.keyedByCode ? 1000 : rules.articleMax - first + 1);

  int64_t number = first;
  for (int64_t done = 0; done < bound; ++done) {
    GoodsRow row;
    LinkError error;
    const Read read = ReadArticle(session, number, done > 0, result.withDiscounts, row, error);
    if (read == Read::End) break;
    if (read == Read::Failed) {
      // Rows read before the failure stay in the result.
      result.ok = false;
      result.failure = fmt::format("reading {} {} failed: {}", rules.keyedByCode ? "the article after code" : "article",
                                   rules.keyedByCode ? (result.rows.empty() ? first : result.rows.back().code)
                                                     : number,
                                   error.summary());
      if (!error.text.empty()) result.failure += "\n" + error.text;
      return result;
    }
    // For this family the number asked for is taken as the article number, whatever the read
    // returned.
    if (rules.family == Family::Keys) row.article = number;
    // Continues from what was read, not from what was asked, so gaps in the numbering are stepped
    // over.
    number = rules.keyedByCode ? row.code : row.article + 1;
    // Skipped rows still count in done, so count and limit bound the reads, not the rows returned.
    if (options.includeEmpty || !IsEmptyArticle(row)) result.rows.push_back(std::move(row));
    if (progress) progress(done + 1, limit);
  }
  return result;
}

LoadResult LoadGoods(LinkSession& session, const std::vector<GoodsRow>& rows, bool useLoad,
                     const Progress& progress, const std::function<void(const GoodsRow&)>& taken) {
  LoadResult result;
  const ModelRules& rules = session.rules();
  const auto total = static_cast<int64_t>(rows.size());
  for (const GoodsRow& row : rows) {
    const Bstr code(std::to_string(row.code)), name(row.name);
    const double price = static_cast<double>(row.price) / 100.0;
    const double quantity = static_cast<double>(row.quantity) / 1000.0;
    // Where goods are keyed by code the article number is sent as 0. Likewise, a field the model
    // does not keep goes out as a fixed value: department 0, tax group 1, single sale 0.
    const auto artic = static_cast<int32_t>(rules.keyedByCode ? 0 : row.article);
    const int32_t dep = rules.depMax == 0 ? 0 : row.department;
    const int32_t tax = rules.keepsTaxGroup ? row.taxGroup : 1;
    const uint32_t single = rules.keepsSingleSale && row.singleSale ? 1 : 0;
    uint8_t ok;
    if (useLoad) {
      // The last argument is 0 for the first row and 1 for those after it, so the rows of one load
      // must go through a single call of LoadGoods.
      ok = LoadGds700_01(artic, code.get(), name.get(), price, quantity, dep, tax, single, result.done > 0 ? 1 : 0);
    } else {
      ok = SetGoods(artic, code.get(), name.get(), price, quantity, dep, tax, single);
    }
    if (ok == 0) {
      const LinkError error = session.error();
      result.ok = false;
      const std::string what = rules.keyedByCode ? fmt::format("goods code {}", row.code)
                                                 : fmt::format("article {}", row.article);
      // Loading stops at the first refusal, so done is exactly the number of leading rows the
      // register took.
      result.failure = fmt::format("line {} ({}) was refused: {}; {} of {} rows are in the register (those above it)",
                                   row.line, what, error.summary(), result.done, total);
      if (!error.text.empty()) result.failure += "\n" + error.text;
      return result;
    }
    ++result.done;
    // Called after the register accepted the row and before the next one is sent, so a caller that
    // records rows here is at most one row behind if the load is cut off.
    if (taken) taken(row);
    if (progress) progress(result.done, total);
  }
  return result;
}

}  // namespace ekvocli
