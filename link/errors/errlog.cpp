// The two error log files: "EcrOffline.LastError" with the latest failure
// only and the daily "EcrOffline.<dd.mm.yy>.error" with every failure of the
// day. Each line is opened, appended and closed on its own, so lines of two
// processes sharing a folder interleave line by line, never inside a line.
// Every line carries two spaces and a stamp, the lone " " lines included:
//
//   Функция GetGoods   ОШИБКИ:  13/12/24 10:15:02\r\n
//      13/12/24 10:15:02\r\n

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "link/errors/errlog.h"
#include "platform/codepage.h"
#include "platform/host.h"

namespace ekvo {

namespace {

constexpr std::string_view kLastErrorName = "EcrOffline.LastError";

std::tm localNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string twoDigits(int n) {
  const char s[3] = {static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10), '\0'};
  return s;
}

// dd<sep>mm<sep>yy
std::string datePart(const std::tm& tm, char sep) {
  return twoDigits(tm.tm_mday) + sep + twoDigits(tm.tm_mon + 1) + sep + twoDigits(tm.tm_year % 100);
}

std::string dailyName(const std::tm& tm) {
  char sep = platform::localeDateSeparator();
  // A file name cannot hold a path separator.
  if (sep == 0 || sep == '/' || sep == '\\') sep = '.';
  return platform::logDirectory() + "EcrOffline." + datePart(tm, sep) + ".error";
}

// "dd/mm/yy hh:nn:ss" with the locale's separators.
std::string timeStamp() {
  const std::tm tm = localNow();
  char dateSep = platform::localeDateSeparator();
  char timeSep = platform::localeTimeSeparator();
  if (dateSep == 0) dateSep = '/';
  if (timeSep == 0) timeSep = ':';
  return datePart(tm, dateSep) + ' ' + twoDigits(tm.tm_hour) + timeSep + twoDigits(tm.tm_min) + timeSep +
         twoDigits(tm.tm_sec);
}

[[noreturn]] void fail(std::string_view action, const std::string& file, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  throw LogWriteError("cannot " + std::string(action) + " the error log file " + file + ": " + text);
}

// The log folder may be shared (the services'): a symbolic link planted in
// it is never followed, as the wire trace never follows one. lstat sees the
// link itself, and the opens below refuse it (ELOOP), so a link is neither
// appended to nor its dangling target created.
bool exists(const std::string& file) {
  struct stat st;
  return lstat(file.c_str(), &st) == 0;
}

void createEmpty(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
  if (fd < 0) fail("create", file, errno);
  if (::close(fd) != 0) fail("close", file, errno);
}

// Opens the file for appending, writes the whole line and closes it. The
// descriptor is unbuffered, so the write is the flush.
void appendLine(const std::string& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) fail("open", file, errno);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail("write", file, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail("close", file, errno);
}

// The logged text with its stamp and CR LF. A line feed inside the text
// would split the entry, so it becomes a space: the file keeps exactly one
// CR LF per entry, at its end.
std::string entry(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += "  ";
  line += timeStamp();
  line += "\r\n";
  return line;
}

// The report being written. Lines are kept until the next report starts,
// so that a report whose writing failed can still be told whole.
struct ReportState {
  int exports = 0;          // exports running (ExportLogScope)
  bool pending = false;     // a write of this export failed and was not raised yet
  std::string failure;      // why (LogWriteError's text)
  std::string lines;        // the current report, LF after each line
  bool unwritten = false;   // the last report that could not be written...
  std::string unwrittenLines;
  int32_t unwrittenCode = 0;  // ...and the code it describes
};

ReportState& report() {
  static ReportState state;
  return state;
}

}  // namespace

std::string LastErrorFile() { return platform::logDirectory() + std::string(kLastErrorName); }

std::string DailyErrorFile() { return dailyName(localNow()); }

namespace {

void writeLine(std::string_view text, bool startNew) {
  const std::string daily = DailyErrorFile();
  const std::string last = LastErrorFile();
  if (!exists(daily)) createEmpty(daily);
  // A last-error file that cannot be deleted is not an error: the new
  // lines go after the old ones.
  if (startNew) ::unlink(last.c_str());
  if (!exists(last)) createEmpty(last);
  appendLine(last, entry(text));
  appendLine(daily, entry(text));
}

}  // namespace

namespace {

// quoted: on startNew, the quote of the last report to forget (null: none).
void logLine(std::string_view text, bool startNew, ErrorState* quoted) {
  ReportState& r = report();
  if (startNew) {
    if (quoted != nullptr) quoted->QuotedKeyAnswer.clear();
    r.lines.clear();
    r.unwritten = false;
  }
  r.lines.append(text);
  r.lines += '\n';
  // Once a line of this export is lost, the rest is only kept: a report
  // is never written with a hole in it.
  if (r.pending) return;
  try {
    writeLine(text, startNew);
  } catch (const LogWriteError& e) {
    if (r.exports == 0) throw;
    r.pending = true;
    r.failure = e.what();
  }
}

}  // namespace

void LogLine(std::string_view text, bool startNew) { logLine(text, startNew, nullptr); }

void StartReport(ErrorState& errors, std::string_view firstLine) { logLine(firstLine, true, &errors); }

void finishReport(int32_t code) {
  ReportState& r = report();
  if (!r.pending) return;
  r.pending = false;
  r.unwritten = true;
  r.unwrittenLines = r.lines;
  r.unwrittenCode = code;
  throw LogWriteError(r.failure);
}

bool takeUnwrittenReport(std::string& lines, int32_t& code) noexcept {
  ReportState& r = report();
  if (!r.unwritten) return false;
  r.unwritten = false;
  lines.swap(r.unwrittenLines);
  code = r.unwrittenCode;
  return true;
}

ExportLogScope::ExportLogScope(ErrorState& errors) noexcept : errors_(errors) {
  ReportState& r = report();
  ++r.exports;
  outerPending_ = r.pending;
  outerFailure_.swap(r.failure);
  r.pending = false;
}

ExportLogScope::~ExportLogScope() {
  ReportState& r = report();
  --r.exports;
  r.pending = outerPending_;
  r.failure.swap(outerFailure_);
}

const char* ExportLogScope::pendingFailure() {
  ReportState& r = report();
  if (!r.pending) return nullptr;
  // A report with no description (a single line): what was kept of it is
  // what the host can still be told, with the code the export left.
  r.pending = false;
  r.unwritten = true;
  r.unwrittenLines = r.lines;
  r.unwrittenCode = errors_.ErrCode;
  lost_ = r.failure;
  return lost_.c_str();
}

std::string Ansi(std::string_view utf8) { return platform::utf8ToCp1251(utf8); }

void keepLogFailure(ErrorState& errors, const char* what) noexcept {
  try {
    errors.LogFailure = what != nullptr ? what : "unknown failure";
  } catch (...) {
    // Out of memory: nothing more can be kept.
  }
}

}  // namespace ekvo
