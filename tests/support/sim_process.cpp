/*
 * Starts the simulator as a child process with its standard output and error on pipes, and waits
 * in the constructor for its first two lines. stop() signals and reaps the child, then drains
 * standard error, so the exit status and error text are there only after it. environmentWith()
 * prepares the child's environment before the fork.
 */
#include "tests/support/sim_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ekvotest {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    for (const std::string& x : env) overridden |= nameOf(x) == nameOf(entry);
    if (!overridden) out.push_back(entry);
  }
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size(); ++j) later |= nameOf(env[j]) == nameOf(env[i]);
    // The inherited entry is already gone, so skipping one here removes its name: {A=1, A=2, B=}
    // adds A=2 and no B.
    if (!later && env[i].back() != '=') out.push_back(env[i]);
  }
  return out;
}

SimProcess::SimProcess(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), EKVO_SIM_EXE);
  // Everything exec needs is built before fork: the child only duplicates
  // and executes.
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> envp, argv;
  // These pointers reach into envStrings and args, so neither may change before execve.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0) return;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 is the status of
    // a failed exec.
    _exit(127);
  }
  // If the parent kept a write end, its reads would not reach end of file when the child ends.
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    close(out[0]);
    close(err[0]);
    return;
  }
  out_ = fdopen(out[0], "r");
  errFd_ = err[0];
  if (out_ == nullptr) {
    close(out[0]);
    return;
  }
  // Readiness is the ready line and the one after it; an early end is a
  // refusal whose reason is on standard error.
  char line[1024];
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, out_) != nullptr; ++i) lines_.push_back(line);
}

int SimProcess::stop(int signal) {
  // A second call, such as the destructor's after an explicit stop, returns the stored status, or
  // -1 when no child was started.
  if (pid_ <= 0) return status_;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  // The system may reuse a reaped id, so it must not be signalled again.
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (out_ != nullptr) std::fclose(out_);
  out_ = nullptr;
  if (errFd_ >= 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(errFd_, buffer, sizeof buffer)) > 0;) err_.append(buffer, static_cast<size_t>(n));
    close(errFd_);
    errFd_ = -1;
  }
  return status_;
}

}  // namespace ekvotest
