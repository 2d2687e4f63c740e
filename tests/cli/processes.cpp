#include "tests/cli/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/sim_process.h"

namespace ekvotest {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ListenUrl(const SimProcess& sim) {
  if (sim.lines().size() < 2) return {};
  const std::string& env = sim.lines()[1];
  const std::string name = "EKVO_PORT_URL_1=";
  const size_t at = env.find(name);
  if (at == std::string::npos) return {};
  const size_t end = env.find_first_of(" \n", at);
  return env.substr(at + name.size(), end - at - name.size());
}

Background::Background(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& dir, const std::string& input, bool terminal) {
  static int serial = 0;
  const std::string base = dir + "bg" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  const std::string inPath = base + ".in";
  {
    std::ofstream in(inPath, std::ios::binary);
    in << input;
  }
  // Everything exec needs is built before fork: the child only opens,
  // duplicates and executes.
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<std::string> argStrings = args;
  std::vector<char*> envp, argv;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string slaveName;
  if (terminal) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slaveName = ptsname(master_);
  }
  pid_ = fork();
  if (pid_ == 0) {
    const int in = terminal ? open(slaveName.c_str(), O_RDWR | O_NOCTTY) : open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = terminal ? open(slaveName.c_str(), O_RDWR | O_NOCTTY)
                             : open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (terminal) {
    // What a person types at the terminal, waiting there for the program.
    if (!input.empty() && write(master_, input.data(), input.size()) < 0) return;
    // Reads the terminal while the program writes, so it never blocks.
    screenLock_ = new std::mutex;
    reader_ = new std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(*static_cast<std::mutex*>(screenLock_));
        screen_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
}

Background::~Background() {
  finish(SIGKILL);
  delete static_cast<std::mutex*>(screenLock_);
}

bool Background::waitFor(const std::string& text, bool onTerminal, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Whether it had ended before what it wrote is read.
    const bool ended = !running();
    std::string seen;
    if (onTerminal && screenLock_ != nullptr) {
      std::lock_guard lock(*static_cast<std::mutex*>(screenLock_));
      seen = screen_;
    } else if (!onTerminal) {
      seen = ReadAll(outPath_);
    }
    if (Has(seen, text)) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Background::running() {
  if (pid_ <= 0 || reaped_) return false;
  // waitpid gives 0 while the child still runs. Once it gives pid_, status_ is kept for finish, as
  // a reaped child cannot be waited for again.
  reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
  return !reaped_;
}

Outcome Background::finish(int signal) {
  if (finished_ || pid_ <= 0) return outcome_;
  finished_ = true;
  if (!reaped_) {
    if (signal != 0) kill(pid_, signal);
    waitpid(pid_, &status_, 0);
  }
  const int status = status_;
  if (reader_ != nullptr) {
    // The last writer of the terminal has gone: read returns what is left,
    // then fails.
    auto* reader = static_cast<std::thread*>(reader_);
    reader->join();
    delete reader;
    reader_ = nullptr;
    close(master_);
    // Copied only after the join: until then the reader may still append to screen_.
    outcome_.err = screen_;
  } else {
    outcome_.err = ReadAll(errPath_);
  }
  outcome_.out = ReadAll(outPath_);
  // Exit code 2 stays 2; a child killed by SIGKILL (9) gives 128 + 9 = 137.
  outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome_;
}

Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
                   const std::string& input, bool terminal) {
  Background program(args, env, dir, input, terminal);
  return program.finish();
}

}  // namespace ekvotest
