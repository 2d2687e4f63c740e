// The register's serial port on a POSIX terminal. The port is opened
// non-blocking and every wait is a poll with a deadline on the monotonic
// clock, so a read or write never waits longer than its caller allows.
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "ekvo/ports.h"
#include "platform/line_wait.h"
#include "platform/net_line.h"

namespace ekvo::platform {

namespace {

std::atomic<uint64_t> openCount{0};
std::atomic<uint64_t> readTimeoutCount{0};

std::atomic<SerialFaultHook> faultHook{nullptr};
void* faultContext = nullptr;

std::atomic<SerialObserver> observer{nullptr};
void* observerContext = nullptr;

int64_t nowUs();

// Tells a benchmark's observer of a transfer.
inline void observe(SerialOp op, int port, const uint8_t* bytes, size_t count) {
  const SerialObserver o = observer.load(std::memory_order_acquire);
  if (o != nullptr) o(SerialEvent{op, port, bytes, count, nowUs()}, observerContext);
}

// True when a test's hook wants this operation to fail.
inline bool injectedFault(SerialOp op, int port) {
  const SerialFaultHook hook = faultHook.load(std::memory_order_acquire);
  return hook != nullptr && hook(op, port, faultContext);
}

// The rates a register line runs at, as the terminal's speed codes.
struct RateRow {
  int rate;
  speed_t speed;
};
constexpr RateRow kRates[] = {
    {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

bool speedOf(int rate, speed_t& speed) {
  for (const RateRow& row : kRates) {
    if (row.rate == rate) {
      speed = row.speed;
      return true;
    }
  }
  return false;
}

int64_t nowUs() { return detail::nowNs() / 1000; }

using detail::Deadline;
using detail::Wait;
using detail::waitFor;

int openRetrying(const char* path) {
  for (;;) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Raw 8N1 at speed, receiver on, modem status ignored, no flow control of
// either kind.
bool setLine(int fd, speed_t speed) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;  // not a terminal
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;
  while (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void releaseExclusive(int fd) {
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
}

// A serial device: a terminal opened non-blocking.
class TtyDevice final : public SerialDevice {
 public:
  TtyDevice(int fd, int port) : SerialDevice(port), fd_(fd) {}
  ~TtyDevice() override { closeLine(); }

 protected:
  IoResult readOne(uint8_t& byte, int timeoutMs) override;
  IoResult writeAll(const uint8_t* bytes, size_t count, int timeoutMs, size_t& written) override;
  bool drainLine() override;
  bool closeLine() override;

 private:
  int fd_;
};

}  // namespace

namespace detail {
bool lineRateKnown(int rate) {
  speed_t speed = 0;
  return speedOf(rate, speed);
}
}  // namespace detail

std::unique_ptr<SerialDevice> SerialDevice::open(int port, int rate) {
  speed_t speed = 0;
  if (!speedOf(rate, speed)) return nullptr;
  const std::string path = PortDevicePath(port);
  if (path.empty()) return nullptr;
  if (injectedFault(SerialOp::Open, port)) return nullptr;

  if (const std::string url = PortUrlText(port); !url.empty()) {
    std::unique_ptr<SerialDevice> line = detail::openNetworkLine(port, rate, url);
    if (line) openCount.fetch_add(1, std::memory_order_relaxed);
    return line;
  }

  const int fd = openRetrying(path.c_str());
  if (fd < 0) return nullptr;

  // TIOCEXCL keeps other users out, but not root; the lock is what makes a
  // second holder fail whoever it is.
  bool exclusive = ::ioctl(fd, TIOCEXCL) == 0;
  if (exclusive) {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    exclusive = r == 0;
  }
  if (!exclusive || !setLine(fd, speed)) {
    releaseExclusive(fd);
    ::close(fd);
    return nullptr;
  }

  // DTR and RTS stay off. A pseudo-terminal has no modem lines and refuses
  // the request; there is nothing to clear then.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &lines);

  // A port starts empty: what arrived before the open is not an answer.
  ::tcflush(fd, TCIOFLUSH);

  std::unique_ptr<SerialDevice> device(new (std::nothrow) TtyDevice(fd, port));
  if (!device) {
    releaseExclusive(fd);
    ::close(fd);
    return nullptr;
  }
  openCount.fetch_add(1, std::memory_order_relaxed);
  return device;
}

IoResult SerialDevice::readByte(uint8_t& byte, int timeoutMs) {
  if (injectedFault(SerialOp::Read, port_)) return IoResult::Failed;
  const IoResult r = readOne(byte, timeoutMs);
  if (r == IoResult::Ok) {
    observe(SerialOp::Read, port_, &byte, 1);
  } else if (r == IoResult::TimedOut && timeoutMs != 0) {
    readTimeoutCount.fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}

IoResult SerialDevice::takePending(uint8_t& byte) {
  const IoResult r = readOne(byte, 0);
  if (r == IoResult::Ok) observe(SerialOp::Read, port_, &byte, 1);
  return r;
}

IoResult SerialDevice::write(const uint8_t* bytes, size_t count, int timeoutMs, size_t& written) {
  written = 0;
  if (injectedFault(SerialOp::Write, port_)) return IoResult::Failed;
  // A program asked to stop sends nothing more: its exchange is abandoned.
  if (detail::stopRequested()) return IoResult::Failed;
  observe(SerialOp::Write, port_, bytes, count);
  return writeAll(bytes, count, timeoutMs, written);
}

bool SerialDevice::drain() {
  if (injectedFault(SerialOp::Drain, port_)) return false;
  return drainLine();
}

IoResult TtyDevice::readOne(uint8_t& byte, int timeoutMs) {
  if (fd_ < 0) return IoResult::Failed;
  const Deadline deadline(timeoutMs);
  short revents = 0;
  for (;;) {
    // One byte per call: whatever follows stays in the terminal's queue for
    // the next read, even when this one times out.
    const ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) return IoResult::Ok;
    if (n == 0) return IoResult::Failed;  // end of file: the line hung up
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Failed;
    // The device reported a hang-up or an error and still has nothing to
    // read: no byte will come.
    if (revents & (POLLHUP | POLLERR)) return IoResult::Failed;
    switch (waitFor(fd_, POLLIN, deadline, revents)) {
      case Wait::Ready:
        break;
      case Wait::TimedOut:
        return IoResult::TimedOut;
      case Wait::Failed:
        return IoResult::Failed;
    }
  }
}

IoResult TtyDevice::writeAll(const uint8_t* bytes, size_t count, int timeoutMs, size_t& written) {
  if (fd_ < 0) return IoResult::Failed;
  const Deadline deadline(timeoutMs);
  while (written < count) {
    const ssize_t n = ::write(fd_, bytes + written, count - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Failed;
    // The output queue is full: wait for room within the write's deadline.
    short revents = 0;
    if (waitFor(fd_, POLLOUT, deadline, revents) != Wait::Ready) return IoResult::Failed;
    if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLOUT)) return IoResult::Failed;
  }
  return IoResult::Ok;
}

bool TtyDevice::drainLine() {
  if (fd_ < 0) return false;
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool TtyDevice::closeLine() {
  if (fd_ < 0) return true;
  releaseExclusive(fd_);
  // Linux releases the descriptor whatever close reports (EINTR and EIO
  // included), so once it returns the port is closed; a retry could close
  // a descriptor that another thread has been given meanwhile.
  ::close(fd_);
  fd_ = -1;
  return true;
}

uint64_t serialOpenCount() { return openCount.load(std::memory_order_relaxed); }
uint64_t serialReadTimeoutCount() { return readTimeoutCount.load(std::memory_order_relaxed); }

void setSerialObserver(SerialObserver o, void* context) {
  observer.store(nullptr, std::memory_order_release);
  observerContext = context;
  observer.store(o, std::memory_order_release);
}

void setSerialFaultHook(SerialFaultHook hook, void* context) {
  faultHook.store(nullptr, std::memory_order_release);
  faultContext = context;
  faultHook.store(hook, std::memory_order_release);
}

}  // namespace ekvo::platform
