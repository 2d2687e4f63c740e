/*
 * Runs a program to its end and gathers what it prints and how it ended. ExecArgs prepares
 * arguments and environment in the form execve wants; RunCaptured then forks, reads two pipes
 * until they close and only then waits for the child. A failure to make a pipe or to fork is told
 * in o.err, where the program's own error output goes otherwise.
 */
#include "shop/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace ekvo::agent {

ExecArgs::ExecArgs(std::vector<std::string> args, const std::vector<std::string>& drop) : args_(std::move(args)) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    // The "=" makes the whole name match: dropping HOME removes "HOME=/x" but not "HOMEDIR=/x".
    for (const std::string& d : drop) dropped = dropped || entry.rfind(d + "=", 0) == 0;
    if (!dropped) env_.push_back(entry);
  }
  // These pointers go into args_ and env_, so they are taken only when those lists no longer grow.
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

ProgramOutcome RunCaptured(const std::vector<std::string>& args, const std::vector<std::string>& drop) {
  ProgramOutcome o;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    o.err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return o;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    o.err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return o;
  }
  // Made before the fork: only async-signal-safe calls after it.
  ExecArgs exec(args, drop);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execve(exec.path(), exec.argv(), exec.envp());
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of the output.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    o.err = std::string("cannot start ") + args[0] + ": " + std::strerror(errno);
    return o;
  }
  // Both pipes are read as they fill: a child blocked on a full one would never close the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&o.out, &o.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3, a child killed by signal 9 gives 137, and 127 may mean that execve
  // failed.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

}  // namespace ekvo::agent
