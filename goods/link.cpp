#include "goods/link.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "EkvoLink.h"
#include "ekvo/errors.h"
#include "ekvo/language_format.h"
#include "ekvo/models.h"
#include "ekvo/ports.h"
#include "goods/stop.h"
#include "goods/sync_plan.h"
#include "goodsfile/text.h"

namespace ekvo::goods {

namespace {

// One automation string of the link's allocator.
using Bstr = automation::OwnedBstr;

// A file that cannot be opened reads as empty text, the same as an empty file, so a missing
// last-error file simply means that there is no report.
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

// The result codes with which a binary register says that there is no
// (further) article to read.
bool IsEndOfGoods(Family family, const std::string& code) {
  // Each family is matched against its own codes alone, as the binary models number their results
  // separately. Keyboard models have no end code here; ReadArticle asks KeyRegisterRefused for
  // them instead.
  switch (family) {
    case Family::Ecr700_01:
      return code == std::to_string(ekvo::err::kResult700NoData) ||
             code == std::to_string(ekvo::err::kResult700NotFound) ||
             code == std::to_string(ekvo::err::kResult700NoInfo);
    case Family::Ecr800_02:
      return code == std::to_string(ekvo::err::kResult800NoData) ||
             code == std::to_string(ekvo::err::kResult800NoSuchCode);
    case Family::Keys7x8x:
      return false;
  }
  return false;
}

// A keyboard register refused the read with an error answer of its own,
// as it does past its last article.
bool KeyRegisterRefused(const LinkError& error) { return error.code == "6" && error.registerRefused; }

// Empty means no trimmed name, no code and no amounts or counters at all. The article number,
// department, tax group and single-sale flag are left out, so an article that has only those set
// still counts as empty.
bool IsEmptyArticle(const GoodsRow& r) {
  return Trim(r.name).empty() && r.code == 0 && r.price == 0 && r.quantity == 0 && r.soldQty == 0 &&
         r.soldSum == 0 && r.paidQty == 0 && r.paidSum == 0 && r.discountSale == 0 && r.markupSale == 0 &&
         r.discountPayout == 0 && r.markupPayout == 0;
}

}  // namespace

// Rounds to the nearest unit, halves away from zero, rather than truncating. A price of 1.15 times
// 100 is 114.99999999999999 as a double; llround makes it 115, where a cast would give 114 and
// make equal articles look different.
int64_t Scaled(double value, int scale) { return std::llround(value * scale); }

// Fills the programmed fields only; the sales counters and discounts keep the defaults of
// GoodsRow, and ReadArticle sets them afterwards. Price is kept in hundredths and quantity in
// thousandths.
GoodsRow ArticleRow(int32_t article, const std::string& code, const std::string& name, double price, double quantity,
                    int32_t department, int32_t taxGroup, bool singleSale) {
  GoodsRow row;
  row.article = article;
  // Text that does not start with a number, an empty one included, gives code 0, which
  // IsEmptyArticle takes as no code.
  row.code = std::strtoll(code.c_str(), nullptr, 10);
  // Only the trailing blanks go; leading ones are part of the name and stay, so they count when
  // names are compared.
  row.name = std::string(TrimRight(name));
  row.price = Scaled(price, 100);
  row.quantity = Scaled(quantity, 1000);
  row.department = department;
  row.taxGroup = taxGroup;
  row.singleSale = singleSale;
  return row;
}

CheckedGoods CheckGoodsFile(std::string text, std::string_view model, NameKeys names) {
  CheckedGoods goods;
  goods.model = RulesFor(model);
  goods.text = std::move(text);
  goods.names = names;
  if (goods.model == nullptr) {
    goods.file.errors.push_back(ekvo::trf("unknown model \"{}\"", model));
    return goods;
  }
  goods.rules = FileRules(*goods.model);
  goods.file = ReadGoodsFile(goods.text, &goods.rules, names);
  return goods;
}

bool CheckOnRegister(CheckedGoods& goods) {
  if (!goods.fits()) return false;
  if (goods.rules.family != Family::Keys7x8x) return true;
  int32_t barLength = 13;
  GetBarLen(&barLength);
  if (barLength == 18) return true;
  goods.rules.codeMax = goods.model->codeMax;
  goods.file = ReadGoodsFile(goods.text, &goods.rules, goods.names);
  return goods.file.errors.empty();
}

// ---- errors

std::string Clipped(std::string_view text, size_t max) {
  // The limit counts characters, not bytes, so a Cyrillic letter of two bytes is never cut in
  // half. With max 3, "abcd" stops at its fourth character and gives "abc…", while "abc" comes
  // back whole without the ellipsis.
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that does not continue a UTF-8 one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters++ == max) return std::string(text.substr(0, i)) + "…";
  }
  return std::string(text);
}

// Run this before the first exchange with the register. error() compares the whole text with this
// snapshot and takes an identical file as holding no new report.
void NoteLastErrorFile() { g_startText = LastErrorFileText(); }

std::string LastErrorPath() {
  Bstr path;
  GetLastErrorPath(path.out());
  return path.utf8();
}

// The file is in code page 1251. It is converted here, so the searches for Russian words in
// summary() and the comparison in error() both work on UTF-8.
std::string LastErrorFileText() { return Cp1251ToUtf8(ReadFile(LastErrorPath())); }

std::string LinkError::summary() const {
  // A failure the link gave no code for is no "error 0": it says so.
  if (code.empty() || code == "0") return ekvo::tr("the link gave no error code for the failure");
  std::string out = ekvo::trf("error {}", code);
  // The code line of the report says most: the line after the type line.
  std::istringstream lines(text);
  std::string line;
  bool afterType = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view body = Trim(line);
    if (afterType && !body.empty() && body.find("БАЙТ") == std::string_view::npos) {
      out += ": ";
      out += body;
      break;
    }
    if (body.rfind("ТИП ОШИБКИ", 0) == 0) afterType = true;
  }
  return out;
}

bool LinkError::silentFromFirstByte(Family family) const {
  if (family == Family::Keys7x8x) {
    // The model and version query that opens a keyboard session, or a read,
    // with no error answer of the register's own and no noise.
    if (registerRefused || onlyNoise() || converterClosed()) return false;
    return code == std::to_string(ekvo::err::kKeyModelVersRead) ||
           code == std::to_string(ekvo::err::kKeyArticleRead) ||
           code == std::to_string(ekvo::err::kKeyReportFlagsRead);
  }
  if (framesSkipped() || converterClosed()) return false;
  // The wait for ACK, the first byte a binary register sends: timed out or
  // failed.
  return code == std::to_string(ekvo::err::kTimeout) || code == std::to_string(ekvo::err::kNoAck);
}

bool LinkError::framesSkipped() const { return text.find(ekvo::err::kSkippedFramesLine) != std::string::npos; }

bool LinkError::onlyNoise() const { return text.find(ekvo::err::kNoiseOnlyLine) != std::string::npos; }

bool LinkError::converterClosed(std::string* words) const {
  // > Преобразователь закрыл соединение: "Port already in use"
  const size_t at = text.find(ekvo::err::kConverterClosedLine);
  if (at == std::string::npos) return false;
  if (words != nullptr) {
    words->clear();
    const size_t open = at + std::strlen(ekvo::err::kConverterClosedLine);
    const size_t end = text.find('\n', open);
    if (text.compare(open, 3, ": \"") == 0 && end != std::string::npos && end > open + 3 && text[end - 1] == '"')
      *words = text.substr(open + 3, end - open - 4);
  }
  return true;
}

std::string LinkError::lineHint(Family family) const {
  if (std::string words; converterClosed(&words))
    return words.empty() ? ekvo::tr(kConverterClosedHint) : ekvo::trf(kConverterSaidHint, words);
  if (silentFromFirstByte(family)) return ekvo::tr(kSilentHint);
  if (family == Family::Keys7x8x && onlyNoise()) return ekvo::tr(kNoiseHint);
  if (family != Family::Keys7x8x && framesSkipped()) return ekvo::tr(kSkippedHint);
  return {};
}

// Collects the failure of the last link call, so it must be called before another link call
// replaces it. The details come from the last-error file, or from the link's memory when the log
// could not be written. If the file still equals the snapshot, only the code is returned, with the
// text empty.
LinkError LinkSession::error() const {
  LinkError e;
  e.code = LastErrCode();
  Bstr logFailure;
  std::string text;
  if (EkvoTakeLogFailure(logFailure.out()) != 0) {
    // The report is not in the file, but the link still holds it: its
    // code and lines are told here instead.
    int32_t code = 0;
    Bstr unwritten;
    if (EkvoUnwrittenReport(&code, unwritten.out()) != 0) {
      // A code of "0" makes open() conclude that the port itself did not open, so the code of the
      // unwritten report takes its place when there is one.
      if (e.code == "0") e.code = std::to_string(code);
      text = unwritten.utf8();
    }
    e.logFailure = "the error log could not be written: " + logFailure.utf8();
  } else {
    text = LastErrorFileText();
    if (text == g_startText) return e;  // no report of this failure
  }
  Bstr answer;
  e.registerRefused = EkvoKeyErrorAnswer(answer.out()) != 0;
  // Without the time stamps ("  dd.mm.yy hh:nn:ss"), blank lines and the
  // closing underscores, as a person reads it.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The stamp is 19 characters: two blanks, 8 for the date, a blank and 8 for the time. Position
    // size-19 therefore starts the blanks, size-17 is the first digit of the day and size-1 the
    // last digit of the seconds. Checking these spots is enough to cut the stamp without parsing
    // it.
    if (line.size() >= 19 && line.compare(line.size() - 19, 2, "  ") == 0 &&
        std::isdigit(static_cast<unsigned char>(line[line.size() - 1])) &&
        std::isdigit(static_cast<unsigned char>(line[line.size() - 17]))) {
      line.resize(line.size() - 19);
    }
    const std::string_view body = Trim(line);
    // A line with nothing but underscores has no other character to find, so it is dropped
    // together with the blank ones.
    if (body.empty() || body.find_first_not_of('_') == std::string_view::npos) continue;
    e.text += line;
    e.text += '\n';
  }
  // Added after the clean-up, so that the note about the log reaches the user as it is, even when
  // the report itself is empty.
  if (!e.logFailure.empty()) e.text += e.logFailure + "\n";
  return e;
}

// ---- session

// What a converter sends on a new connection before it hangs up, waited
// for a moment (a converter that will not serve the line says why at
// once) and bounded: empty when it closed without a word or keeps the
// connection.
static std::string ConverterGreeting(int fd) {
  constexpr auto kGreetingWait = std::chrono::milliseconds(1000);
  constexpr size_t kGreetingBytes = 512;
  const auto until = std::chrono::steady_clock::now() + kGreetingWait;
  std::string heard;
  char buffer[256];
  while (heard.size() < kGreetingBytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Closed or reset: it hung up after what it said.
    if (n <= 0) return heard;
    heard.append(buffer, static_cast<size_t>(n));
  }
  return {};
}

// Why a network port did not open, found again the way the link opens it.
static std::string NetworkPortProblem(int port, const std::string& text) {
  const std::optional<ekvo::PortUrl> url = ekvo::ParsePortUrl(text);
  if (!url) {
    return fmt::format("{}=\"{}\" is not tcp://HOST:PORT or rfc2217://HOST:PORT", ekvo::PortUrlVariable(port),
                       text);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (ekvo::NeverResolves(url->host)) return fmt::format("{}: host {} not found (a .invalid name)", text, url->host);
  if (const int r = ::getaddrinfo(url->host.c_str(), std::to_string(url->tcpPort).c_str(), &hints, &found); r != 0)
    return fmt::format("{}: host {} not found ({})", text, url->host, ::gai_strerror(r));
  int error = ECONNREFUSED;
  std::string heard;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected) error = errno;
    if (connected) heard = ConverterGreeting(fd);
    ::close(fd);
    if (connected) {
      error = 0;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (error != 0)
    return fmt::format("{}: {} (is the converter, or ekvo-sim --listen, there?)", text, std::strerror(error));
  // A converter that will not serve the line says why and hangs up.
  if (const std::string words = ekvo::ConverterWords(heard, url->kind == ekvo::PortUrl::Kind::Rfc2217); !words.empty())
    return fmt::format("{}: the converter took the connection but closed it, saying \"{}\"", text, words);
  return fmt::format("{}: the converter took the connection but {}", text,
                     url->kind == ekvo::PortUrl::Kind::Rfc2217 ? "refused the COM-PORT option or the rate"
                                                               : "closed it");
}

bool LinkSession::open(const SessionOptions& options) {
  options_ = options;
  rules_ = RulesFor(options.model);
  if (rules_ == nullptr) {
    std::string known;
    for (const ModelRules& r : AllRules()) known += (known.empty() ? "" : ", ") + std::string(r.model);
    openFailure_ = ekvo::trf("unknown model \"{}\" (known: {})", Clipped(options.model), known);
    openReason_ = "settings";
    return false;
  }
  if (options_.version.empty()) options_.version = rules_->defaultVersion;
  const Bstr model(options_.model), version(options_.version);
  if (OpenSes(options_.port, options_.rate, model.get(), version.get()) != 0) {
    open_ = true;
    return true;
  }
  const LinkError e = error();
  if (e.code == "0") {
    // The port itself could not be opened; the link logs nothing then.
    const std::string path = ekvo::PortDevicePath(options_.port);
    const std::string url = ekvo::PortUrlText(options_.port);
    std::string why;
    if (options_.port < 1 || options_.port > 18) {
      why = ekvo::tr("ports are numbered 1 to 18");
      openReason_ = "settings";
    } else if (!url.empty()) {
      why = NetworkPortProblem(options_.port, url);
      openReason_ = "converter";
    } else if (::access(path.c_str(), F_OK) != 0) {
      why = ekvo::trf("{} does not exist (is the register or ekvo-sim running, and EKVO_PORTS_DIR set?)", path);
      openReason_ = "port-missing";
    } else if (::access(path.c_str(), R_OK | W_OK) != 0) {
      why = ekvo::trf("{}: permission denied (join the dialout group: sudo adduser $USER dialout)", path);
      openReason_ = "port-access";
    } else {
      why = ekvo::trf("{} is busy or not a serial port", path);
      openReason_ = "port-busy";
    }
    openFailure_ = ekvo::trf("cannot open port {}: {}", options_.port, why);
  } else {
    openFailure_ = ekvo::trf("cannot open the session with model {} version {} on port {} at {} baud: {}",
                             options_.model, Clipped(options_.version), options_.port, options_.rate, e.summary());
    if (const std::string hint = e.lineHint(rules_->family); !hint.empty()) openFailure_ += "; " + hint;
    if (!e.text.empty()) openFailure_ += "\n" + e.text;
  }
  return false;
}

std::string LinkSession::failureReason() const {
  if (!openReason_.empty()) return openReason_;
  if (rules_ == nullptr) return "settings";
  const LinkError e = error();
  if (e.converterClosed()) return "converter";
  return e.silentFromFirstByte(rules_->family) ? "no-answer" : "link";
}

// Closes only what open() really opened, with the same model and version.
LinkSession::~LinkSession() {
  if (!open_) return;
  const Bstr model(options_.model), version(options_.version);
  CloseSes(model.get(), version.get());
}

// ---- queries

namespace {

// A query's failure, with the link's error code, into the message list:
// false.
bool QueryFailed(const char* what, std::vector<std::string>& failures) {
  Bstr code;
  GetLastErr(code.out());
  LinkError error;
  error.code = code.utf8();
  failures.push_back(error.code.empty() || error.code == "0"
                         ? fmt::format("{}: {}", ekvo::tr(what), error.summary())
                         : ekvo::trf("{}: error {}", ekvo::tr(what), error.code));
  return false;
}

}  // namespace

bool ReadFactoryNumber(std::string& number, std::vector<std::string>& failures) {
  Bstr text;
  GetEcrNumber(text.out());
  number = text.utf8();
  if (!number.empty()) return true;
  // A register that answers with no number at all is no "error 0".
  if (LastErrCode() == "0") {
    failures.push_back(ekvo::trf("{}: the register's answer was empty", ekvo::tr(N_("factory number"))));
    return false;
  }
  return QueryFailed(N_("factory number"), failures);
}

bool ReadReportFlags(std::optional<std::array<bool, 3>>& reports, std::vector<std::string>& failures) {
  uint8_t r501 = 0, r502 = 0, r503 = 0;
  if (RepState(&r501, &r502, &r503) != 0) {
    reports = std::array<bool, 3>{r501 != 0, r502 != 0, r503 != 0};
  } else if (LastErrCode() != "0") {
    return QueryFailed(N_("Z-report flags"), failures);
  }
  return true;
}

bool ReadInfo(RegisterInfo& info, std::vector<std::string>& failures) {
  // The first query that fails ends it: a register that does not answer
  // would make every later one wait through its time-outs as well.
  auto failed = [&](const char* what) { return QueryFailed(what, failures); };
  Bstr modelVers;
  if (EcrType(modelVers.out()) == 0) return failed(N_("model and version"));
  info.modelVers = TrimRight(modelVers.utf8());
  if (!ReadFactoryNumber(info.factoryNumber, failures)) return false;
  if (!ReadReportFlags(info.reports, failures)) return false;
  int32_t barLength = 0;
  if (GetBarLen(&barLength) == 0) return failed(N_("bar-code length"));
  info.barLength = barLength;
  return true;
}

std::optional<int64_t> GoodsCapacity(const LinkSession& session) {
  int32_t capacity = 0;
  if (EkvoGoodsCapacity(&capacity) != 0) return capacity;
  const ekvo::ModelRow* row = ekvo::FindModel(session.options().model);
  if (row != nullptr && row->goodsCapacity > 0) return row->goodsCapacity;
  return std::nullopt;
}

// ---- goods

bool HasDiscounts(const std::string& model, const std::string& version) {
  // A model and version that the table does not list counts as having no discounts, so the plain
  // read command is used for it.
  const ekvo::VersionRow* row = ekvo::FindVersion(model, version);
  return row != nullptr && row->discounts;
}

namespace {

// End means that the register answered that there is nothing to read there, which is a normal
// finish; Failed means that the read itself went wrong and says nothing about the article.
enum class Read { Ok, End, Failed };

// Reads one article at number, or the one after it when next is set. row is written only on Ok and
// error only on the other two results. A refusal by a keyboard register counts as End, because
// that is how it answers past its capacity.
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
    if (IsEndOfGoods(session.rules().family, error.code) || KeyRegisterRefused(error)) return Read::End;
    return Read::Failed;
  }
  row = ArticleRow(artic, code.utf8(), name.utf8(), price, quantity, dep, tax, single != 0);
  // Counters that the plain command does not return are still zero here, so rows read without
  // discounts carry zeros in those four fields.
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
  // Doubles its stride until a read misses, then halves the gap, which takes a few reads instead
  // of one for each article. With first 1 and the last article 10 it reads 1, 2, 4 and 8, misses
  // 16, then tries 12 (miss), 10 (hit) and 11 (miss) and returns 10. This relies on there being no
  // gaps: everything up to the last must be readable.
  const int64_t max = session.rules().articleMax;
  auto readable = [&](int64_t n, bool& failed) {
    GoodsRow row;
    LinkError error;
    const Read read = ReadArticle(session, n, false, withDiscounts, row, error);
    failed = read == Read::Failed;
    return read == Read::Ok;
  };
  bool failed = false;
  // Nothing at first itself gives first - 1, which the caller turns into a total of 0.
  if (!readable(first, failed)) return failed ? std::nullopt : std::optional<int64_t>(first - 1);
  int64_t good = first, step = 1;
  // From here on good is known to be readable and bad is not, or lies beyond the largest number.
  // If the doubling stops because the next stride would pass max, bad stays at max + 1 and the
  // halving still covers the rest.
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

// Where a walk may stop at the latest: --count, --capacity (none: at the
// register's end), and which of them that is.
struct WalkLimit {
  int64_t first = 0;
  std::optional<int64_t> limit;
  WalkResult::Bound name = WalkResult::Bound::None;
};
WalkLimit LimitOf(const ModelRules& rules, const WalkOptions& options) {
  WalkLimit w;
  w.first = rules.keyedByCode ? options.from : std::max<int64_t>(options.from, 1);
  w.limit = options.count;
  if (options.count) w.name = WalkResult::Bound::Count;
  if (options.capacity) {
    const int64_t left = rules.keyedByCode ? *options.capacity : std::max<int64_t>(*options.capacity - w.first + 1, 0);
    if (!w.limit || *w.limit > left) {
      w.limit = left;
      w.name = WalkResult::Bound::Capacity;
    }
  }
  return w;
}

}  // namespace

std::optional<int64_t> KnownWalkTotal(LinkSession& session, const WalkOptions& options) {
  const WalkLimit w = LimitOf(session.rules(), options);
  if (w.limit) return w.limit;
  // A keyboard register told its capacity when the session was opened, and
  // it reads every number up to it (800.02's fixed figure is no bound: a
  // walk may go past it).
  if (session.rules().family == Family::Keys7x8x) {
    if (const std::optional<int64_t> capacity = GoodsCapacity(session)) {
      return std::max<int64_t>(*capacity - w.first + 1, 0);
    }
  }
  return std::nullopt;
}

WalkResult WalkGoods(LinkSession& session, const WalkOptions& options, const Progress& progress) {
  WalkResult result;
  const ModelRules& rules = session.rules();
  const SessionOptions& so = session.options();
  result.withDiscounts = HasDiscounts(so.model, so.version);

  // How far the walk may go: --count, --capacity, else to the register's
  // end. A keyboard register reads every article number up to its
  // capacity and refuses the next.
  const WalkLimit w = LimitOf(rules, options);
  const int64_t first = w.first;
  const std::optional<int64_t> limit = w.limit;
  WalkResult::Bound limitName = w.name;
  // The progress line's total: the bound or the keyboard register's
  // capacity, else an estimate (a search for the end on a keyboard
  // register would pay its idle line after each read beyond the end).
  // Model 800.02 usually holds 1000 articles; a walk past that shows a
  // count alone.
  std::optional<int64_t> estimate = KnownWalkTotal(session, options);
  if (!estimate && options.expected) estimate = options.expected;
  if (!estimate && options.probeTotal && !rules.keyedByCode) {
    if (const auto last = ProbeLast(session, first, result.withDiscounts)) {
      estimate = std::max<int64_t>(*last - first + 1, 0);
    }
  }
  if (!estimate && rules.keyedByCode) estimate = 1000;
  // Positions and article numbers end at the record's largest; goods codes
  // (800.02) end where the register says so.
  std::optional<int64_t> bound = limit;
  if (!bound && !rules.keyedByCode) {
    bound = std::max<int64_t>(rules.articleMax - first + 1, 0);
    limitName = WalkResult::Bound::LargestArticle;
  }

  int64_t number = first;
  int64_t done = 0;
  for (; !bound || done < *bound; ++done) {
    if (StopSignal() != 0) {
      result.ok = false;
      result.stopped = true;
      result.failure = fmt::format("stopped by {} after reading {} ({} {}{} is the next)", StopSignalName(),
                                   done == 1 ? "1 article" : std::to_string(done) + " articles",
                                   rules.keyedByCode ? "the article after goods code" : "article", number,
                                   rules.keyedByCode && done == 0 ? " (the first)" : "");
      return result;
    }
    GoodsRow row;
    LinkError error;
    const Read read = ReadArticle(session, number, done > 0, result.withDiscounts, row, error);
    if (read == Read::End) return result;
    if (read == Read::Failed) {
      result.ok = false;
      result.failure = fmt::format("reading {} {} failed: {}", rules.keyedByCode ? "the article after code" : "article",
                                   rules.keyedByCode ? (done == 0 ? first : number) : number, error.summary());
      if (!error.text.empty()) result.failure += "\n" + error.text;
      return result;
    }
    if (rules.keyedByCode && done > 0 && static_cast<uint64_t>(row.code) <= static_cast<uint64_t>(number)) {
      // The register walks its goods codes upwards; one that does not move
      // on would be read for ever.
      result.ok = false;
      result.failure = fmt::format("the register gave goods code {} after goods code {}", row.code, number);
      return result;
    }
    if (rules.family == Family::Keys7x8x) row.article = number;
    number = rules.keyedByCode ? row.code : row.article + 1;
    if (options.includeEmpty || !IsEmptyArticle(row)) result.rows.push_back(std::move(row));
    if (progress) progress(done + 1, estimate && done + 1 <= *estimate ? estimate : std::nullopt);
  }
  // A bound ended the walk: whether the register has more is one read away
  // (a keyboard register's empty article under the next number is none).
  GoodsRow next;
  LinkError error;
  if (ReadArticle(session, number, done > 0, result.withDiscounts, next, error) == Read::Ok &&
      (options.includeEmpty || !IsEmptyArticle(next))) {
    result.stoppedBy = limitName;
    result.stoppedAt = limitName == WalkResult::Bound::Count      ? *options.count
                       : limitName == WalkResult::Bound::Capacity ? *options.capacity
                                                                  : rules.articleMax;
  }
  return result;
}

// An empty result has two meanings, told apart by failed: false when the register has no such
// article, true when the read went wrong. error is filled in both cases. The row holds the
// programmed fields only; sales counters and discounts are read and dropped.
std::optional<GoodsRow> ReadByKey(LinkSession& session, int64_t key, bool& failed, LinkError& error) {
  failed = false;
  const ModelRules& rules = session.rules();
  int32_t artic = 0, dep = 0, tax = 0;
  Bstr code, name;
  double price = 0, quantity = 0, soldQty = 0, soldSum = 0, paidQty = 0, paidSum = 0;
  uint8_t single = 0;
  uint8_t ok = 0;
  if (rules.family == Family::Ecr700_01) {
    // Model 700.01 reads its goods base by position; the look-up finds an
    // article by its number.
    double d[4] = {};
    uint8_t weight = 0, control = 0;
    // The number goes in through the same variable that brings the article number back.
    artic = static_cast<int32_t>(key);
    ok = ArtCode700_01(&artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &soldQty, &soldSum, &paidQty,
                       &paidSum, &d[0], &d[1], &d[2], &d[3], &weight, &single, &control);
  } else {
    const Bstr number(std::to_string(key));
    ok = GetGoods(number.get(), 0, &artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &soldQty, &soldSum,
                  &paidQty, &paidSum, &single);
    // Keyboard models are given the number that was asked for, as WalkGoods does too.
    if (rules.family == Family::Keys7x8x) artic = static_cast<int32_t>(key);
  }
  if (ok == 0) {
    error = session.error();
    // 700.01: 17 no such article; 800.02: 10 no article with that code; a
    // keyboard register refuses a number beyond its capacity.
    const int code = std::atoi(error.code.c_str());
    const bool missing = (rules.family == Family::Ecr700_01 && code == ekvo::err::kResult700NotFound) ||
                         (rules.family == Family::Ecr800_02 && code == ekvo::err::kResult800NoSuchCode) ||
                         (rules.family == Family::Keys7x8x && code == ekvo::err::kKeyArticleRead);
    failed = !missing;
    return std::nullopt;
  }
  return ArticleRow(artic, code.utf8(), name.utf8(), price, quantity, dep, tax, single != 0);
}

namespace {

// The fields that differ between two articles, for messages: "name, code".
std::string DifferingFields(const GoodsRow& want, const GoodsRow& held) {
  // The article number is not compared, as both rows were found by the same key. LoadGoods passes
  // both through KeptFields first, so a field that the model does not keep is not named as a
  // difference.
  std::string out;
  auto add = [&](bool differs, const char* what) {
    if (differs) out += (out.empty() ? "" : ", ") + std::string(what);
  };
  add(want.name != held.name, "name");
  add(want.code != held.code, "code");
  add(want.price != held.price, "price");
  add(want.quantity != held.quantity, "quantity");
  add(want.department != held.department, "department");
  add(want.taxGroup != held.taxGroup, "tax group");
  add(want.singleSale != held.singleSale, "single sale");
  return out;
}

// What reading an article back after programming it found.
struct HeldCheck {
  bool held = false;    // the register holds the row as it was sent
  bool failed = false;  // the read failed (error says why)
  std::optional<GoodsRow> found;
  LinkError error;
};
HeldCheck CheckHeld(LinkSession& session, const GoodsRow& row, const ModelRules& rules) {
  HeldCheck check;
  check.found = ReadByKey(session, GoodsKey(row, rules), check.failed, check.error);
  if (check.failed) return check;
  const GoodsRow want = KeptFields(row, rules);
  // An article emptied (programmed blank) may read back as no article.
  if (IsEmptyArticle(row)) check.held = !check.found || IsEmptyArticle(*check.found);
  else check.held = check.found && KeptFields(*check.found, rules) == want;
  return check;
}

}  // namespace

LoadResult LoadGoods(LinkSession& session, const std::vector<GoodsRow>& rows, bool useLoad,
                     const Progress& progress, const LoadHooks& hooks, size_t firstRow) {
  LoadResult result;
  const ModelRules& rules = session.rules();
  const auto total = static_cast<int64_t>(rows.size());
  result.done = static_cast<int64_t>(std::min(firstRow, rows.size()));
  auto what = [&](const GoodsRow& row) {
    return rules.keyedByCode ? ekvo::trf("goods code {}", row.code) : ekvo::trf("article {}", row.article);
  };
  auto in = [&] {
    return ekvo::trfn("{} of {} row is in the register", "{} of {} rows are in the register", result.done,
                      result.done, total);
  };
  for (size_t index = result.done; index < rows.size(); ++index) {
    const GoodsRow& row = rows[index];
    const int64_t rowNumber = static_cast<int64_t>(index) + 1;
    if (StopSignal() != 0) {
      result.ok = false;
      result.stopped = true;
      result.resumeRow = rowNumber;
      result.failure = ekvo::trf("stopped by {} before row {} (line {}, {}): {} (those above it).", StopSignalName(),
                                 rowNumber, row.line, what(row), in());
      return result;
    }
    const Bstr code(std::to_string(row.code)), name(row.name);
    const double price = static_cast<double>(row.price) / 100.0;
    const double quantity = static_cast<double>(row.quantity) / 1000.0;
    const auto artic = static_cast<int32_t>(rules.keyedByCode ? 0 : row.article);
    const int32_t dep = rules.depMax == 0 ? 0 : row.department;
    const int32_t tax = rules.keepsTaxGroup ? row.taxGroup : 1;
    const uint32_t single = rules.keepsSingleSale && row.singleSale ? 1 : 0;
    const bool firstOfLoad = index == firstRow;
    if (hooks.sending) hooks.sending(row);
    auto program = [&] {
      if (useLoad)
        return LoadGds700_01(artic, code.get(), name.get(), price, quantity, dep, tax, single, firstOfLoad ? 0 : 1);
      return SetGoods(artic, code.get(), name.get(), price, quantity, dep, tax, single);
    };
    uint8_t ok = program();
    // A signal cuts the exchange under way short: the row may be in.
    auto stoppedIn = [&] {
      result.ok = false;
      result.stopped = true;
      result.resumeRow = rowNumber;
      result.failure = fmt::format("stopped by {} before row {} was confirmed (line {}, {}): {} (those above it; row "
                                   "{} itself may be in too).",
                                   StopSignalName(), rowNumber, row.line, what(row), in(), rowNumber);
      return result;
    };
    if (ok == 0 && StopSignal() != 0) return stoppedIn();
    if (ok == 0) {
      const LinkError error = session.error();
      result.ok = false;
      result.resumeRow = rowNumber;
      switch (ClassifyFailure(rules.family, error)) {
        case Failure::NoAnswer:
        case Failure::Line:
          result.lineFailed = true;
          result.failure = ekvo::trf(
              "{} at row {} (line {}, {}): {}; {} (those above it; row {} itself may be in too).",
              ClassifyFailure(rules.family, error) == Failure::NoAnswer
                  ? ekvo::tr("the register stopped answering")
                  : ekvo::tr("the exchange with the register failed"),
              rowNumber, row.line, what(row), error.summary(), in(), rowNumber);
          break;
        case Failure::Refused:
          if (useLoad && firstOfLoad && error.code == "22") {
            // 700.01 loads into an empty goods base only.
            result.failure = ekvo::trf(
                "the register's load command needs an empty goods base, and this one has articles ({}): nothing "
                "was loaded",
                error.summary());
            result.needsEmptyBase = true;
            result.done = 0;
            result.resumeRow = 0;
            break;
          }
          result.failure = ekvo::trf("line {} ({}) was refused: {}; {} (those above it)", row.line, what(row),
                                     error.summary(), in());
          break;
      }
      result.detail = error.text;
      return result;
    }
    if (!useLoad && rules.family == Family::Keys7x8x) {
      // A keyboard register takes a programming command with a lone CR,
      // and a lone CR is also what its idle line sends every few hundred
      // milliseconds: a command lost on the line, or one it answered with
      // a burst of CRs, looks taken. Only reading the article back says
      // that the register holds it. A command that did not arrive is sent
      // once more; the field-by-field commands, which leave the name, the
      // code and the department as they were, are not.
      HeldCheck check = CheckHeld(session, row, rules);
      if (!check.held && EkvoSetGoodsByFields() == 0 && StopSignal() == 0 && program() != 0)
        check = CheckHeld(session, row, rules);
      if (!check.held && StopSignal() != 0) return stoppedIn();
      if (!check.held) {
        if (hooks.differs) hooks.differs(row, check.failed ? std::nullopt : check.found);
        result.ok = false;
        result.resumeRow = rowNumber;
        const std::string found =
            check.failed  ? "reading the article back failed (" + check.error.summary() + ")"
            : !check.found ? "the article is not on the register"
                           : "the register holds another " +
                                 DifferingFields(KeptFields(row, rules), KeptFields(*check.found, rules));
        result.failure =
            EkvoSetGoodsByFields() != 0
                ? fmt::format("line {} ({}) was refused: the register did not take the full programming command and "
                              "set the price, quantity and single sale only; {}; {} (those above it)",
                              row.line, what(row), found, in())
                : fmt::format("line {} ({}) is not on the register as sent, though the register answered as if it "
                              "took it: {}; {} (those above it)",
                              row.line, what(row), found, in());
        return result;
      }
    }
    ++result.done;
    if (hooks.taken) hooks.taken(row);
    if (progress) progress(result.done, total);
  }
  return result;
}

// Decides whether the register said no (Refused) or whether its state is unknown (NoAnswer, Line).
// For binary models the two lists name the codes of a silent or broken exchange, and any other
// code counts as the register's own refusal. A new code for a line problem must be added to a
// list, or LoadGoods will report it as a refused row.
Failure ClassifyFailure(Family family, const LinkError& error) {
  if (family == Family::Keys7x8x) {
    // A keyboard register that refuses says so with an error answer, which
    // the report quotes; without one it did not answer.
    return error.registerRefused ? Failure::Refused : Failure::NoAnswer;
  }
  static const char* const kNoAnswer[] = {"502", "504", "505", "506", "507", "508", "510", "513"};
  static const char* const kLine[] = {"501", "503", "509", "511"};
  for (const char* c : kNoAnswer) {
    if (error.code == c) return Failure::NoAnswer;
  }
  for (const char* c : kLine) {
    if (error.code == c) return Failure::Line;
  }
  return Failure::Refused;
}

}  // namespace ekvo::goods
