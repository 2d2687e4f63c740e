// The wire trace of this process (see trace.h and docs/TRACE.md).
#include "link/trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "automation/text.h"
#include "ekvo/ports.h"
#include "link/families/keys7x8x/key_text.h"
#include "platform/codepage.h"
#include "platform/serial.h"

namespace ekvo::trace {

namespace detail {
// Until the first hook has looked at EKVO_TRACE: a host may set it after the
// library is loaded (ekvo --trace, the configuration file), up to its first
// call of an export.
bool active = true;
const std::string* knownPassword = nullptr;
}

namespace {

// The password prefix the link knows; outside an export call, none read
// yet.
std::string_view knownPassword() {
  return detail::knownPassword != nullptr ? std::string_view(*detail::knownPassword) : std::string_view("-");
}

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kDle = 0x10, kCr = 0x0D;

// A received turn ends when the line has been quiet this long between two
// bytes (the register paused, e.g. between its ACK and its answer).
constexpr int64_t kTurnGapUs = 20000;
// The file is rotated (FILE -> FILE.1) when it would grow past this many
// bytes; EKVO_TRACE_LIMIT changes it.
constexpr uint64_t kDefaultLimit = 16u << 20;
constexpr uint64_t kSmallestLimit = 4096;
// Held lines are written at the latest when they reach this size.
constexpr size_t kBufferLimit = 256u << 10;

// How a byte of a turn is written.
enum Mark : uint8_t {
  kPlain,
  kSecret,    // "**": a byte of a password
  kCheck,     // "??": a checksum that would give a password away
  kPassword,  // part of one "{password}" (the digits of a keyboard password)
  kJoined,    // the second byte of a doubled DLE whose first byte is masked
};

// What an answer that carries a password looks like, after the command that
// asks for it.
enum class Expect {
  None,
  KeyBlockMarker,  // K918: a block "|" L L p0 p1 p2 ...; the password in p0..p2
  KeyBlock,
  FrameDle,  // 800.02 command 39: an answer frame whose data are the password
  FrameStx,
  FrameBody,
};

std::string Seconds(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ".%06" PRId64, us / 1000000, us % 1000000);
  return text;
}

bool Digits(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Tracer {
 public:
  Tracer() {
    const char* path = std::getenv("EKVO_TRACE");
    if (path != nullptr && *path != '\0') {
      start(path);
    } else {
      detail::active = false;
    }
  }
  ~Tracer() {
    flush();
    if (fd_ >= 0) ::close(fd_);
  }

  void start(const std::string& path) {
    flush();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_ = path;
    failed_ = false;
    header_ = false;
    rx_.clear();
    marks_.clear();
    expect_ = Expect::None;
    const char* secrets = std::getenv("EKVO_TRACE_SECRETS");
    secrets_ = secrets != nullptr && std::string_view(secrets) == "1";
    limit_ = kDefaultLimit;
    if (const char* limit = std::getenv("EKVO_TRACE_LIMIT")) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(limit, &end, 10);
      if (end != limit && *end == '\0') limit_ = std::max<uint64_t>(n, kSmallestLimit);
    }
    detail::active = !path.empty();
  }

  bool secrets() const { return secrets_; }

  // ---- lines
  void line(int64_t us, std::string_view kind, std::string_view rest) {
    if (!header_) {
      header_ = true;
      origin_ = us;
      buffer_ += processHeader(false);
    }
    buffer_ += Seconds(us - origin_);
    buffer_ += ' ';
    buffer_ += kind;
    if (!rest.empty()) {
      buffer_ += ' ';
      buffer_ += rest;
    }
    buffer_ += '\n';
    if (buffer_.size() >= kBufferLimit) flush();
  }

  void flush() {
    if (buffer_.empty()) return;
    if (!openFile()) {
      buffer_.clear();
      return;
    }
    if (size_ > 0 && size_ + buffer_.size() > limit_) rotate();
    if (fd_ < 0) {
      buffer_.clear();
      return;
    }
    const char* p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail("write");
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<uint64_t>(n);
    }
    buffer_.clear();
  }

  // ---- the port
  void opened(Port channel, int32_t port, int32_t rate, bool ok) {
    endTurn();
    channel_ = channel;
    expect_ = Expect::None;
    const char name = channel == Port::A ? 'A' : channel == Port::B ? 'B' : 'C';
    std::string rest = "port " + std::to_string(port) + " " + std::to_string(rate) + " baud channel " + name;
    const std::string device = PortTarget(port);
    if (!device.empty()) rest += " " + device;
    if (!ok) rest += " failed";
    line(NowUs(), "open", rest);
  }

  void closed(int32_t port) {
    endTurn();
    expect_ = Expect::None;
    line(NowUs(), "close", "port " + std::to_string(port));
  }

  void read(uint8_t byte) {
    const int64_t now = NowUs();
    if (!rx_.empty() && now - lastRxUs_ > kTurnGapUs && !midSecret()) endTurn();
    if (rx_.empty()) rxStartUs_ = now;
    lastRxUs_ = now;
    rx_.push_back(byte);
    marks_.push_back(kPlain);
    if (!secrets_) maskAnswer(rx_.size() - 1);
  }

  void readEnded(platform::IoResult result, int32_t timeoutMs) {
    // A read of no time at all only looks whether something is there.
    if (result == platform::IoResult::TimedOut && timeoutMs == 0) return;
    endTurn();
    if (result == platform::IoResult::TimedOut) {
      line(NowUs(), "timeout", std::to_string(timeoutMs) + " ms");
    } else {
      line(NowUs(), "error", "read failed");
    }
  }

  void note(std::string_view text) {
    endTurn();
    line(NowUs(), "error", text);
  }

  void written(int64_t startUs, const uint8_t* bytes, size_t asked, size_t written, platform::IoResult result) {
    endTurn();
    expect_ = Expect::None;
    if (written > 0) {
      std::vector<uint8_t> marks(written, kPlain);
      if (!secrets_) maskCommand(bytes, written, marks);
      line(startUs, ">", render(bytes, marks.data(), written));
      if (!secrets_) expectAnswer(bytes, written);
    }
    if (result != platform::IoResult::Ok)
      line(NowUs(), "error", "write failed, " + std::to_string(written) + " of " + std::to_string(asked) + " bytes sent");
    flush();
  }

  void frameSecret(bool on, size_t first, size_t count) {
    frameSecret_ = on;
    frameFirst_ = first;
    frameCount_ = count;
  }

  // Ends the received turn under way, if any.
  void endTurn() {
    if (rx_.empty()) return;
    line(rxStartUs_, "<", render(rx_.data(), marks_.data(), rx_.size()));
    rx_.clear();
    marks_.clear();
  }

 private:
  std::string processHeader(bool continued) const {
    char exe[512] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    char when[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    std::string h = "# EkvoLink wire trace, format 1\n";
    h += "# process " + std::to_string(::getpid()) + " " + exe + ", " + (continued ? "continued " : "started ") + when;
    h += "\n";
    if (secrets_) h += "# passwords are written in clear (EKVO_TRACE_SECRETS=1)\n";
    return h;
  }

  bool openFile() {
    if (fd_ >= 0) return true;
    if (failed_) return false;
    // Never through a symbolic link: the trace would land in (and re-mode)
    // whatever file the link points at.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      failOpen();
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<uint64_t>(st.st_size);
      regular_ = true;
      // A trace can hold what the register keeps; no one but its owner
      // reads it. Only a file of the user's own is made so: another's
      // file (root's process writing where a user pointed it) keeps its mode.
      if ((st.st_mode & 077) != 0 && st.st_uid == ::getuid() && st.st_uid == ::geteuid()) ::fchmod(fd_, 0600);
    } else {
      size_ = 0;
      regular_ = false;
    }
    return true;
  }

  void rotate() {
    if (!regular_) return;
    ::close(fd_);
    fd_ = -1;
    const std::string old = path_ + ".1";
    ::rename(path_.c_str(), old.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      failOpen();
      return;
    }
    size_ = 0;
    buffer_.insert(0, processHeader(true));
  }

  // O_NOFOLLOW refuses a symbolic link with ELOOP; say so in plain words.
  void failOpen() {
    struct stat st {};
    if (errno == ELOOP && ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (!failed_) {
        std::fprintf(stderr,
                     "EkvoLink: wire trace %s: is a symbolic link; a trace is written only to a file of its own "
                     "name (name the file itself); tracing stops\n",
                     path_.c_str());
      }
      failed_ = true;
      detail::active = false;
      return;
    }
    fail("open");
  }

  void fail(const char* what) {
    if (!failed_) {
      std::fprintf(stderr, "EkvoLink: wire trace %s: cannot %s: %s; tracing stops\n", path_.c_str(), what,
                   std::strerror(errno));
    }
    failed_ = true;
    detail::active = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool midSecret() const { return expect_ == Expect::KeyBlock || expect_ == Expect::FrameBody; }

  // ---- secrets on the way out
  void maskCommand(const uint8_t* bytes, size_t n, std::vector<uint8_t>& marks) const {
    if (channel_ == Port::B) {
      const Span span = PasswordSpan(std::string_view(reinterpret_cast<const char*>(bytes), n), knownPassword());
      for (size_t i = span.from; i < span.to && i < n; ++i) marks[i] = kPassword;
      return;
    }
    if (!frameSecret_) return;
    // DLE STX seq command... checksum DLE ETX, a DLE inside sent twice.
    std::vector<size_t> at;  // wire position of each byte of seq, command, checksum
    if (n < 4 || bytes[0] != kDle || bytes[1] != kStx) return;
    for (size_t i = 2; i + 1 < n; ++i) {
      if (bytes[i] == kDle) {
        if (bytes[i + 1] == kEtx) break;
        at.push_back(i);
        ++i;  // the doubling
        continue;
      }
      at.push_back(i);
    }
    if (at.size() < 2) return;
    auto mark = [&](size_t body, uint8_t m) {
      const size_t w = at[body];
      marks[w] = m;
      if (bytes[w] == kDle && w + 1 < n) marks[w + 1] = kJoined;
    };
    for (size_t k = 0; k < frameCount_; ++k) {
      const size_t body = 1 + frameFirst_ + k;
      if (body + 1 < at.size()) mark(body, kSecret);
    }
    mark(at.size() - 1, kCheck);
  }

  // ---- secrets on the way in
  void expectAnswer(const uint8_t* bytes, size_t n) {
    if (channel_ == Port::B) {
      static constexpr std::string_view kPasswordQuery = "K918=";
      if (n >= kPasswordQuery.size() && std::memcmp(bytes, kPasswordQuery.data(), kPasswordQuery.size()) == 0)
        expect_ = Expect::KeyBlockMarker;
      return;
    }
    // DLE STX seq 39 ...: the password query of model 800.02.
    if (channel_ == Port::A && n >= 4 && bytes[0] == kDle && bytes[1] == kStx) {
      const size_t cmd = bytes[2] == kDle ? 4 : 3;
      if (cmd < n && bytes[cmd] == 39) expect_ = Expect::FrameDle;
    }
  }

  // Marks byte i of the received turn when it belongs to a password; a
  // password of 0 (there is none) stays as it is.
  void maskAnswer(size_t i) {
    const uint8_t b = rx_[i];
    switch (expect_) {
      case Expect::None:
        return;
      case Expect::KeyBlockMarker:
        if (b == '|' || b == 0x1E) {
          expect_ = Expect::KeyBlock;
          body_.assign(1, i);
        } else if (b == kCr) {
          expect_ = Expect::None;  // a text answer: no password in it
        }
        return;
      case Expect::KeyBlock:
        body_.push_back(i);
        if (body_.size() >= 4) marks_[i] = kSecret;  // bytes 3, 4, 5
        if (body_.size() == 6) {
          if (rx_[body_[3]] == 0 && rx_[body_[4]] == 0 && rx_[body_[5]] == 0)
            for (size_t k = 3; k < 6; ++k) marks_[body_[k]] = kPlain;
          expect_ = Expect::None;
        }
        return;
      case Expect::FrameDle:
        if (b == kDle) expect_ = Expect::FrameStx;
        return;
      case Expect::FrameStx:
        if (b == kStx) {
          expect_ = Expect::FrameBody;
          body_.clear();
          dlePending_ = false;
        } else {
          expect_ = b == kDle ? Expect::FrameStx : Expect::FrameDle;
        }
        return;
      case Expect::FrameBody:
        frameBody(i);
        return;
    }
  }

  // Header (5 bytes), data, checksum, DLE ETX: every data byte and the
  // checksum are masked as they come; at the end a password of 0 is shown
  // after all.
  void frameBody(size_t i) {
    const uint8_t b = rx_[i];
    constexpr size_t kHeader = 5;
    if (dlePending_) {
      dlePending_ = false;
      if (b == kDle) {  // a data DLE, sent twice
        if (marks_[i - 1] != kPlain) marks_[i] = kJoined;
        return;
      }
      // The DLE before was the closing one.
      body_.pop_back();
      marks_[i - 1] = kPlain;
      if (b == kEtx && body_.size() > kHeader) {
        const size_t check = body_.size() - 1;
        bool zero = true;
        for (size_t k = kHeader; k < check; ++k) zero = zero && rx_[body_[k]] == 0;
        if (zero) {
          for (size_t k = kHeader; k <= check; ++k) unmark(body_[k]);
        } else {
          marks_[body_[check]] = kCheck;
        }
      }
      expect_ = Expect::None;
      return;
    }
    body_.push_back(i);
    if (body_.size() > kHeader) marks_[i] = kSecret;
    if (b == kDle) dlePending_ = true;
  }

  void unmark(size_t i) {
    marks_[i] = kPlain;
    if (rx_[i] == kDle && i + 1 < marks_.size() && marks_[i + 1] == kJoined) marks_[i + 1] = kPlain;
  }

  // "XX XX ...", and for a keyboard register the text form in quotes.
  std::string render(const uint8_t* bytes, const uint8_t* marks, size_t n) const {
    std::string hex;
    hex.reserve(n * 3);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
      const uint8_t m = marks[i];
      if (m == kJoined) continue;
      if (m == kPassword && i > 0 && marks[i - 1] == kPassword) continue;
      if (!hex.empty()) hex += ' ';
      switch (m) {
        case kSecret:
          hex += "**";
          break;
        case kCheck:
          hex += "??";
          break;
        case kPassword:
          hex += "{password}";
          break;
        default:
          hex += kDigits[bytes[i] >> 4];
          hex += kDigits[bytes[i] & 15];
      }
    }
    if (channel_ != Port::B) return hex;
    // A block answer's marker "|" is the register's letter Ю elsewhere.
    if (n > 0 && bytes == rx_.data() && bytes[0] == '|' && marks[0] == kPlain)
      return hex + "  \"|" + textForm(bytes + 1, marks + 1, n - 1).substr(1);
    return hex + "  " + textForm(bytes, marks, n);
  }

  // The bytes as the register's characters, in quotes: its letters in
  // UTF-8, CR as \r, other control bytes and bytes above 127 as \xNN.
  static std::string textForm(const uint8_t* bytes, const uint8_t* marks, size_t n) {
    std::string out = "\"";
    size_t i = 0;
    while (i < n) {
      const uint8_t m = marks[i];
      if (m == kPassword) {
        out += "{password}";
        while (i < n && marks[i] == kPassword) ++i;
        continue;
      }
      if (m != kPlain) {
        if (m != kJoined) out += '*';
        ++i;
        continue;
      }
      const uint8_t b = bytes[i];
      if (b >= 0x20 && b < 0x80) {
        size_t j = i;
        while (j < n && marks[j] == kPlain && bytes[j] >= 0x20 && bytes[j] < 0x80) ++j;
        std::vector<uint8_t> run(bytes + i, bytes + j);
        std::string ansi;
        FromDeviceText(ansi, run.data(), static_cast<int32_t>(run.size()));
        for (char c : platform::cp1251ToUtf8(ansi)) {
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        i = j;
        continue;
      }
      if (b == kCr) {
        out += "\\r";
      } else if (b == '\n') {
        out += "\\n";
      } else {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", b);
        out += esc;
      }
      ++i;
    }
    return out + "\"";
  }

  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
  bool regular_ = false;
  bool header_ = false;
  bool secrets_ = false;
  uint64_t limit_ = kDefaultLimit;
  uint64_t size_ = 0;
  int64_t origin_ = 0;
  std::string buffer_;

  Port channel_ = Port::C;
  std::vector<uint8_t> rx_;
  std::vector<uint8_t> marks_;
  int64_t rxStartUs_ = 0;
  int64_t lastRxUs_ = 0;

  Expect expect_ = Expect::None;
  std::vector<size_t> body_;  // positions in rx_ of the answer's bytes
  bool dlePending_ = false;

  bool frameSecret_ = false;
  size_t frameFirst_ = 1;
  size_t frameCount_ = 1;
};

Tracer& tracer() {
  static Tracer t;
  return t;
}

}  // namespace

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The tracer when this process traces; the first call reads EKVO_TRACE.
Tracer* live() {
  Tracer& t = tracer();
  return detail::active ? &t : nullptr;
}

// The hooks run inside the exports: a failure of the trace (no memory for
// a line) must never become one of the call.
template <class F>
void guarded(F&& f) noexcept {
  try {
    if (Tracer* t = live()) f(*t);
  } catch (...) {
  }
}

void Opened(Port channel, int32_t port, int32_t rate) {
  guarded([&](Tracer& t) { t.opened(channel, port, rate, true); });
}
void OpenFailed(Port channel, int32_t port, int32_t rate) {
  guarded([&](Tracer& t) { t.opened(channel, port, rate, false); });
}
void Closed(int32_t port) {
  guarded([&](Tracer& t) { t.closed(port); });
}
void Read(uint8_t byte) {
  guarded([&](Tracer& t) { t.read(byte); });
}
void ReadEnded(platform::IoResult result, int32_t timeoutMs) {
  guarded([&](Tracer& t) { t.readEnded(result, timeoutMs); });
}
void Note(std::string_view text) {
  guarded([&](Tracer& t) { t.note(text); });
}
void Written(int64_t startUs, const uint8_t* bytes, size_t asked, size_t written, platform::IoResult result) {
  guarded([&](Tracer& t) { t.written(startUs, bytes, asked, written, result); });
}
void Flush() {
  guarded([](Tracer& t) {
    t.endTurn();
    t.flush();
  });
}

void StartForTest(const std::string& path) {
  tracer().start(path);
  if (path.empty()) detail::active = false;
}

// ---- secrets

Span PasswordSpan(std::string_view text, std::string_view known) {
  // The password prefix stands right after the command number: K611=1234=...
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  const size_t end = text.find('=', eq + 1);
  if (end == std::string_view::npos) return {};
  const std::string_view field = text.substr(eq + 1, end - eq - 1);
  // 64837 is what a register without a password is given: no secret.
  if (!Digits(field) || field == "64837") return {};

  const Span span{eq + 1, end};
  if (known.size() >= 2 && known.back() == '=' && field == known.substr(0, known.size() - 1))
    return span;
  // Commands that change the register carry the password first, whether the
  // link put it there or the caller typed it; with no password (an empty
  // prefix) that field is a parameter.
  static constexpr std::string_view kWithPassword[] = {"K611=", "KK612=", "KK614=", "KK615=", "K511="};
  if (known.empty()) return {};
  for (std::string_view command : kWithPassword)
    if (text.substr(0, command.size()) == command && eq + 1 == command.size()) return span;
  return {};
}

SecretFrame::SecretFrame(bool secret, size_t first, size_t count) : set_(secret && live() != nullptr) {
  if (set_) tracer().frameSecret(true, first, count);
}
SecretFrame::~SecretFrame() {
  if (set_) tracer().frameSecret(false, 1, 1);
}

// ---- calls

void Call::append(std::string& line, int32_t v) {
  if (!line.empty()) line += ", ";
  line += std::to_string(v);
}
void Call::append(std::string& line, uint32_t v) {
  if (!line.empty()) line += ", ";
  line += (v & 0xFF) != 0 ? "True" : "False";
}
void Call::append(std::string& line, double v) {
  if (!line.empty()) line += ", ";
  // The shortest text that reads back as the same double: 5.83, not
  // 5.8300000000000001 (the error logs keep their own number format).
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  line.append(text, ec == std::errc{} ? end : text);
}
void Call::append(std::string& line, BSTR v) const {
  if (!line.empty()) line += ", ";
  std::string text = automation::BstrToUtf8(v);
  if (!tracer().secrets()) {
    const Span span = PasswordSpan(text, state_.keyPassword);
    if (!span.empty()) text.replace(span.from, span.to - span.from, "{password}");
  }
  line += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') line += '\\';
    if (c == '\r') {
      line += "\\r";
      continue;
    }
    line += c;
  }
  line += '"';
}

void Call::begin(const std::string& args) {
  Tracer* t = live();
  if (t == nullptr) return;
  t->endTurn();
  t->line(NowUs(), "call", std::string(name_) + "(" + args + ")");
}

void Call::end(int64_t result, bool hasResult) noexcept try {
  if (live() == nullptr) return;
  Tracer& t = tracer();
  t.endTurn();
  std::string rest = name_;
  if (hasResult) rest += " = " + std::to_string(result);
  rest += ", ErrCode " + std::to_string(state_.errCode);
  t.line(NowUs(), "ret", rest);
  t.flush();
} catch (...) {
}

}  // namespace ekvo::trace
