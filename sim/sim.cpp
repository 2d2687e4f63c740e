// The simulated register's line: the master side of a pseudo-terminal,
// served by one thread that hands every byte from the link to the register
// and records the traffic both ways.
#include "sim/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <stdexcept>

namespace ekvosim {

namespace {

// What a byte sent at one rate becomes when it is received at another: the
// receiver takes the first data bit's edge for a start bit and frames
// garbage. Modelled as one framing-error byte each.
constexpr uint8_t kNoise = 0x00;

// How often the serving thread looks at the line when nothing arrives.
constexpr int kTickMs = 10;

// How often an idle line with the port's exclusive mode set looks for the
// lock of its holder, and how many looks in a row must find none before
// the mode is taken back: a link that has just set the mode takes its lock
// right after, and is not to lose the mode in between.
constexpr uint64_t kHolderCheckMs = 100;
constexpr int kAbandonedLooks = 2;

uint64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps until the monotonic clock reaches atUs (microseconds).
void sleepUntilUs(int64_t atUs) {
  timespec ts{};
  ts.tv_sec = atUs / 1000000;
  ts.tv_nsec = (atUs % 1000000) * 1000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error("simulator: " + what + ": " + std::strerror(errno));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The register's end of the line while the serving thread runs.
class Simulator::ServingLine : public Line {
 public:
  explicit ServingLine(Simulator& sim) : sim_(sim) {}

  void send(std::span<const uint8_t> bytes) override {
    if (sim_.stopping_.load()) return;
    // A dead line carries only what its budget leaves; the rest is lost.
    int64_t budget = sim_.cutBudget_.load();
    if (budget >= 0) {
      size_t carried = 0;
      while (budget > 0 && carried < bytes.size()) {
        if (sim_.cutBudget_.compare_exchange_weak(budget, budget - 1)) ++carried;
      }
      sim_.lost_ += bytes.size() - carried;
      bytes = bytes.first(carried);
    }
    if (bytes.empty()) return;
    Bytes noise;
    if (sim_.rateMismatch_.load()) {
      noise.assign(bytes.size(), kNoise);
      bytes = std::span<const uint8_t>(noise);
    }
    const int64_t byteUs = sim_.byteUs_.load();
    if (byteUs > 0) {
      sendPaced(bytes, byteUs);
      return;
    }
    writeAll(bytes);
  }

  // Each byte leaves when the wire is free and the previous byte's wire
  // time has passed; the first byte of an answer after the think time.
  void sendPaced(std::span<const uint8_t> bytes, int64_t byteUs) {
    int64_t at = std::max(monotonicUs(), sim_.wireFreeToLinkUs_);
    if (sim_.thinkOwed_) {
      sim_.thinkOwed_ = false;
      at = std::max(at, sim_.wireFreeToRegisterUs_) + int64_t{sim_.thinkMs_.load()} * 1000;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      // A byte is on the link's side once its ten bits have gone over.
      at += byteUs;
      sleepUntilUs(at);
      if (sim_.stopping_.load()) return;
      writeAll(bytes.subspan(i, 1));
    }
    sim_.wireFreeToLinkUs_ = at;
  }

  void writeAll(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n;
      {
        // Written and recorded under one lock: whatever the link can have
        // read is already in the transcript when a test looks.
        std::lock_guard<std::mutex> guard(sim_.transcriptMutex_);
        n = ::write(sim_.master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) sim_.appendLocked(false, bytes.data() + done, static_cast<size_t>(n));
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the line is gone: the bytes are lost
      // The link is not reading and the line's buffer is full: wait for
      // room, but give up when the simulator is stopped.
      pollfd fds[2] = {{sim_.master_, POLLOUT, 0}, {sim_.wakePipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, kTickMs) > 0 && fds[1].revents != 0) return;
    }
  }

  void pause(int ms) override {
    if (ms <= 0) return;
    // The wake pipe turns readable when the simulator stops, which ends
    // the pause early.
    const uint64_t until = monotonicMs() + static_cast<uint64_t>(ms);
    for (;;) {
      const uint64_t now = monotonicMs();
      if (now >= until) return;
      pollfd p{sim_.wakePipe_[0], POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(until - now));
      if (r > 0) return;
      if (r < 0 && errno != EINTR) return;
    }
  }

  uint64_t nowMs() const override { return monotonicMs(); }

 private:
  Simulator& sim_;
};

Simulator::Simulator(const std::string& portsDir, int port, std::shared_ptr<Register> reg)
    : register_(std::move(reg)), startMs_(monotonicMs()) {
  auto fail = [this](const std::string& what) {
    const std::runtime_error error = systemError(what);
    closeFd(master_);
    closeFd(slave_);
    closeFd(wakePipe_[0]);
    closeFd(wakePipe_[1]);
    return error;
  };

  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw fail("posix_openpt");
  if (::grantpt(master_) != 0) throw fail("grantpt");
  if (::unlockpt(master_) != 0) throw fail("unlockpt");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw fail("ptsname");
  slavePath_ = name;
  const int flags = ::fcntl(master_, F_GETFL);
  if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) throw fail("fcntl");

  // The simulator's own handle on the slave: while it is open the line
  // never hangs up, however often the link closes and reopens the port.
  // Raw from the start, so that no byte is translated or echoed before the
  // link sets the line up itself.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) throw fail("open " + slavePath_);
  termios tio{};
  if (::tcgetattr(slave_, &tio) != 0) throw fail("tcgetattr");
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave_, TCSANOW, &tio) != 0) throw fail("tcsetattr");
  struct stat slaveStat {};
  if (::fstat(slave_, &slaveStat) != 0) throw fail("stat " + slavePath_);
  slaveDev_ = slaveStat.st_dev;
  slaveIno_ = slaveStat.st_ino;

  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw fail("pipe");

  // Replace whatever link has the port's name in one step.
  portPath_ = portsDir;
  if (!portPath_.empty() && portPath_.back() != '/') portPath_ += '/';
  portPath_ += "com" + std::to_string(port);
  const std::string temp = portPath_ + ".new" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(slavePath_.c_str(), temp.c_str()) != 0) throw fail("symlink " + temp);
  if (::rename(temp.c_str(), portPath_.c_str()) != 0) {
    const std::runtime_error error = fail("rename to " + portPath_);
    ::unlink(temp.c_str());
    throw error;
  }

  std::promise<void> serving;
  std::future<void> ready = serving.get_future();
  try {
    thread_ = std::thread([this, serving = std::move(serving)]() mutable {
      serving.set_value();
      serve();
    });
  } catch (const std::system_error&) {
    ::unlink(portPath_.c_str());
    throw fail("thread");
  }
  ready.wait();
}

Simulator::~Simulator() { stop(); }

void Simulator::record(bool fromLink, const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(transcriptMutex_);
  appendLocked(fromLink, bytes, count);
}

void Simulator::appendLocked(bool fromLink, const uint8_t* bytes, size_t count) {
  const uint64_t ms = monotonicMs() - startMs_;
  for (size_t i = 0; i < count; ++i) transcript_.push_back(WireByte{ms, fromLink, bytes[i]});
}

namespace {

// The rate of a termios speed; 0 for one a register line does not use.
int RateOf(speed_t speed) {
  struct Pair {
    speed_t speed;
    int rate;
  };
  static constexpr Pair kRates[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                                    {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
  for (const Pair& p : kRates) {
    if (p.speed == speed) return p.rate;
  }
  return 0;
}

}  // namespace

void Simulator::serve() {
  ServingLine line(*this);
  uint64_t lastFromLink = monotonicMs();
  uint8_t buffer[256];
  bool realTime = false;
  for (;;) {
    // A real register is a device of its own, not a thread that waits for
    // the machine's scheduler: while paced, the serving thread asks for
    // real-time scheduling (once; refused without privileges, which only
    // makes the timing rougher).
    if (!realTime && byteUs_.load() > 0) {
      realTime = true;
      sched_param param{};
      param.sched_priority = 1;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    pollfd fds[2] = {{master_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, kTickMs);
    if (r < 0 && errno != EINTR) line.pause(kTickMs);
    if (r > 0 && fds[1].revents != 0) return;

    ssize_t n = 0;
    if (r > 0 && fds[0].revents != 0) {
      n = ::read(master_, buffer, sizeof buffer);
      // EIO: no one holds the slave (cannot happen while our own handle is
      // open); EAGAIN: nothing after all. Either way wait for the next tick.
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) line.pause(kTickMs);
    }

    if (n > 0 && paceFromLine_.load()) {
      termios settings{};
      if (lineSettings(settings)) {
        const int rate = RateOf(cfgetospeed(&settings));
        byteUs_.store(rate > 0 ? (10'000'000 + rate / 2) / rate : 0);
      }
    }
    // Looked at idle too: a link that opens the line at the register's
    // rate hears it from its first byte, before it has sent one of its own.
    if (registerRate_.load() > 0) {
      termios settings{};
      if (lineSettings(settings)) rateMismatch_.store(RateOf(cfgetospeed(&settings)) != registerRate_.load());
    }
    if (n > 0) {
      record(true, buffer, static_cast<size_t>(n));
      lastFromLink = monotonicMs();
      // On a dead line the register hears nothing.
      if (cutBudget_.load() == 0) continue;
      const int64_t byteUs = byteUs_.load();
      // The bytes of this read left the link together: they come in one
      // after the other from when they were read (never earlier than the
      // link sent them) or when the wire was free.
      if (byteUs > 0) wireFreeToRegisterUs_ = std::max(monotonicUs(), wireFreeToRegisterUs_);
      std::lock_guard<std::mutex> guard(mutex_);
      // At another rate the register hears noise (recorded is what the
      // link sent).
      if (rateMismatch_.load()) std::fill(buffer, buffer + n, kNoise);
      if (register_) {
        for (ssize_t i = 0; i < n; ++i) {
          if (byteUs > 0) {
            // The byte reaches the register once its wire time has passed.
            wireFreeToRegisterUs_ += byteUs;
            sleepUntilUs(wireFreeToRegisterUs_);
            thinkOwed_ = true;
          }
          register_->received(buffer[i], line);
        }
      }
    } else {
      releaseAbandonedPort();
      const uint64_t now = monotonicMs();
      std::lock_guard<std::mutex> guard(mutex_);
      if (register_) register_->idle(now - lastFromLink, line);
    }
  }
}

// Reading the lock table takes no lock, so a program that opens the port
// meanwhile never finds it taken by the simulator.
//   1: FLOCK  ADVISORY  WRITE 15751 00:1a:3 0 EOF
//   2: -> FLOCK  ADVISORY  WRITE 15802 00:1a:3 0 EOF     (a waiter, no holder)
bool FlockHolders(dev_t dev, ino_t ino, std::vector<pid_t>& holders) {
  holders.clear();
  std::ifstream table("/proc/locks");
  if (!table) return false;
  for (std::string line; std::getline(table, line);) {
    if (line.find(" FLOCK ") == std::string::npos || line.find(" -> ") != std::string::npos) continue;
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    // id: FLOCK ADVISORY WRITE pid major:minor:inode start end
    char id[16], type[16], mode[16], access[16];
    if (std::sscanf(line.c_str(), "%15s %15s %15s %15s %ld %x:%x:%lu", id, type, mode, access, &pid, &major, &minor,
                    &inode) == 8 &&
        makedev(major, minor) == dev && inode == ino)
      holders.push_back(static_cast<pid_t>(pid));
  }
  return true;
}

// A serial port forgets its exclusive mode (TIOCEXCL) when its last user
// closes it. The simulator's own handle keeps the slave open, so a link
// that ended without closing the port (kill -9, Ctrl-C of a program, the
// end of the server that held it) would leave the mode behind, and every
// later open by another user would be refused until the simulator
// restarts. The link holds a flock on the port for as long as it has it
// open: a mode still set with no flock on the slave belongs to a holder
// that is gone, and is taken back as the kernel would on the last close.
void Simulator::releaseAbandonedPort() {
  int exclusive = 0;
  if (::ioctl(slave_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
    abandonedSeen_ = 0;
    return;
  }
  const uint64_t now = monotonicMs();
  if (now - lastHolderCheckMs_ < kHolderCheckMs) return;
  lastHolderCheckMs_ = now;
  std::vector<pid_t> holders;
  // When the table cannot be read, the port counts as held.
  if (!FlockHolders(slaveDev_, slaveIno_, holders) || !holders.empty()) {
    abandonedSeen_ = 0;
    return;
  }
  if (++abandonedSeen_ < kAbandonedLooks) return;
  abandonedSeen_ = 0;
  ::ioctl(slave_, TIOCNXCL);
}

bool Simulator::lineSettings(termios& settings) const {
  return slave_ >= 0 && ::tcgetattr(slave_, &settings) == 0;
}

std::vector<WireByte> Simulator::transcript() const {
  std::lock_guard<std::mutex> guard(transcriptMutex_);
  return transcript_;
}

Bytes Simulator::fromLink() const {
  std::lock_guard<std::mutex> guard(transcriptMutex_);
  Bytes out;
  for (const WireByte& w : transcript_) {
    if (w.fromLink) out.push_back(w.byte);
  }
  return out;
}

Bytes Simulator::toLink() const {
  std::lock_guard<std::mutex> guard(transcriptMutex_);
  Bytes out;
  for (const WireByte& w : transcript_) {
    if (!w.fromLink) out.push_back(w.byte);
  }
  return out;
}

void Simulator::clearTranscript() {
  std::lock_guard<std::mutex> guard(transcriptMutex_);
  transcript_.clear();
}

void Simulator::cutLine(size_t after) { cutBudget_.store(static_cast<int64_t>(after)); }

void Simulator::restoreLine() { cutBudget_.store(-1); }

void Simulator::setPacing(int rate, int thinkMs) {
  thinkMs_.store(thinkMs < 0 ? 0 : thinkMs);
  // Ten bits per byte: start, eight data bits, stop.
  byteUs_.store(rate > 0 ? (10'000'000 + rate / 2) / rate : 0);
}

void Simulator::setPacingFromLine(int thinkMs) {
  thinkMs_.store(thinkMs < 0 ? 0 : thinkMs);
  paceFromLine_.store(true);
}


void Simulator::stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  if (thread_.joinable()) {
    const uint8_t wake = 1;
    while (::write(wakePipe_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // Remove the port's name only while it is still ours.
  char target[256];
  const ssize_t n = ::readlink(portPath_.c_str(), target, sizeof target - 1);
  if (n > 0 && slavePath_ == std::string(target, static_cast<size_t>(n))) ::unlink(portPath_.c_str());
  closeFd(master_);
  closeFd(slave_);
  closeFd(wakePipe_[0]);
  closeFd(wakePipe_[1]);
}

// ScriptedRegister

void ScriptedRegister::add(Step step) {
  std::lock_guard<std::mutex> guard(scriptMutex_);
  steps_.push_back(std::move(step));
}

void ScriptedRegister::push(Bytes bytes) {
  std::lock_guard<std::mutex> guard(scriptMutex_);
  toSend_.insert(toSend_.end(), bytes.begin(), bytes.end());
}

void ScriptedRegister::received(uint8_t byte, Line& line) {
  std::lock_guard<std::mutex> guard(scriptMutex_);
  if (next_ < steps_.size() && !steps_[next_].expect.empty()) {
    const Bytes& expect = steps_[next_].expect;
    // Keep only as much as the awaited run is long: a step matches the
    // latest bytes, whatever came before them.
    pending_.push_back(byte);
    if (pending_.size() > expect.size()) pending_.erase(pending_.begin());
    if (pending_ == expect) {
      pending_.clear();
      const Step& step = steps_[next_++];
      line.pause(step.pauseMs);
      line.send(step.reply);
    }
  }
  run(line);
}

void ScriptedRegister::idle(uint64_t, Line& line) {
  std::lock_guard<std::mutex> guard(scriptMutex_);
  if (!toSend_.empty()) {
    Bytes bytes;
    bytes.swap(toSend_);
    line.send(bytes);
  }
  run(line);
}

// Plays the steps that wait for nothing, up to the next one that waits for
// bytes. Called with scriptMutex_ held.
void ScriptedRegister::run(Line& line) {
  while (next_ < steps_.size() && steps_[next_].expect.empty()) {
    const Step& step = steps_[next_++];
    line.pause(step.pauseMs);
    line.send(step.reply);
  }
}

bool ScriptedRegister::done() const {
  std::lock_guard<std::mutex> guard(scriptMutex_);
  return next_ == steps_.size() && toSend_.empty();
}

}  // namespace ekvosim
