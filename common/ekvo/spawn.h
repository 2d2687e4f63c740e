// Starting another program: one fork and exec for every part that starts
// one (the server's instances, the automation client's server, ekvo's
// process per register, the agent's process per register). What the child
// needs (arguments, environment, descriptors) is made before the fork: the
// caller may have threads, so after the fork only async-signal-safe calls
// run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ekvo {

// A command line and an environment as execve takes them (null-ended
// arrays), made before the fork. args[0] is the program's path. The
// environment is this process's less the variables drop names (a name, or
// a prefix that ends in "_": "EKVO_AUTOMATION_"), then add ("NAME=value").
class Command {
 public:
  explicit Command(std::vector<std::string> args, const std::vector<std::string>& drop = {},
                   const std::vector<std::string>& add = {})
      : args_(std::move(args)) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      bool dropped = false;
      for (const std::string& d : drop) {
        const bool prefix = !d.empty() && d.back() == '_';
        const bool named = entry.substr(0, d.size()) == d && (prefix || entry.substr(d.size(), 1) == "=");
        dropped = dropped || named;
      }
      if (!dropped) env_.emplace_back(entry);
    }
    env_.insert(env_.end(), add.begin(), add.end());
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

struct SpawnOptions {
  // Descriptors the child gets as its standard input, output and error;
  // -1 keeps this process's.
  int in = -1;
  int out = -1;
  int err = -1;
  // A descriptor the child finds as its descriptor 3, open across the exec.
  int channel = -1;
  // A session of its own: no terminal and no signal of this one's reach it.
  bool newSession = false;
  // No child of this process either (it outlives it and is never reaped
  // here): a middle process starts it and ends at once. Implies newSession.
  bool detached = false;
  // The child starts with no signal blocked, whatever this thread blocks.
  bool clearSignalMask = false;
};

// Runs the command. Returns the child's process id; for a detached one, 0
// once it is on its way; -1 with errno when it could not be started.
inline pid_t Spawn(Command& command, const SpawnOptions& o) {
  char* const* argv = command.argv();
  char* const* envp = command.envp();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    if (!o.detached) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      errno = EAGAIN;  // the middle process could not fork
      return -1;
    }
    return 0;
  }
  if (o.newSession || o.detached) ::setsid();
  if (o.detached) {
    const pid_t program = ::fork();
    if (program != 0) ::_exit(program < 0 ? 1 : 0);
  }
  if (o.clearSignalMask) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (o.in >= 0) ::dup2(o.in, STDIN_FILENO);
  if (o.out >= 0) ::dup2(o.out, STDOUT_FILENO);
  if (o.err >= 0) ::dup2(o.err, STDERR_FILENO);
  if (o.channel == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (o.channel >= 0) {
    ::dup2(o.channel, 3);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace ekvo
