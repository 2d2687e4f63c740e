// A register's serial line behind a converter from Ethernet to serial. The
// link treats it as a serial device, with the same time-outs and results:
//
// - A URL that does not parse, a host that does not resolve, a refused
//   connection: the port cannot be opened (as a missing device).
// - A lost connection (reset, closed by the converter, or found dead by
//   TCP keep-alive) is known at once: reads fail without waiting (what came
//   before is read first) and writes go nowhere; the line tells that it
//   hung up and what the converter said before (ser2net: "Port already in
//   use", "Device open failure: ..."). Only where the link reopens its port
//   (where it does on a serial line too) is a new connection made.
// - Over RFC 2217 the open negotiates the COM-PORT option, sets the rate,
//   8N1, no flow control, DTR and RTS off, and purges the converter's
//   buffers: what it had received before is dropped, as tcflush drops it
//   on a serial port. Over raw TCP the rate is the converter's own.
// - A converter serves one connection at a time and needs a moment after
//   the link closed its port to let the line go: a reopen right after a
//   close finds it busy (it greets, says "Port already in use" and hangs
//   up). A serial port is free again at once; here the close tells the
//   converter it is done and waits, bounded, for it to hang up in turn, and
//   an open that finds it busy all the same tries again for a bounded time.
#include "platform/net_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "ekvo/ports.h"
#include "platform/line_wait.h"
#include "platform/rfc2217.h"

namespace ekvo::platform::detail {

namespace {

// How long a connection may take to be made. A converter on the shop's
// network answers within milliseconds; one that does not within this time
// is not there, as a missing device.
constexpr int kConnectTimeoutMs = 3000;

// How long the open waits for an RFC 2217 converter to answer the option
// and confirm the purge. One that accepted the connection but never
// answers is then a line whose register does not answer: the protocol's
// own reads tell it, with their time-outs and codes.
constexpr int kNegotiationTimeoutMs = 2000;

// TCP keep-alive: a converter that vanished without closing (power cut,
// cable pulled) is found dead after 2 s of quiet and 3 unanswered probes a
// second apart, 5 s in all: within the register's own answer waits (9 s
// for a frame, 15.5 s for a keyboard answer). Written data unacknowledged
// for as long ends the connection as well.
constexpr int kKeepIdleS = 2;
constexpr int kKeepIntervalS = 1;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 5000;

// How long a reopen tries again while the converter still holds the
// connection the link has just closed. A converter lets its line go within
// milliseconds; one that stays busy this long is held by another client,
// and the port cannot be opened, as a serial port that another program has.
constexpr int kBusyRetryMs = 1000;
// How long the close waits for the converter to hang up after the link
// said it is done sending: milliseconds for one that works; one that does
// not hang up within this is left to the open's tries.
constexpr int kHangUpWaitMs = 300;
// What is kept of the data that came, at least, for the converter's words
// when it hangs up: a line of them and its CR LF.
constexpr size_t kHeardBytes = 256;
constexpr int kBusyFirstPauseMs = 2;
constexpr int kBusyLongestPauseMs = 50;

void setOptions(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// A connected, non-blocking socket to host:port; -1 when none could be made.
int connectTo(const PortUrl& url) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(url.tcpPort);
  if (NeverResolves(url.host)) return -1;
  if (::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    setOptions(fd);
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      short revents = 0;
      int error = 0;
      socklen_t length = sizeof error;
      const Deadline deadline(kConnectTimeoutMs);
      r = waitFor(fd, POLLOUT, deadline, revents) == Wait::Ready &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
              ? 0
              : -1;
    }
    if (r != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

class NetworkLine final : public SerialDevice {
 public:
  NetworkLine(int fd, int port, bool telnet) : SerialDevice(port), fd_(fd), telnet_(telnet) {}
  ~NetworkLine() override { closeLine(); }

  // The RFC 2217 opening: sends the requests and reads the answers until
  // the purge is confirmed or the negotiation time runs out. False when the
  // converter refuses the option or sets another rate.
  bool negotiate(int rate) {
    const std::vector<uint8_t> request = rfc2217::OpeningRequest(rate);
    if (!sendRaw(request.data(), request.size(), kNegotiationTimeoutMs)) return false;
    const Deadline deadline(kNegotiationTimeoutMs);
    purging_ = true;
    while (!decoder_.purged()) {
      if (decoder_.comPortAnswered() && !decoder_.comPortAccepted()) return false;
      if (decoder_.reportedRate() != 0 && decoder_.reportedRate() != static_cast<uint32_t>(rate)) return false;
      if (!receive(deadline)) break;  // no answer in time, or the connection is gone
    }
    purging_ = false;
    if (dead_) {
      // Hung up before the line was set up: busy with another connection
      // (it may well have taken the option first).
      busy_ = true;
      return false;
    }
    return !decoder_.comPortAnswered() || decoder_.comPortAccepted();
  }
  // The converter hung up during the opening.
  bool busy() const { return busy_; }

  bool hungUp(std::string& words) const override {
    words = dead_ ? ConverterWords(heard_, false) : std::string();
    return dead_;
  }

 protected:
  IoResult readOne(uint8_t& byte, int timeoutMs) override {
    if (fd_ < 0) return IoResult::Failed;
    const Deadline deadline(timeoutMs);
    while (data_.empty()) {
      // The converter hung up: nothing more can come.
      if (dead_) return IoResult::Failed;
      if (!receive(deadline)) {
        if (!dead_) return IoResult::TimedOut;
      }
    }
    byte = data_.front();
    data_.pop_front();
    return IoResult::Ok;
  }

  IoResult writeAll(const uint8_t* bytes, size_t count, int timeoutMs, size_t& written) override {
    if (fd_ < 0) return IoResult::Failed;
    if (!telnet_) {
      if (!sendRaw(bytes, count, timeoutMs)) return IoResult::Failed;
    } else {
      std::vector<uint8_t> escaped;
      escaped.reserve(count + 8);
      rfc2217::AppendEscaped(bytes, count, escaped);
      if (!sendRaw(escaped.data(), escaped.size(), timeoutMs)) return IoResult::Failed;
    }
    written = count;
    return IoResult::Ok;
  }

  // TCP_NODELAY sends at once; what the converter does with the bytes
  // then cannot be waited for.
  bool drainLine() override { return fd_ >= 0; }

  bool closeLine() override {
    if (fd_ < 0) return true;
    if (!dead_ && ::shutdown(fd_, SHUT_WR) == 0) {
      // What still comes is for no one; the end of it is the converter
      // letting the line go.
      const Deadline deadline(kHangUpWaitMs);
      uint8_t buffer[512];
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        short revents = 0;
        if (waitFor(fd_, POLLIN, deadline, revents) != Wait::Ready) break;
      }
    }
    ::close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  // Sends all bytes within timeoutMs; false on a time-out. On a lost
  // connection the bytes go nowhere, as on a dead serial line, and that is
  // no failure of the write.
  bool sendRaw(const uint8_t* bytes, size_t count, int timeoutMs) {
    const Deadline deadline(timeoutMs);
    size_t sent = 0;
    while (sent < count && !dead_) {
      const ssize_t n = ::send(fd_, bytes + sent, count - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        short revents = 0;
        if (waitFor(fd_, POLLOUT, deadline, revents) != Wait::Ready) return false;
        continue;
      }
      dead_ = true;
    }
    return true;
  }

  // Receives what the connection has (waiting until deadline for it) and
  // decodes it into data_. False when nothing came in time or the
  // connection is gone (dead_ then set).
  bool receive(const Deadline& deadline) {
    uint8_t buffer[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        // Acknowledged at once: a converter that sends the line's bytes as
        // they come, each in a small packet of its own, and waits for the
        // acknowledgement of one before it sends the next (Nagle), would
        // otherwise wait out the delayed acknowledgement (up to 40 ms)
        // in the middle of every answer. The system turns this off again
        // by itself, so it is set after each read.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        take(buffer, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) {
        dead_ = true;  // the converter closed the connection
        return false;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        dead_ = true;  // reset, or found dead by keep-alive
        return false;
      }
      short revents = 0;
      const Wait w = waitFor(fd_, POLLIN, deadline, revents);
      if (w == Wait::TimedOut) return false;
      if (w == Wait::Failed) {
        dead_ = true;
        return false;
      }
    }
  }

  // The last bytes of data that came, before the purge too: the words of
  // a converter that hangs up are among them.
  void hear(uint8_t byte) {
    if (heard_.size() == 2 * kHeardBytes) heard_.erase(0, kHeardBytes);
    heard_.push_back(static_cast<char>(byte));
  }

  void take(const uint8_t* bytes, size_t count) {
    if (!telnet_) {
      data_.insert(data_.end(), bytes, bytes + count);
      for (size_t i = 0; i < count; ++i) hear(bytes[i]);
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      uint8_t data = 0;
      if (decoder_.feed(bytes[i], data) != rfc2217::Decoder::Step::Data) continue;
      hear(data);
      // What came before the purge was confirmed was on the line before
      // the port was opened: dropped, as tcflush drops it.
      if (!(purging_ && !decoder_.purged())) data_.push_back(data);
    }
    std::vector<uint8_t>& replies = decoder_.replies();
    if (!replies.empty()) {
      std::vector<uint8_t> out;
      out.swap(replies);
      sendRaw(out.data(), out.size(), kNegotiationTimeoutMs);
    }
  }

  int fd_;
  bool telnet_;
  bool dead_ = false;
  bool busy_ = false;
  bool purging_ = false;
  std::deque<uint8_t> data_;
  std::string heard_;
  rfc2217::Decoder decoder_;
};

}  // namespace

std::unique_ptr<SerialDevice> openNetworkLine(int port, int rate, const std::string& text) {
  const std::optional<PortUrl> url = ParsePortUrl(text);
  if (!url) return nullptr;
  const bool telnet = url->kind == PortUrl::Kind::Rfc2217;
  const Deadline busyUntil(kBusyRetryMs);
  for (int pauseMs = kBusyFirstPauseMs;; pauseMs = std::min(2 * pauseMs, kBusyLongestPauseMs)) {
    const int fd = connectTo(*url);
    if (fd < 0) return nullptr;
    std::unique_ptr<NetworkLine> line(new (std::nothrow) NetworkLine(fd, port, telnet));
    if (!line) {
      ::close(fd);
      return nullptr;
    }
    if (!telnet || line->negotiate(rate)) return line;
    if (!line->busy() || busyUntil.expired()) return nullptr;
    line.reset();
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, std::min(pauseMs, busyUntil.pollMs()));
  }
}

}  // namespace ekvo::platform::detail
