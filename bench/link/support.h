// What the benchmarks share: a private folder for the port links and
// the logs, automation strings, thread CPU time, programs started and
// waited for, and the result rows.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "EkvoLink.h"
#include "link/link.h"
#include "sim/sim.h"

extern char** environ;

namespace ekvobench {

// EKVO_PORTS_DIR and EKVO_LOG_DIR point to a fresh folder while it lives.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ekvo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl + "/";
    setenv("EKVO_PORTS_DIR", dir_.c_str(), 1);
    setenv("EKVO_LOG_DIR", dir_.c_str(), 1);
  }
  ~PrivateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

class Bstr {
 public:
  explicit Bstr(const char16_t* text = u"") : p_(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(p_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return p_; }
  BSTR* out() { return &p_; }

 private:
  BSTR p_ = nullptr;
};

inline uint8_t openSes(int32_t port, int32_t rate, const char16_t* model, const char16_t* version) {
  Bstr m(model), v(version);
  return OpenSes(port, rate, m.get(), v.get());
}

inline std::string lastErr() {
  Bstr s;
  GetLastErr(s.out());
  std::string out;
  for (const char16_t* p = s.get(); p && *p; ++p) out += static_cast<char>(*p);
  return out;
}

// Wall clock in microseconds.
inline int64_t wallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// User + system time of the calling thread in microseconds. The link has no
// threads of its own: every cycle it spends runs on its caller's thread,
// while the simulated register's thread is left out.
inline int64_t threadCpuUs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// One row of the results table: what, the figure, the goal, and whether it
// was met ("met", "not met: why", or "-" for a figure without a goal).
inline void row(const std::string& what, const std::string& figure, const std::string& goal,
                const std::string& verdict) {
  std::printf("| %s | %s | %s | %s |\n", what.c_str(), figure.c_str(), goal.c_str(), verdict.c_str());
  std::fflush(stdout);
}

// Starts a program with the benchmark's environment and env added, its
// standard output and error appended to log.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<std::string> a = args, e;
  for (char** p = environ; *p != nullptr; ++p) e.push_back(*p);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "r", stdin);
    std::freopen(log.c_str(), "a", stdout);
    std::freopen(log.c_str(), "a", stderr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits for it: its exit status, 128 + the signal when it was killed.
inline int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s (GetLastErr %s)\n", what.c_str(), lastErr().c_str());
  std::exit(1);
}

}  // namespace ekvobench
