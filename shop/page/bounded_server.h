// The page's HTTP server: cpp-httplib's, with every connection read and
// written through a stream of its own (the library's Stream), so that what
// a local client may cost is bounded before its request reaches a handler:
//
// - a request's line and headers are read up to a number of bytes and
//   within a time from their first byte (the library alone reads a line of
//   any length whole, and waits for header lines without end while each
//   comes before its read time-out);
// - a connection that sends nothing for a while ends, between requests and
//   inside one;
// - connections not being served (waiting for a request, or still sending
//   its head) are bounded per client address and in all: past a bound the
//   one of them that waited longest ends, so that slow clients never hold
//   every thread and a new request is always taken;
// - a handler can end its connection once it is answered (a request
//   refused with its body unread: the body is never taken for a next
//   request).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace ekvo::agent {

struct ConnectionBounds {
  size_t headBytes = 64 * 1024;
  std::chrono::seconds headTime{10};
  // Nothing received (or nothing could be sent) for this long.
  std::chrono::seconds quiet{5};
  // A request's body, from the end of its head.
  std::chrono::seconds bodyTime{60};
  size_t waitingPerAddress = 32;
  size_t waitingMax = 128;
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(const ConnectionBounds& bounds);
  ~BoundedServer() override;

  // The request handled on this thread ends its connection once answered.
  static void EndAfterAnswer();
  // Ends every connection open (the server stops), and those accepted later.
  void endConnections();

 private:
  bool process_and_close_socket(socket_t sock) override;

  struct Registry;
  ConnectionBounds bounds_;
  std::unique_ptr<Registry> registry_;
};

}  // namespace ekvo::agent
