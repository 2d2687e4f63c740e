// The simulated cash register: a pseudo-terminal whose slave side is linked
// as <ports dir>/com<n>, served by a thread that plays a register. It
// shares no code with the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace ekvosim {

using Bytes = std::vector<uint8_t>;

// The register's end of the line, as the serving thread hands it to a
// register.
class Line {
 public:
  virtual ~Line() = default;
  // Sends bytes to the link now.
  virtual void send(std::span<const uint8_t> bytes) = 0;
  void send(const Bytes& bytes) { send(std::span<const uint8_t>(bytes)); }
  void send(uint8_t byte) { send(std::span<const uint8_t>(&byte, 1)); }
  // Keeps the line quiet for ms milliseconds (what the link sends meanwhile
  // waits in the line's buffer).
  virtual void pause(int ms) = 0;
  // Milliseconds on a monotonic clock.
  virtual uint64_t nowMs() const = 0;
};

// What plays the register. Called on the serving thread, under the
// simulator's lock.
class Register {
 public:
  virtual ~Register() = default;
  // Every byte the link sent, in order.
  virtual void received(uint8_t byte, Line& line) = 0;
  // Called about every 10 ms while nothing arrives; quietMs is the time
  // since the link last sent a byte (or since the start).
  virtual void idle(uint64_t quietMs, Line& line) {
    (void)quietMs;
    (void)line;
  }
};

// One byte on the wire with its time (milliseconds since the simulator
// started) and its direction.
struct WireByte {
  uint64_t ms;
  bool fromLink;
  uint8_t byte;
};

class Simulator {
 public:
  // Makes the pseudo-terminal, keeps its own handle on the slave (so the
  // line never hangs up while the link closes and reopens it), links the
  // slave as <portsDir>/com<port> and starts serving. When the constructor
  // returns the port is ready. Throws std::runtime_error on failure.
  Simulator(const std::string& portsDir, int port, std::shared_ptr<Register> reg);
  ~Simulator();  // stops serving and removes the link
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The link's name of the port and the pseudo-terminal behind it.
  const std::string& portPath() const { return portPath_; }
  const std::string& slavePath() const { return slavePath_; }

  // The settings the port's line has now (as the link last set them), read
  // through the simulator's own handle. False when they cannot be read.
  bool lineSettings(termios& settings) const;

  // Holds the serving thread off the register while a test changes it.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  // Every byte both ways so far.
  std::vector<WireByte> transcript() const;
  // Only the bytes the link sent / the register sent.
  Bytes fromLink() const;
  Bytes toLink() const;
  void clearTranscript();

  // ---- the line itself
  // The line goes dead after `after` more bytes towards the link, as when
  // the cable is pulled in the middle of an answer: from then on nothing
  // the register sends reaches the link and nothing the link sends reaches
  // the register (those bytes are still recorded as sent by the link).
  void cutLine(size_t after = 0);
  // The line works again.
  void restoreLine();
  // The bytes towards the link that were lost on a dead line.
  size_t lostBytes() const { return lost_.load(); }

  // Pacing (off by default): every byte takes its wire time at rate baud,
  // 10 bits per byte, both ways (a byte from the link reaches the register
  // only once its wire time has passed), and the register's first byte
  // after hearing from the link goes out thinkMs later. rate 0 switches
  // pacing off. Set it before the link starts talking.
  void setPacing(int rate, int thinkMs);
  // Pacing at the rate the link set on the line, read again whenever the
  // link sends: what a register at the session's rate does.
  void setPacingFromLine(int thinkMs);
  // Wire time of one byte at the pacing rate, in microseconds (0: off).
  int64_t byteMicros() const { return byteUs_.load(); }

  // The register's own rate (0, the default: whatever the line is set
  // to). Like a real register it hears only noise from a link that set
  // the line to another rate, and its answers reach such a link as noise.
  void setRegisterRate(int rate) { registerRate_.store(rate); }

  void stop();

 private:
  class ServingLine;
  void serve();
  void releaseAbandonedPort();
  void record(bool fromLink, const uint8_t* bytes, size_t count);
  void appendLocked(bool fromLink, const uint8_t* bytes, size_t count);  // transcriptMutex_ held

  std::string portPath_;
  std::string slavePath_;
  std::shared_ptr<Register> register_;
  int master_ = -1;
  int slave_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint64_t startMs_ = 0;
  mutable std::mutex mutex_;
  mutable std::mutex transcriptMutex_;
  std::vector<WireByte> transcript_;
  std::thread thread_;
  bool stopped_ = false;
  // Set when stop() begins: a register that is switched off sends nothing
  // more, not even what it was in the middle of.
  std::atomic<bool> stopping_{false};
  // Bytes towards the link the line still carries before it goes dead; -1:
  // the line works.
  std::atomic<int64_t> cutBudget_{-1};
  std::atomic<size_t> lost_{0};
  std::atomic<int64_t> byteUs_{0};
  std::atomic<int> thinkMs_{0};
  std::atomic<bool> paceFromLine_{false};
  std::atomic<int> registerRate_{0};
  // The line's rate is not the register's (serving thread sets it).
  std::atomic<bool> rateMismatch_{false};
  // The link has sent bytes that the register has not answered yet (the
  // think time is owed); serving thread only.
  bool thinkOwed_ = false;
  // When the wire is next free towards the link / towards the register
  // (microseconds on the monotonic clock); serving thread only.
  int64_t wireFreeToLinkUs_ = 0;
  int64_t wireFreeToRegisterUs_ = 0;
  // The slave's device and inode, as the kernel's lock table names them,
  // and the last look for an abandoned exclusive mode; serving thread only.
  dev_t slaveDev_ = 0;
  ino_t slaveIno_ = 0;
  uint64_t lastHolderCheckMs_ = 0;
  int abandonedSeen_ = 0;
};

// The processes that hold a flock on the file dev:ino, from the kernel's
// lock table (/proc/locks), whose process ids are those of this process's
// namespace. False when the table cannot be read.
bool FlockHolders(dev_t dev, ino_t ino, std::vector<pid_t>& holders);

// A register that answers by script: each step waits for an exact run of
// bytes from the link and then sends its reply after an optional pause.
// Bytes that match no step are only recorded. For tests of the line
// itself.
class ScriptedRegister : public Register {
 public:
  struct Step {
    Bytes expect;      // empty: reply at once when the step comes up
    Bytes reply;
    int pauseMs = 0;   // before the reply
  };
  void add(Step step);
  // Sends bytes as soon as the serving thread sees them (from the next idle).
  void push(Bytes bytes);
  void received(uint8_t byte, Line& line) override;
  void idle(uint64_t quietMs, Line& line) override;
  bool done() const;

 private:
  void run(Line& line);
  // The test thread adds steps and pushes bytes while the serving thread
  // plays them.
  mutable std::mutex scriptMutex_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  Bytes pending_;
  Bytes toSend_;
};

}  // namespace ekvosim
