// The page's HTTP server: each connection through a bounded stream.
#include "shop/page/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace ekvo::agent {

namespace {

using Clock = std::chrono::steady_clock;

// The connection this thread serves, for EndAfterAnswer.
thread_local bool* tEndAfterAnswer = nullptr;

// What a refused client may still send before its connection is closed.
constexpr size_t kLingerBytes = 16 * 1024 * 1024;

std::string AddressOf(const sockaddr_storage& a, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return text;
}

// One connection's reads and writes. A request's head is bounded in bytes
// and in time; every wait ends after the quiet bound.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, const ConnectionBounds& bounds) : fd_(fd), bounds_(bounds) {}

  // A new request begins (its first byte is awaited).
  void beginHead() {
    inHead_ = true;
    headRead_ = 0;
    deadline_.reset();
  }
  // Its head was read: the body has its own time.
  void endHead() {
    inHead_ = false;
    deadline_ = Clock::now() + bounds_.bodyTime;
  }
  // Whether a next request begins before the quiet bound.
  bool awaitRequest() const { return off_ < size_ || wait(POLLIN, std::nullopt); }

  bool is_readable() const override { return off_ < size_ || wait(POLLIN, deadline_); }
  bool is_writable() const override { return wait(POLLOUT, std::nullopt); }

  ssize_t read(char* ptr, size_t size) override {
    if (inHead_) {
      if (headRead_ >= bounds_.headBytes) return -1;
      size = std::min(size, bounds_.headBytes - headRead_);
      if (!deadline_) deadline_ = Clock::now() + bounds_.headTime;
    }
    if (off_ == size_) {
      if (!wait(POLLIN, deadline_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      size_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, size_ - off_);
    std::memcpy(ptr, buffer_ + off_, n);
    off_ += n;
    if (inHead_) headRead_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!wait(POLLOUT, std::nullopt)) return -1;
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    ip = AddressOf(a, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    ip = AddressOf(a, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Waits for the socket up to the quiet bound, or the deadline when it
  // comes first; false when the time ran out or the peer is gone.
  bool wait(short events, std::optional<Clock::time_point> deadline) const {
    for (;;) {
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.quiet);
      if (deadline) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
      }
      if (limit.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (n < 0 && errno == EINTR) continue;
      return n == 1 && (p.revents & events) != 0;
    }
  }

  int fd_;
  const ConnectionBounds& bounds_;
  char buffer_[4096];
  size_t off_ = 0, size_ = 0;
  bool inHead_ = false;
  size_t headRead_ = 0;
  std::optional<Clock::time_point> deadline_;
};

// A connection that ends with a body unread: the answer is let go first
// (the end of what is sent), then what the client still sends is read and
// dropped, up to a bound, until it closes. Closed at once, the unread bytes
// would have the system reset the connection, and a client that sends its
// whole body before it reads would never see why it was refused.
void Linger(int fd, const ConnectionBounds& bounds) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + bounds.headTime;
  char sink[16384];
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

// The connections open: those waiting (for a request, or inside its head)
// are the ones bounded.
struct BoundedServer::Registry {
  struct Connection {
    int fd;
    std::string address;
    bool waiting = false;
    Clock::time_point since;
  };
  std::mutex mutex;
  std::list<Connection> open;
  bool ending = false;

  // Ends a connection from another thread: its owner's wait wakes and finds
  // it gone, and closes it. Called with the mutex held.
  static void end(Connection& c) {
    c.waiting = false;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  std::list<Connection>::iterator add(int fd, const std::string& address) {
    std::lock_guard lock(mutex);
    open.push_front(Connection{fd, address, false, Clock::now()});
    if (ending) end(open.front());
    return open.begin();
  }
  void remove(std::list<Connection>::iterator c) {
    std::lock_guard lock(mutex);
    open.erase(c);
  }
  void served(std::list<Connection>::iterator c) {
    std::lock_guard lock(mutex);
    c->waiting = false;
  }
  // The connection waits again; past a bound, the connection that waited
  // longest (of its address, or of all) ends.
  void waiting(std::list<Connection>::iterator c, const ConnectionBounds& bounds) {
    std::lock_guard lock(mutex);
    c->waiting = true;
    c->since = Clock::now();
    size_t all = 0, same = 0;
    Connection *oldest = nullptr, *oldestSame = nullptr;
    for (Connection& o : open) {
      if (!o.waiting) continue;
      ++all;
      if (oldest == nullptr || o.since < oldest->since) oldest = &o;
      if (o.address == c->address) {
        ++same;
        if (oldestSame == nullptr || o.since < oldestSame->since) oldestSame = &o;
      }
    }
    if (same > bounds.waitingPerAddress) {
      end(*oldestSame);
    } else if (all > bounds.waitingMax) {
      end(*oldest);
    }
  }
  void endAll() {
    std::lock_guard lock(mutex);
    ending = true;
    for (Connection& c : open) end(c);
  }
};

BoundedServer::BoundedServer(const ConnectionBounds& bounds)
    : bounds_(bounds), registry_(std::make_unique<Registry>()) {}

BoundedServer::~BoundedServer() = default;

void BoundedServer::EndAfterAnswer() {
  if (tEndAfterAnswer != nullptr) *tEndAfterAnswer = true;
}

void BoundedServer::endConnections() { registry_->endAll(); }

bool BoundedServer::process_and_close_socket(socket_t sock) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int port = 0;
  const std::string address =
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? AddressOf(peer, port) : "";
  const auto self = registry_->add(sock, address);
  BoundedStream stream(sock, bounds_);
  bool endAfterAnswer = false;
  tEndAfterAnswer = &endAfterAnswer;
  bool ok = true;
  for (size_t count = keep_alive_max_count_; count > 0 && ok; --count) {
    registry_->waiting(self, bounds_);
    stream.beginHead();
    if (!stream.awaitRequest()) break;
    bool closed = false, headRead = false;
    ok = process_request(stream, count == 1, closed, [&](httplib::Request&) {
      headRead = true;
      stream.endHead();
      registry_->served(self);
    });
    // A head that was cut (too long, too slow) was answered 400: what
    // follows it is no request.
    if (closed || endAfterAnswer || !headRead) break;
  }
  tEndAfterAnswer = nullptr;
  if (endAfterAnswer) Linger(sock, bounds_);
  registry_->remove(self);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace ekvo::agent
