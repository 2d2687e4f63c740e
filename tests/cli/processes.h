// Running ekvo and ekvo-sim as real processes from a test: to their end with
// their output captured, or in the background to be stopped by process id.
// (An ekvo-sim process that serves until stopped: tests/support/sim_process.h.)
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ekvotest {

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// A program started in the background with its standard output and error
// going to files of dir.
class Background {
 public:
  // env: extra "NAME=value" entries (an entry "NAME=" removes NAME). With
  // terminal, standard input and error are a pseudo-terminal that this
  // object reads, and input is typed on it.
  Background(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
             const std::string& input = "", bool terminal = false);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  // Whether it has not ended yet (an ended one is reaped).
  bool running();
  // Sends the signal (0: none) and waits for the end; the outcome.
  Outcome finish(int signal = 0);
  // Waits until its standard output (or, started on a terminal, the
  // terminal) holds text, at most seconds; false when it did not come or
  // the program ended without it.
  bool waitFor(const std::string& text, bool onTerminal, int seconds);

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  int master_ = -1;
  std::string screen_;
  void* screenLock_ = nullptr;  // std::mutex over screen_
  void* reader_ = nullptr;  // std::thread, kept out of the header
  bool finished_ = false;
  bool reaped_ = false;
  int status_ = 0;
  Outcome outcome_;
};

// Runs a program to its end.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
                   const std::string& input = "", bool terminal = false);

bool Has(const std::string& text, const std::string& part);

class SimProcess;
// The URL of an ekvo-sim --listen, from its environment line; empty when
// it has none.
std::string ListenUrl(const SimProcess& sim);

}  // namespace ekvotest
