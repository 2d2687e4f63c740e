#include "cli/several.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "cli/command_line.h"
#include "cli/format.h"
#include "cli/stop.h"
#include "ekvo/language_format.h"
#include "ekvo/spawn.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"

extern char** environ;

namespace ekvocli {

namespace {

// The children are this same program, so their exit statuses are read by these two values as well.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// How often the progress lines are redrawn at most.
constexpr auto kRedraw = std::chrono::milliseconds(100);

// "goods list" of the command goods list.
std::string CommandName(const CLI::App* command) {
  std::string name;
  // The root app has no parent and ends the walk, which keeps the program's own name out of the
  // result.
  for (const CLI::App* a = command; a != nullptr && a->get_parent() != nullptr; a = a->get_parent()) {
    name = a->get_name() + (name.empty() ? "" : " ") + name;
  }
  return name;
}

bool Contains(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Inner empty lines are kept and a final line feed adds none: "a\n\nb\n" gives "a", "" and "b". A
// last line without a line feed counts too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The first characters of a UTF-8 text, at most width of them.
std::string Cut(const std::string& text, size_t width) {
  // A byte of the form 10xxxxxx continues a character, so it goes with the byte before it and no
  // character is split. A two-byte letter thus counts as one.
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars < width; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::string Padded(const std::string& text, size_t width) {
  const size_t length = Utf8Length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

// One register's ekvo process.
struct Child {
  RegisterChoice choice;
  // Above 0 only from the fork until the process is reaped, so waitpid runs once for each child.
  pid_t pid = -1;
  // A descriptor of -1 is closed or was never opened; the poll loop passes it over.
  int outFd = -1;  // its standard output
  int errFd = -1;  // its standard error: a pseudo-terminal on a terminal, else a pipe
  std::string out;
  std::vector<std::string> messages;  // lines of its standard error
  std::string line;                   // the line it is writing: its progress line, or a message
  // Negative while the process runs, then its exit status, or 128 plus the signal that ended it.
  int status = -1;

  // Standard error as a terminal shows it: a progress line is redrawn
  // after "\r\033[K"; a message ends with a line feed.
  void takeErr(const char* bytes, size_t n) {
    static constexpr char kRedrawMark[] = "\r\033[K";
    for (size_t i = 0; i < n; ++i) {
      if (bytes[i] == '\n') {
        // A carriage return before the line feed belongs to the line ending, not to the message.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        messages.push_back(line);
        line.clear();
        continue;
      }
      line += bytes[i];
      // The mark wipes what came before it: "10%\r\033[K20%" leaves "20%". Testing the end of line
      // after each byte also finds a mark split between two reads.
      if (line.size() >= 4 && line.compare(line.size() - 4, 4, kRedrawMark) == 0) line.clear();
    }
  }
};

std::string SelfPath() {
  char path[4096];
  // readlink writes no terminating zero, so the length comes from its result. The link names the
  // running program whatever argv[0] or PATH say; an empty result leaves errno for the caller's
  // message.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Starts one register's process; false with errno when it cannot.
bool Start(Child& child, const std::string& exe, const std::vector<std::string>& rest, bool terminal) {
  std::vector<std::string> words = {exe};
  words.insert(words.end(), child.choice.args.begin(), child.choice.args.end());
  words.insert(words.end(), rest.begin(), rest.end());
  // A register named by -r has its port in the configuration file; an
  // EKVO_PORT of the caller would send every named register to that one
  // port.
  const bool named = child.choice.args.front() == "-r";
  // The children of one run know each other through the goods journal:
  // two ports that hold registers of one identity are told apart there.
  static const std::string run = fmt::format("EKVO_RUN={}-{}", getpid(), std::time(nullptr));
  ekvo::Command command(std::move(words), named ? std::vector<std::string>{"EKVO_PORT"} : std::vector<std::string>{},
                        {run});

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  int errRead = -1, errWrite = -1;
  if (terminal) {
    // A terminal of its own, so that it draws its progress line there.
    errRead = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (errRead < 0 || grantpt(errRead) != 0 || unlockpt(errRead) != 0) return false;
    errWrite = ::open(ptsname(errRead), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (errWrite < 0) return false;
    termios raw{};
    if (tcgetattr(errWrite, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(errWrite, TCSANOW, &raw);
    }
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) ioctl(errWrite, TIOCSWINSZ, &size);
  } else {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    errRead = err[0];
    errWrite = err[1];
  }
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ekvo::SpawnOptions spawn;
  spawn.in = devNull;
  spawn.out = out[1];
  spawn.err = errWrite;
  child.pid = ekvo::Spawn(command, spawn);
  ::close(devNull);
  ::close(out[1]);
  ::close(errWrite);
  if (child.pid < 0) {
    ::close(out[0]);
    ::close(errRead);
    return false;
  }
  child.outFd = out[0];
  child.errFd = errRead;
  return true;
}

// The registers' lines on the terminal, redrawn in place.
class Board {
 public:
  explicit Board(const std::vector<Child>& children) : children_(children) {
    for (const Child& c : children) labelWidth_ = std::max(labelWidth_, Utf8Length(c.choice.label));
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) columns_ = size.ws_col;
  }
  void draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - last_ < kRedraw) return;
    last_ = now;
    std::string text;
    if (drawn_) text += fmt::format("\033[{}A", children_.size());
    for (const Child& c : children_) {
      std::string state;
      if (c.status == 0) {
        state = ekvo::tr("done");
      } else if (c.status > 0) {
        state = ekvo::trf("failed (exit status {})", c.status);
      } else if (!c.line.empty()) {
        state = c.line;
      } else {
        state = ekvo::tr("working");
      }
      text += "\r\033[K" + Cut(Padded(c.choice.label, labelWidth_) + "  " + state, columns_ - 1) + "\n";
    }
    drawn_ = true;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  // A reference, so each draw sees the current states; the vector must outlive the board.
  const std::vector<Child>& children_;
  size_t labelWidth_ = 0;
  size_t columns_ = 80;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Reads what is there on fd into text; false at its end.
bool Drain(int fd, std::string& text) {
  char buffer[65536];
  // One read a call, made after poll has reported the descriptor, so a busy child does not keep
  // the others waiting. An interrupted read is not an end: the next round tries again.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    text.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // EIO: the last writer of a pseudo-terminal has gone.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

SeveralCommandLine SplitRegisters(const CLI::App& app, const std::vector<const CLI::App*>& several,
                                  const std::vector<std::string>& args) {
  SeveralCommandLine out;
  std::set<std::string> seen;
  const CLI::Option* portOption = app.get_option_no_throw("--port");
  const CLI::Option* registerOption = app.get_option_no_throw("--register");
  auto add = [&](bool port, const std::string& value) {
    RegisterChoice choice;
    if (port) {
      const bool number = !value.empty() && value.size() <= 2 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const int n = number ? std::stoi(value) : 0;
      if (n < 1 || n > 18) {
        if (out.error.empty()) out.error = fmt::format("--port {}: ports are numbered 1 to 18", value);
        return;
      }
      choice.label = fmt::format("port {}", n);
      choice.args = {"--port", std::to_string(n)};
    } else {
      if (value.empty()) {
        if (out.error.empty()) out.error = "-r: the name of a register is empty";
        return;
      }
      choice.label = value;
      choice.args = {"-r", value};
    }
    if (!seen.insert(choice.label).second) {
      if (out.error.empty()) out.error = fmt::format("{} is named twice", choice.label);
      return;
    }
    out.registers.push_back(std::move(choice));
  };
  const std::vector<Word> words = ReadCommandLine(app, args);
  const CLI::App* command = nullptr;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.kind == Word::Kind::Command) command = w.command;
    const bool chooses = w.kind == Word::Kind::Option && w.option != nullptr &&
                         (w.option == portOption || w.option == registerOption);
    const bool valued = chooses && (w.name != w.text || (i + 1 < words.size() && words[i + 1].kind == Word::Kind::Value));
    if (!valued) {
      out.rest.push_back(w.text);
      continue;
    }
    add(w.option == portOption, w.value);
    if (w.name == w.text) ++i;  // its value is the next word
  }
  out.command = CommandPath(words);
  if (out.registers.size() < 2 || !out.error.empty()) return out;
  const bool known = command != nullptr && std::find(several.begin(), several.end(), command) != several.end();
  if (!known && !Contains(out.rest, "--help") && !Contains(out.rest, "-h")) {
    std::string names;
    for (size_t i = 0; i < several.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == several.size() ? " and " : ", ") + CommandName(several[i]);
    }
    out.error = fmt::format("{} registers are named, and {} works with one; several registers work with {}",
                            out.registers.size(), out.command.empty() ? "no command" : "'" + out.command + "'", names);
  } else if ((out.command == "goods load" || out.command == "goods sync") && Contains(out.rest, "-")) {
    out.error = ekvo::tr("standard input (-) cannot feed several registers: give the goods file's name");
  }
  return out;
}

std::string GatherOutputs(const std::string& command, const std::vector<std::string>& rest,
                          const std::vector<RegisterOutput>& outputs) {
  std::string text;
  if (command == "goods list" && Contains(rest, "--csv")) {
    for (const RegisterOutput& o : outputs) {
      if (!o.ok) continue;
      const std::vector<std::string> lines = Lines(o.out);
      if (lines.empty()) continue;
      if (text.empty()) text = "register," + lines.front() + "\n";
      for (size_t i = 1; i < lines.size(); ++i) text += CsvField(o.label) + "," + lines[i] + "\n";
    }
    return text;
  }
  const bool listJson = command == "goods list" && Contains(rest, "--json");
  if (listJson || (command == "info" && Contains(rest, "--json"))) {
    // One object a line in what each register's process wrote.
    std::vector<std::string> objects;
    for (const RegisterOutput& o : outputs) {
      if (!o.ok) continue;
      for (std::string line : Lines(o.out)) {
        const size_t brace = line.find('{');
        if (brace == std::string::npos || line.find_first_not_of(' ') != brace) continue;
        line = line.substr(brace);
        if (!line.empty() && line.back() == ',') line.pop_back();
        objects.push_back("{\"register\": " + JsonString(o.label) + (line == "{}" ? "" : ", ") + line.substr(1));
      }
    }
    return JsonLines(objects);
  }
  size_t width = 0;
  for (const RegisterOutput& o : outputs) width = std::max(width, Utf8Length(o.label));
  for (const RegisterOutput& o : outputs) {
    for (const std::string& line : Lines(o.out)) text += Padded(o.label, width) + "  " + line + "\n";
  }
  return text;
}

std::optional<int> RunOnSeveralRegisters(const CLI::App& app, const std::vector<const CLI::App*>& several, int argc,
                                         char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const SeveralCommandLine line = SplitRegisters(app, several, args);
  if (line.registers.size() < 2) return std::nullopt;
  if (!line.error.empty()) {
    std::fprintf(stderr, "ekvo: %s\n", line.error.c_str());
    return kUsage;
  }
  const std::string exe = SelfPath();
  if (exe.empty()) {
    std::fprintf(stderr, "ekvo: cannot find its own program to start one for each register: %s\n",
                 std::strerror(errno));
    return kFailed;
  }
  // A process ends when its work is done; one whose reader went away must
  // not take this one with it.
  signal(SIGPIPE, SIG_IGN);
  if (Contains(line.rest, "--help") || Contains(line.rest, "-h")) {
    // The help is the same for every register.
    std::vector<std::string> words = {exe};
    words.insert(words.end(), line.rest.begin(), line.rest.end());
    std::vector<char*> child;
    for (std::string& w : words) child.push_back(w.data());
    child.push_back(nullptr);
    execve(exe.c_str(), child.data(), environ);
    std::fprintf(stderr, "ekvo: %s: %s\n", exe.c_str(), std::strerror(errno));
    return kFailed;
  }

  // Ctrl-C reaches every register's process, each of which stops cleanly;
  // this one gathers what they say.
  CatchStopSignals();
  const bool terminal = isatty(STDERR_FILENO) == 1;
  std::vector<Child> children(line.registers.size());
  for (size_t i = 0; i < children.size(); ++i) {
    children[i].choice = line.registers[i];
    if (!Start(children[i], exe, line.rest, terminal)) {
      children[i].messages.push_back(ekvo::trf("ekvo: cannot start its process: {}", std::strerror(errno)));
      children[i].status = kFailed;
    }
  }
  Board board(children);
  if (terminal) board.draw(true);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, bool>> owners;  // the child and whether the fd is its standard output
    for (Child& c : children) {
      if (c.outFd >= 0) {
        fds.push_back({c.outFd, POLLIN, 0});
        owners.emplace_back(&c, true);
      }
      if (c.errFd >= 0) {
        fds.push_back({c.errFd, POLLIN, 0});
        owners.emplace_back(&c, false);
      }
    }
    if (fds.empty()) break;
    // Wakes for output, and on a terminal also to redraw.
    const int ready = ::poll(fds.data(), fds.size(), terminal ? static_cast<int>(kRedraw.count()) : -1);
    if (ready < 0 && errno != EINTR) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Child& c = *owners[k].first;
      if (owners[k].second) {
        if (!Drain(c.outFd, c.out)) {
          ::close(c.outFd);
          c.outFd = -1;
        }
      } else {
        std::string bytes;
        const bool more = Drain(c.errFd, bytes);
        c.takeErr(bytes.data(), bytes.size());
        if (!more) {
          ::close(c.errFd);
          c.errFd = -1;
        }
      }
      if (c.outFd < 0 && c.errFd < 0 && c.pid > 0) {
        int status = 0;
        waitpid(c.pid, &status, 0);
        c.pid = -1;
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (!c.line.empty()) c.messages.push_back(c.line);
        c.line.clear();
      }
    }
    if (terminal) board.draw(false);
  }
  if (terminal) board.draw(true);

  // What each register's process said, marked with its name; then the
  // output of all.
  size_t width = 0;
  for (const Child& c : children) width = std::max(width, Utf8Length(c.choice.label));
  for (const Child& c : children) {
    for (const std::string& m : c.messages) {
      if (!m.empty()) std::fprintf(stderr, "%s  %s\n", Padded(c.choice.label, width).c_str(), m.c_str());
    }
  }
  std::vector<RegisterOutput> outputs;
  for (const Child& c : children) outputs.push_back({c.choice.label, c.out, c.status == 0});
  const std::string out = GatherOutputs(line.command, line.rest, outputs);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  std::vector<std::string> failed;
  bool onlyUsage = true;
  for (const Child& c : children) {
    if (c.status == 0) continue;
    failed.push_back(c.choice.label);
    onlyUsage = onlyUsage && c.status == kUsage;
  }
  if (StopSignal() != 0) return StopStatus();
  if (failed.empty()) return 0;
  std::string names;
  for (const std::string& f : failed) names += (names.empty() ? "" : ", ") + f;
  std::fprintf(stderr, "%s\n",
               ekvo::trfn("ekvo: {} failed on {} of {} register: {}", "ekvo: {} failed on {} of {} registers: {}",
                          static_cast<int64_t>(children.size()), line.command, failed.size(), children.size(), names)
                   .c_str());
  return onlyUsage ? kUsage : kFailed;
}

}  // namespace ekvocli
