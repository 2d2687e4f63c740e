#include "sim/replay.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>

namespace ekvosim {

namespace {

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03;

// The link's turn is complete on the line once it has been quiet this long
// after a divergence; the report then shows all of it.
constexpr uint64_t kReportQuietMs = 50;

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char text[4];
  for (uint8_t b : bytes) {
    std::snprintf(text, sizeof text, "%02X", b);
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out.empty() ? "nothing" : out;
}

// The bytes to send for a recorded turn: a marked password becomes 1, and
// the checksum of a frame that carried it is made anew.
std::vector<uint8_t> Played(const ReplayRegister::Item& item) {
  std::vector<uint8_t> out;
  std::vector<size_t> checks;
  bool first = true;
  for (const ReplayRegister::Token& t : item.tokens) {
    switch (t.kind) {
      case ReplayRegister::Token::Byte:
        out.push_back(t.value);
        break;
      case ReplayRegister::Token::Any:
        out.push_back(first ? 1 : 0);
        first = false;
        break;
      case ReplayRegister::Token::Check:
        checks.push_back(out.size());
        out.push_back(0);
        break;
      case ReplayRegister::Token::Password:
        out.push_back('1');
        break;
    }
  }
  // DLE STX header data checksum DLE ETX: the checksum makes the sum of the
  // bytes between DLE STX and it, DLE doubling undone, 0 modulo 256.
  for (auto c = checks.rbegin(); c != checks.rend(); ++c) {
    size_t start = 0;
    for (size_t i = 0; i + 1 < *c; ++i) {
      if (out[i] == kDle && out[i + 1] == kDle) {
        ++i;
        continue;
      }
      if (out[i] == kDle && out[i + 1] == kStx) start = i + 2;
    }
    uint8_t sum = 0;
    for (size_t i = start; i < *c; ++i) {
      sum = static_cast<uint8_t>(sum + out[i]);
      if (out[i] == kDle && i + 1 < *c && out[i + 1] == kDle) ++i;
    }
    out[*c] = static_cast<uint8_t>(-sum);
    if (out[*c] == kDle) out.insert(out.begin() + static_cast<long>(*c), kDle);
  }
  return out;
}

}  // namespace

bool ReplayRegister::parse(const ekvotrace::TraceFile& trace, std::vector<Item>& items, std::string& error) {
  if (!trace.errors.empty()) {
    error = trace.errors.front().message();
    return false;
  }
  bool binary = false;
  for (const ekvotrace::Record& r : trace.records) {
    Item item;
    item.line = r.line;
    item.us = r.us;
    switch (r.kind) {
      case ekvotrace::Kind::Open:
        if (r.failed) continue;  // the port stayed closed: nothing to wait for
        binary = r.channel != 'B';
        item.kind = Item::Open;
        break;
      case ekvotrace::Kind::Close:
        item.kind = Item::Close;
        break;
      case ekvotrace::Kind::Out:
      case ekvotrace::Kind::In:
        item.kind = r.kind == ekvotrace::Kind::Out ? Item::Expect : Item::Send;
        item.binary = binary;
        item.text = r.hex;
        for (const ekvotrace::Byte& b : r.bytes) {
          Token token;
          token.value = b.value;
          token.kind = b.kind == ekvotrace::Byte::Secret     ? Token::Any
                       : b.kind == ekvotrace::Byte::Check    ? Token::Check
                       : b.kind == ekvotrace::Byte::Password ? Token::Password
                                                             : Token::Byte;
          item.tokens.push_back(token);
        }
        break;
      default:
        // Calls, returns, time-outs and errors are what the link did;
        // the register has nothing to play for them.
        continue;
    }
    items.push_back(std::move(item));
  }
  if (items.empty()) {
    error = "no turns on the line in it";
    return false;
  }
  return true;
}

ReplayRegister::ReplayRegister(std::vector<Item> items) : items_(std::move(items)) {}

ReplayRegister::~ReplayRegister() {
  if (inotify_ >= 0) ::close(inotify_);
}

bool ReplayRegister::watch(const std::string& slavePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat port {};
  if (::stat(slavePath.c_str(), &port) != 0) return false;
  portDev_ = port.st_dev;
  portIno_ = port.st_ino;
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return false;
  return ::inotify_add_watch(inotify_, slavePath.c_str(), IN_OPEN | IN_CLOSE) >= 0;
}

// The process that holds the port now, from its lock: the link locks the
// port right after it opens it. Looked up once per open.
void ReplayRegister::noteHolder() {
  if (holderLooked_ || openNow_ <= 0) return;
  std::vector<pid_t> holders;
  if (!FlockHolders(portDev_, portIno_, holders)) {
    holderLooked_ = true;  // no lock table: the end comes with the close
    return;
  }
  if (holders.empty()) return;
  holder_ = holders.front();
  holderLooked_ = true;
}

// Whether the process that held the port last has ended (a zombie has).
bool ReplayRegister::holderGone() const {
  if (holder_ <= 0) return true;
  if (::kill(holder_, 0) != 0 && errno == ESRCH) return true;
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(holder_) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // Reaped between the two looks: reading its stat fails (ESRCH).
    return true;
  }
  const size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'Z';
}

void ReplayRegister::onEnd(std::function<void()> ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  onEnd_ = std::move(ended);
}

void ReplayRegister::pollPort(Line& line) {
  (void)line;
  if (inotify_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->mask & IN_OPEN) {
        ++openNow_;
        holderLooked_ = false;
        portEvents_.push_back(PortEvent{true, NowUs()});
      }
      if (e->mask & IN_CLOSE) {
        --openNow_;
        portEvents_.push_back(PortEvent{false, NowUs()});
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
}

void ReplayRegister::advance(Line& line) {
  while (!diverged_ && next_ < items_.size()) {
    Item& item = items_[next_];
    if (item.kind == Item::Open || item.kind == Item::Close) {
      if (portEvents_.empty()) return;
      const PortEvent event = portEvents_.front();
      if (event.open != (item.kind == Item::Open)) {
        diverge(event.open ? "the link opened the port again where the trace closes it"
                           : "the link closed the port where the trace opens it");
        return;
      }
      portEvents_.pop_front();
      if (event.open) {
        anchorUs_ = event.us;
        anchorTraceUs_ = item.us;
      }
      ++next_;
      continue;
    }
    if (item.kind == Item::Send) {
      const int64_t due = anchorUs_ + std::max<int64_t>(0, item.us - anchorTraceUs_);
      if (NowUs() < due) return;
      const std::vector<uint8_t> bytes = Played(item);
      anchorUs_ = NowUs();
      anchorTraceUs_ = item.us;
      ++next_;
      line.send(std::span<const uint8_t>(bytes));
      continue;
    }
    return;  // the link's turn
  }
}

bool ReplayRegister::match(uint8_t byte) {
  const Item& item = items_[next_];
  if (dlePair_) {
    dlePair_ = false;
    return byte == kDle;
  }
  if (token_ >= item.tokens.size()) return false;
  const Token& t = item.tokens[token_];
  switch (t.kind) {
    case Token::Password:
      if ((byte >= '0' && byte <= '9') || (byte == '-' && digits_ == 0)) {
        ++digits_;
        return true;
      }
      if (digits_ == 0) return false;
      digits_ = 0;
      ++token_;
      return match(byte);
    case Token::Byte:
      if (byte != t.value) return false;
      ++token_;
      return true;
    case Token::Any:
    case Token::Check:
      ++token_;
      dlePair_ = item.binary && byte == kDle;
      return true;
  }
  return false;
}

// The link opens the port with its queues emptied: what it wrote just
// before (a last "KK\r" before an idle reopen) may never reach the register,
// as it may not have then. When the port has been opened again and the
// trace has the link's turns and then that reopen, with no turn of the
// register between, those turns are let go.
bool ReplayRegister::skipFlushed() {
  const bool reopened =
      std::any_of(portEvents_.begin(), portEvents_.end(), [](const PortEvent& e) { return e.open; });
  if (!reopened || next_ >= items_.size() || items_[next_].kind != Item::Expect) return false;
  size_t j = next_;
  while (j < items_.size() && items_[j].kind == Item::Expect) ++j;
  if (j >= items_.size() || (items_[j].kind != Item::Open && items_[j].kind != Item::Close)) return false;
  next_ = j;
  token_ = 0;
  digits_ = 0;
  dlePair_ = false;
  got_.clear();
  return true;
}

void ReplayRegister::received(uint8_t byte, Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  pollPort(line);
  noteHolder();
  advance(line);
  if (!diverged_ && token_ == 0 && !matchesFirst(byte) && skipFlushed()) advance(line);
  got_.push_back(byte);
  if (diverged_) return;
  if (next_ >= items_.size()) {
    diverge("the trace has ended; the link sent more");
    return;
  }
  Item& item = items_[next_];
  if (item.kind != Item::Expect) {
    const std::string line = std::to_string(item.line);
    diverge(item.kind == Item::Send    ? "the link sent before the register's turn of line " + line
            : item.kind == Item::Close ? std::string("the link sent more where the trace closes the port")
                                       : "the link sent without opening the port as on line " + line);
    return;
  }
  if (got_.size() == 1) {
    anchorUs_ = NowUs();
    anchorTraceUs_ = item.us;
  }
  if (!match(byte)) {
    diverge("");
    return;
  }
  if (token_ == item.tokens.size() && !dlePair_) {
    ++next_;
    token_ = 0;
    digits_ = 0;
    got_.clear();
    advance(line);
  }
}

bool ReplayRegister::matchesFirst(uint8_t byte) const {
  if (next_ >= items_.size() || items_[next_].kind != Item::Expect) return false;
  const Token& t = items_[next_].tokens.front();
  if (t.kind == Token::Byte) return byte == t.value;
  if (t.kind == Token::Password) return (byte >= '0' && byte <= '9') || byte == '-';
  return true;
}

void ReplayRegister::idle(uint64_t quietMs, Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  pollPort(line);
  noteHolder();
  advance(line);
  // Nothing more arrives: what the link wrote before its last open is gone.
  if (!diverged_ && got_.empty() && skipFlushed()) advance(line);
  if (diverged_) {
    if (quietMs >= kReportQuietMs) finish();
    return;
  }
  if (next_ < items_.size()) return;
  // After the trace's end the port may only close: an open is a link that
  // goes on.
  for (; !portEvents_.empty(); portEvents_.pop_front()) {
    if (portEvents_.front().open) {
      diverge("the link opened the port again after the trace's end");
      return;
    }
  }
  // The whole trace played, the port let go of, and the program that held
  // it ended: nothing more can come.
  if (openNow_ <= 0 && holderGone()) finish();
}

void ReplayRegister::diverge(const std::string& why) {
  diverged_ = true;
  divergence_ = why;
}

void ReplayRegister::finish() {
  ended_ = true;
  if (onEnd_) onEnd_();
}

int ReplayRegister::outcome(FILE* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (diverged_) {
    if (next_ < items_.size()) {
      const Item& item = items_[next_];
      const char* role = item.kind == Item::Expect ? "expected from the link" : "to come";
      std::fprintf(out, "ekvo-sim: replay diverges at trace line %d%s%s\n  %s: %s\n  received: %s\n", item.line,
                   divergence_.empty() ? "" : ": ", divergence_.c_str(), role,
                   item.kind == Item::Open    ? "the port opened"
                   : item.kind == Item::Close ? "the port closed"
                                              : item.text.c_str(),
                   Hex(got_).c_str());
    } else {
      std::fprintf(out, "ekvo-sim: replay diverges after the last trace line: %s\n  received: %s\n",
                   divergence_.c_str(), Hex(got_).c_str());
    }
    return 1;
  }
  if (next_ < items_.size()) {
    const Item& item = items_[next_];
    std::fprintf(out, "ekvo-sim: replay stopped at trace line %d, which was still to come: %s\n  received: %s\n",
                 item.line,
                 item.kind == Item::Open    ? "the port opens"
                 : item.kind == Item::Close ? "the port closes (the link kept it open)"
                                            : item.text.c_str(),
                 Hex(got_).c_str());
    return 1;
  }
  std::fprintf(out, "ekvo-sim: replay complete, every turn of the trace played and matched\n");
  return 0;
}

}  // namespace ekvosim
