/*
 * Gives the commands their shared groundwork. While the command line is parsed, the chosen
 * command's callback stores its work in the Tool, to be run later. The file helpers report failure
 * by returning false with a reason text or errno, and leave printing to their caller, while
 * refusals go through the common one-line failure format. Output for a regular or new file is
 * built under a temporary name and renamed into place. Progress drawing keeps its own clock and
 * erases its line when finished.
 */
#include "cli/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/format.h"
#include "ekvo/language_format.h"
#include "ekvo/state.h"
#include "goodsfile/text.h"

namespace ekvocli {

// The callback keeps a pointer to this Tool, so the Tool must stay at the same address until
// parsing is over.
void Tool::on(CLI::App* cmd, std::function<int()> fn, Registers registers) {
  if (registers == Registers::Several) several.push_back(cmd);
  const bool needsRegister = registers != Registers::None;
  // The deepest command chosen runs: its callback comes before its
  // group's ("ports link" before "ports").
  cmd->callback([this, fn = std::move(fn), needsRegister] {
    // The first callback to arrive wins; without this check the group's callback would replace its
    // subcommand's work. The register flag is set in the same step, so the two describe the same
    // command.
    if (run) return;
    run = fn;
    withRegister = needsRegister;
  });
}

CLI::Validator WholeNumberFrom(int64_t min) {
  return CLI::Validator(
      [min](std::string& text) -> std::string {
        // Eighteen digits always fit in int64_t, so std::stoll cannot throw out_of_range below.
        // Signs and spaces fail the digit test, and leading zeros count towards the 18.
        const bool digits = !text.empty() && text.size() <= 18 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        if (digits && std::stoll(text) >= min) return {};
        return ekvo::trf("{} is not a whole number of {} or more", Clipped(text), min);
      },
      fmt::format("INT>={}", min));
}

void Fail(const std::string& what, const std::string& message) {
  // The texts are passed as arguments, not as the format, so a percent sign in a file name prints
  // as it is.
  std::fprintf(stderr, "ekvo: %s: %s\n", what.c_str(), message.c_str());
}

void ChooseLogDirectory() {
  std::string logs;
  if (const char* dir = std::getenv("EKVO_LOG_DIR"); dir != nullptr && *dir != '\0') {
    logs = dir;
  } else {
    // The link logs next to the program unless told otherwise; ekvo's logs
    // belong to the user who runs it, in the user's state folder.
    logs = ekvo::StateFolder();
    if (logs.empty()) return;
    ::setenv("EKVO_LOG_DIR", logs.c_str(), 1);
  }
  // A named folder that does not exist yet is made, parents too, for the
  // user alone (as the goods journal's); one that cannot be made is told by
  // the link when a report cannot be written.
  for (size_t i = 1; i <= logs.size(); ++i) {
    // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4; starting at 1 skips the empty name
    // before a leading slash. Results are ignored because folders that already exist make mkdir
    // fail too.
    if (i == logs.size() || logs[i] == '/') ::mkdir(logs.substr(0, i).c_str(), 0700);
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // One write may take only part of the text: if 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write that returns 0 sets no errno, yet callers turn errno into the reason they show.
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFileWhole(const std::string& path, const std::string& text, std::string& why) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not its target, so a link takes this branch and
  // survives. A missing path fails lstat and goes on to the temporary file.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool ok = fd >= 0 && WriteAll(fd, text);
    // Kept before close, which may overwrite errno.
    const int saved = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      why = ekvo::trf("cannot write {}: {}", path, std::strerror(errno));
      return false;
    }
    if (!ok) why = ekvo::trf("cannot write {}: {}", path, std::strerror(saved));
    return ok;
  }
  // Being in the same folder keeps both names on one file system, which rename needs.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    why = ekvo::trf("cannot write {}: {}", path, std::strerror(errno));
    return false;
  }
  // mkstemp makes the file for its owner alone; an output file gets the
  // usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  // Flushed before the rename, so the final name is not given to data that has yet to reach the
  // disk.
  const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When ok is true the rename failed and errno is its own; otherwise the rename was never tried
    // and the saved value tells why.
    why = ekvo::trf("cannot write {}: {}", path, std::strerror(ok ? errno : saved));
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void PrintRefusal(const std::string& what, const std::string& file, const std::vector<std::string>& errors) {
  Fail(what, ekvo::trf("{} refused, nothing was sent to the register ({}):", file,
                       Counted(static_cast<int64_t>(errors.size()), "problem", "problems")));
  for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", e.c_str());
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& why) {
  if (path == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    text = in.str();
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = ekvo::trf("cannot read {}: {}", path, std::strerror(errno));
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

const char* const kGoodsFileHelp = N_(
    "The goods file is CSV in UTF-8 with a header row naming its columns, in any order:\n"
    "  article      article number (models 700.01 and the keyboard models; 800.02 has none)\n"
    "  code         goods (bar) code, digits; model 800.02 finds articles by it\n"
    "  name         UTF-8; at most 22 characters on 700.01, 20 on 800.02, 24 on the\n"
    "               keyboard models (which keep capital letters only and refuse\n"
    "               characters their keys lack, such as ё and «»: see --transliterate)\n"
    "  price        money, at most 2 decimals (12.50)\n"
    "  quantity     in stock, at most 3 decimals (default 0)\n"
    "  department   700.01: 0-255, keyboard models: 1-16 (default 1); not on 800.02\n"
    "  tax_group    1-6 (default 1); the keyboard models take it from the department\n"
    "  single_sale  0 or 1 (default 0); not on 800.02\n"
    "  sold_qty, sold_sum, paid_qty, paid_sum, discount_sale, markup_sale,\n"
    "  discount_payout, markup_payout\n"
    "               what the register sold and paid out: written by goods list,\n"
    "               read by ekvo-sim, left alone by goods load\n"
    "Fields with a comma or a quote are quoted (\"Хлеб, белый\"), \"\" stands for a quote.\n");

ProgressLine::ProgressLine(bool wanted) : enabled_(wanted && isatty(STDERR_FILENO) == 1) {}

void ProgressLine::operator()(int64_t done, std::optional<int64_t> total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool last = total && done >= *total;
  // The first and the last state are drawn regardless of the interval. With calls at 0, 40 and 120
  // ms, the one at 40 is skipped. Without a total no call counts as last.
  if (drawn_ && !last && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  drawn_ = true;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\r\033[K%s", ProgressText(done, total, elapsed).c_str());
  std::fflush(stderr);
}

void ProgressLine::finish() {
  if (enabled_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  // Makes a repeated finish harmless, as when the destructor follows an explicit call.
  drawn_ = false;
}

}  // namespace ekvocli
