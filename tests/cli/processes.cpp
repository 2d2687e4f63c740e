#include "tests/cli/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ekvotest {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment of this process with env applied (a later entry for a
// name wins; "NAME=" removes NAME).
std::vector<std::string> Environment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    for (const std::string& x : env) overridden |= nameOf(x) == nameOf(entry);
    if (!overridden) out.push_back(entry);
  }
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size(); ++j) later |= nameOf(env[j]) == nameOf(env[i]);
    if (!later && env[i].back() != '=') out.push_back(env[i]);
  }
  return out;
}

}  // namespace

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
  std::vector<std::string> envStrings = Environment(env);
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
    const int in = open(inPath.c_str(), O_RDONLY);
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
    // Reads the terminal while the program writes, so it never blocks.
    reader_ = new std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        screen_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
}

Background::~Background() { finish(SIGKILL); }

bool Background::running() {
  if (pid_ <= 0 || reaped_) return false;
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
    outcome_.err = screen_;
  } else {
    outcome_.err = ReadAll(errPath_);
  }
  outcome_.out = ReadAll(outPath_);
  outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome_;
}

Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
                   const std::string& input, bool terminal) {
  Background program(args, env, dir, input, terminal);
  return program.finish();
}

SimProcess::SimProcess(std::vector<std::string> args, const std::vector<std::string>& env) {
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> envp, argv;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_ = fdopen(out[0], "r");
  errFd_ = err[0];
  // Readiness is the ready line and the one after it; an early end is a
  // refusal whose reason is on standard error.
  char line[1024];
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, out_) != nullptr; ++i) lines_.push_back(line);
}

int SimProcess::stop(int signal) {
  if (pid_ <= 0) return status_;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (out_ != nullptr) std::fclose(out_);
  out_ = nullptr;
  char buffer[4096];
  for (ssize_t n; (n = read(errFd_, buffer, sizeof buffer)) > 0;) err_.append(buffer, static_cast<size_t>(n));
  close(errFd_);
  return status_;
}

}  // namespace ekvotest
