// What every command of `ekvo` shares: the session options of the command
// line, the exit statuses, the one-line failure message, the progress line
// and reading a whole input file.
//
// A command group lives in a file of its own under cli/commands/ and adds
// its subcommands to the app through one function (commands.h), which
// cli/main.cpp calls. The chosen command's work runs after the whole
// command line is parsed, through Tool::on.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goods/link.h"

namespace ekvocli {

// The goods room's names (files, journal, sync) are the tool's words too.
using namespace ekvo::goods;

inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// What registers a command works with: none (its session options are not
// checked), one, or several at once (each in a process of its own, see
// cli/several.h).
enum class Registers { None, One, Several };

struct Tool {
  SessionOptions session;
  // The named register's capacity = in the configuration file: what a walk
  // of its goods base takes where --capacity (or EKVO_CAPACITY) gives none.
  std::optional<int64_t> capacity;
  // The chosen command's work, set when the command line names it, and
  // whether it works with a register (whose options are then checked
  // before it runs).
  std::function<int()> run;
  bool withRegister = true;
  // The commands that work on several registers, in the order declared.
  std::vector<const CLI::App*> several;

  // Makes fn the work of cmd when the command line chooses cmd.
  void on(CLI::App* cmd, std::function<int()> fn, Registers registers = Registers::One);
};

// An option's check: a whole number, min or more ("--count 0" says
// "--count: 0 is not a whole number of 1 or more").
CLI::Validator WholeNumberFrom(int64_t min);

// The folder of the link's error logs: $EKVO_LOG_DIR (or the configuration
// file's [log] dir), else ${XDG_STATE_HOME:-~/.local/state}/ekvo, made when
// missing; never next to the program. Sets EKVO_LOG_DIR for the link.
void ChooseLogDirectory();

// "ekvo: what: message" on standard error.
void Fail(const std::string& what, const std::string& message);

// A whole file, or standard input for "-"; false with the reason.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& why);

// A goods file that does not fit the register, on standard error:
// "ekvo: what: FILE refused, nothing was sent to the register (N problems):"
// and the problems one a line.
void PrintRefusal(const std::string& what, const std::string& file, const std::vector<std::string>& errors);

// Writes all of text to fd; false (errno set) when it cannot.
bool WriteAll(int fd, const std::string& text);

// FILE written whole or not at all: the text goes to a temporary file in
// the same folder, which takes FILE's name once it is complete and flushed.
// Where FILE is there and no regular file (a symbolic link, a terminal, a
// pipe, /dev/null), the text goes straight into it: a rename would put a
// file in its place. False with the reason.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string& why);

// The goods file's columns, for the help of the goods commands.
extern const char* const kGoodsFileHelp;

// The progress line on standard error, drawn only when that is a terminal,
// at most ten times a second.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted);
  ~ProgressLine() { finish(); }
  bool enabled() const { return enabled_; }
  void operator()(int64_t done, std::optional<int64_t> total);
  void finish();

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace ekvocli
