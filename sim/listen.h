// The simulated register behind a converter from Ethernet to serial: a TCP
// server on 127.0.0.1 that carries the bytes of one client at a time to
// the simulator's serial line and back, as raw TCP (the line's rate fixed)
// or as Telnet with the COM-PORT option of RFC 2217 (the client sets the
// rate, 8N1, flow control, and purges). A client that leaves frees the
// line for the next one, who waits in the listening queue meanwhile. It
// shares no code with the link.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace ekvosim {

class NetworkConverter {
 public:
  enum class Kind { Tcp, Rfc2217 };
  // Listens on 127.0.0.1:tcpPort (0: a free port of the system's choice)
  // and serves the line whose terminal is slavePath, at rate until a
  // client sets another. Throws std::runtime_error when it cannot listen.
  NetworkConverter(Kind kind, int tcpPort, const std::string& slavePath, int rate);
  ~NetworkConverter();
  NetworkConverter(const NetworkConverter&) = delete;
  NetworkConverter& operator=(const NetworkConverter&) = delete;

  // The port it listens on, and the URL that points the link at it.
  int port() const { return port_; }
  std::string url() const;

  // The converter drops the client's connection now (a fault of the
  // network); the next client is served as before.
  void dropClient();

  void stop();

 private:
  void serve();
  void serveClient(int client);

  Kind kind_;
  std::string slavePath_;
  int rate_;
  int listen_ = -1;
  int port_ = 0;
  int wakePipe_[2] = {-1, -1};
  int dropPipe_[2] = {-1, -1};
  std::thread thread_;
  bool stopped_ = false;
};

// "tcp:PORT" or "rfc2217:PORT" (PORT 0..65535); false when it is neither.
bool ParseListen(const std::string& text, NetworkConverter::Kind& kind, int& port);

}  // namespace ekvosim
