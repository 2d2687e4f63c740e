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

namespace ekvo {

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

// Runs argv[0] (a path) with argv and envp (both null-ended). Returns the
// child's process id; for a detached one, 0 once it is on its way; -1 with
// errno when it could not be started.
inline pid_t Spawn(char* const* argv, char* const* envp, const SpawnOptions& o) {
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
