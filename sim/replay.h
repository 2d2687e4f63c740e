// A register that plays back the register's side of a wire trace (the file
// the link writes with EKVO_TRACE): it answers with the recorded bytes
// after the recorded delays, checks that the link sends what it sent then,
// and reports the first place where it does not.
//
//   0.013903 open port 1 9600 baud channel B ...   wait for the link's open
//   1.038249 < 0D  "\r"                            send 1.024 s after it
//   1.038253 > 0D  "\r"                            expect these bytes
//
// A "<" turn goes out as long after the event before it (the open, the
// first byte of the link's turn, the turn sent before) as it came in the
// trace. Opens and closes of the port are seen on the pseudo-terminal
// itself, and must come where the trace has them: a port the trace closes
// that the link keeps open, or opens again after the trace's last close,
// is a divergence. The replay ends when the trace is played, the port
// closed and the process that held it last has ended (so that a link that
// goes on after the trace's end, with a reopen, is caught). Markers of a password are played as a password of 1 ("**" bytes
// 01 00 00, "??" the checksum that goes with it) and expected as any bytes
// ("{password}": one or more digits). What the link wrote right before it
// opened the port again may be discarded by that open, as on a real line: a
// turn of the link that never arrives before such an open is let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tracefile/trace_file.h"

namespace ekvosim {

class ReplayRegister : public Register {
 public:
  // One byte of a recorded turn.
  struct Token {
    enum Kind { Byte, Any, Check, Password } kind = Byte;
    uint8_t value = 0;
  };
  struct Item {
    enum Kind { Open, Close, Expect, Send } kind = Open;
    int line = 0;        // in the trace file, from 1
    int64_t us = 0;      // time stamp of the trace
    bool binary = false;  // a binary register's channel (A or C): DLE doubling
    std::vector<Token> tokens;
    std::string text;  // the bytes as the trace wrote them
  };

  // The items of a read trace; false with a message naming the line when
  // it is not one (its first malformed line) or has no turn to play.
  static bool parse(const ekvotrace::TraceFile& trace, std::vector<Item>& items, std::string& error);

  explicit ReplayRegister(std::vector<Item> items);
  ~ReplayRegister() override;

  // Watches the port's pseudo-terminal for the link's opens and closes.
  // Call before the link starts. False when it cannot be watched.
  bool watch(const std::string& slavePath);
  // Called once, on the serving thread, when the replay has ended: the
  // whole trace played and the port closed, or a divergence reported.
  void onEnd(std::function<void()> ended);

  void received(uint8_t byte, Line& line) override;
  void idle(uint64_t quietMs, Line& line) override;

  // 0: every turn of the trace played and matched; 1: a divergence (its
  // report is written), or the replay stopped before the end of the trace
  // (writes where it stood).
  int outcome(FILE* report);

 private:
  struct PortEvent {
    bool open;
    int64_t us;
  };
  void pollPort(Line& line);
  void noteHolder();
  bool holderGone() const;
  void advance(Line& line);
  bool match(uint8_t byte);
  bool matchesFirst(uint8_t byte) const;
  bool skipFlushed();
  void diverge(const std::string& why);
  void finish();

  std::mutex mutex_;
  std::vector<Item> items_;
  size_t next_ = 0;
  int64_t anchorUs_ = 0;   // the simulator's time of the event the next send counts from
  int64_t anchorTraceUs_ = 0;
  bool anchored_ = false;
  // Matching the link's turn of the current Expect item.
  size_t token_ = 0;
  int digits_ = 0;
  bool dlePair_ = false;
  std::vector<uint8_t> got_;
  std::deque<PortEvent> portEvents_;  // opens and closes of the port not yet played
  int openNow_ = 0;  // the link's handles on the port
  int inotify_ = -1;
  // The port's device and inode, and the process that held it last (0:
  // none seen); looked up once per open.
  dev_t portDev_ = 0;
  ino_t portIno_ = 0;
  pid_t holder_ = 0;
  bool holderLooked_ = true;
  bool diverged_ = false;
  bool ended_ = false;
  std::string divergence_;
  std::function<void()> onEnd_;
};

}  // namespace ekvosim
