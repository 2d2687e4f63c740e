// A real converter from Ethernet to serial for the tests and the
// benchmarks: ser2net (4.x) in front of serial devices (the simulator's
// pseudo-terminals), listening on 127.0.0.1 only, with a configuration
// generated into a folder of the caller's. It runs in the foreground as a
// child of this process and is stopped by its process id.
//
// Readiness is an event, not a wait: ser2net starts its listeners in the
// order of its configuration, and the last one is a Unix socket in the
// folder, whose creation inotify reports. The TCP ports are the system's
// free ones (port 0), read back from the process's own listening sockets.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ekvotest {

class Ser2net {
 public:
  enum class Mode { RawTcp, Rfc2217 };
  struct Line {
    std::string device;  // the serial device (a link to it will do)
    Mode mode = Mode::RawTcp;
    int rate = 9600;  // the line's rate (RFC 2217: until the client sets another)
    // ser2net's default holds what comes from the line for two characters'
    // time after each byte, to fill its packets; a register's exchanges
    // are short turns, and every turn would wait. Off unless asked for.
    bool charDelay = false;
  };

  // The ser2net program: on PATH, else in /usr/sbin or /sbin; empty when
  // none is installed (scripts/setup.sh installs it).
  static std::string program();

  // Writes <dir>/ser2net.yaml, starts ser2net with it (its output in
  // <dir>/ser2net.log) and returns once every line's port accepts.
  // Throws std::runtime_error with ser2net's own words when it cannot.
  Ser2net(const std::string& dir, const std::vector<Line>& lines);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // The URL of line i: tcp://127.0.0.1:P or rfc2217://127.0.0.1:P.
  const std::string& url(size_t i) const { return urls_.at(i); }
  pid_t pid() const { return pid_; }
  // Stops it (SIGTERM) and waits for its end; removes what it made.
  void stop();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::vector<std::string> urls_;
};

}  // namespace ekvotest
