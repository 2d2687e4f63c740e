// The converter's side of a serial line over TCP. Over RFC 2217 the
// converter answers the client's COM-PORT requests:
//
//   < FF FB 2C                      WILL COM-PORT      > FF FD 2C
//   < FF FA 2C 01 00 00 25 80 FF F0  SET-BAUDRATE 9600  > FF FA 2C 65 00 00 25 80 FF F0
//   < FF FA 2C 0C 03 FF F0           PURGE-DATA both    > FF FA 2C 70 03 FF F0
//
// and data is escaped both ways (0xFF as FF FF).
#include "sim/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ekvosim {

namespace {

// Runs one thread that accepts a TCP client, opens the serial terminal for it and moves bytes both
// ways until the client leaves, a drop is asked for or the converter stops. Raw TCP bytes go
// straight to the line; with RFC 2217 they first pass a Telnet state machine that takes out the
// commands, applies rate and purge requests to the terminal and answers on the same socket. Other
// threads reach the loop through two pipes polled beside the client's socket, so a stop or a drop
// wakes it even when no bytes are moving.
constexpr uint8_t IAC = 0xFF, DONT = 0xFE, DO = 0xFD, WONT = 0xFC, WILL = 0xFB, SB = 0xFA, SE = 0xF0;
constexpr uint8_t kBinaryOption = 0, kComPortOption = 44;

// B0 marks a rate without an entry here. The rate request tests for it before touching the line,
// so asking for 14400 leaves the old rate in force.
speed_t SpeedOf(int rate) {
  switch (rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Sends all bytes; false when the client is gone.
bool SendAll(int fd, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
    // could end the process.
    const ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// Writes all bytes to the line (the simulator reads them at once).
void WriteLine(int fd, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The terminal is opened non-blocking, so a full queue shows as EAGAIN. Waits up to 100 ms
      // for room and then tries again, whatever poll returned.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return;
    }
  }
}

// The converter's Telnet reader for one client.
class TelnetServer {
 public:
  TelnetServer(int client, int line, int& rate) : client_(client), line_(line), rate_(rate) {}

  // The state, the verb and a half-read sub-negotiation are kept between calls, so a command may
  // be split over two reads: FF at the end of one and FB 2C at the start of the next still make
  // one WILL.
  void feed(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t b = bytes[i];
      switch (state_) {
        case State::Data:
          if (b == IAC) {
            state_ = State::Iac;
          } else {
            data.push_back(b);
          }
          break;
        case State::Iac:
          if (b == IAC) {
            data.push_back(IAC);
            state_ = State::Data;
          } else if (b == SB) {
            sub_.clear();
            state_ = State::Sub;
          } else if (b >= WILL && b <= DONT) {
            verb_ = b;
            state_ = State::Option;
          } else {
            // A two-byte command has no argument to wait for; it is dropped and data resumes with
            // the next byte.
            state_ = State::Data;
          }
          break;
        case State::Option:
          flushData(data);
          option(verb_, b);
          state_ = State::Data;
          break;
        case State::Sub:
          if (b == IAC) {
            state_ = State::SubIac;
          } else {
            sub_.push_back(b);
          }
          break;
        case State::SubIac:
          if (b == SE) {
            // Data that came before the command goes to the terminal first, so a purge or a new
            // rate takes effect in the order the client sent it.
            flushData(data);
            subnegotiation();
            state_ = State::Data;
          } else {
            sub_.push_back(b);  // IAC IAC inside: one 0xFF
            state_ = State::Sub;
          }
          break;
      }
    }
    flushData(data);
  }

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };

  void flushData(std::vector<uint8_t>& data) {
    if (!data.empty()) WriteLine(line_, data.data(), data.size());
    data.clear();
  }

  void reply(std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> out(bytes);
    SendAll(client_, out.data(), out.size());
  }

  void option(uint8_t verb, uint8_t opt) {
    // Binary and COM-PORT are accepted when the client offers them, but on DO the converter agrees
    // only to binary: FF FD 2C gets FF FC 2C. WONT and DONT get no answer.
    const bool ours = opt == kBinaryOption || opt == kComPortOption;
    if (verb == WILL) reply({IAC, ours ? DO : DONT, opt});
    if (verb == DO) reply({IAC, opt == kBinaryOption ? WILL : WONT, opt});
  }

  // A COM-PORT command: carried out and answered with its code + 100.
  void subnegotiation() {
    // Option, code and at least one value byte are required, which is what lets the cases below
    // read value[0]. Anything shorter gets no answer.
    if (sub_.size() < 3 || sub_[0] != kComPortOption) return;
    const uint8_t code = sub_[1];
    std::vector<uint8_t> value(sub_.begin() + 2, sub_.end());
    termios tio{};
    ::tcgetattr(line_, &tio);
    switch (code) {
      case 1:  // SET-BAUDRATE; 0 asks for the rate in use
        if (value.size() == 4) {
          // The rate comes high byte first: 00 00 25 80 is 0x25 * 256 + 0x80 = 9600.
          const int asked = value[0] << 24 | value[1] << 16 | value[2] << 8 | value[3];
          if (asked != 0 && SpeedOf(asked) != B0) {
            cfsetispeed(&tio, SpeedOf(asked));
            cfsetospeed(&tio, SpeedOf(asked));
            ::tcsetattr(line_, TCSANOW, &tio);
            rate_ = asked;
          }
          // The answer carries the rate in force, not the one asked for: a request for 14400 on a
          // 9600 line returns 00 00 25 80.
          const auto r = static_cast<uint32_t>(rate_);
          value = {uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
        }
        break;
      case 2:  // SET-DATASIZE
        // Zero asks for the current setting and is answered with 8; another value is echoed and
        // the terminal is left as it is.
        if (value[0] == 0) value[0] = 8;
        break;
      case 3:  // SET-PARITY
      case 4:  // SET-STOPSIZE
        if (value[0] == 0) value[0] = 1;
        break;
      case 12:  // PURGE-DATA: 1 what the line received, 2 what it is to send, 3 both
        if (value[0] >= 1 && value[0] <= 3) ::tcflush(line_, value[0] == 1 ? TCIFLUSH : value[0] == 2 ? TCOFLUSH : TCIOFLUSH);
        break;
      default:
        break;
    }
    std::vector<uint8_t> out = {IAC, SB, kComPortOption, static_cast<uint8_t>(code + 100)};
    // A 0xFF in the value is doubled, or the client would take it for the start of the closing IAC
    // SE.
    for (uint8_t v : value) {
      out.push_back(v);
      if (v == IAC) out.push_back(IAC);
    }
    out.insert(out.end(), {IAC, SE});
    SendAll(client_, out.data(), out.size());
  }

  int client_;
  int line_;
  int& rate_;
  State state_ = State::Data;
  uint8_t verb_ = 0;
  // Unescaped bytes since the last SB: option, code, then value.
  std::vector<uint8_t> sub_;
};

}  // namespace

bool ParseListen(const std::string& text, NetworkConverter::Kind& kind, int& port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = text.substr(0, colon), number = text.substr(colon + 1);
  if (scheme == "tcp") {
    kind = NetworkConverter::Kind::Tcp;
  } else if (scheme == "rfc2217") {
    kind = NetworkConverter::Kind::Rfc2217;
  } else {
    return false;
  }
  // Five digits at most keep stoi within int; the range is checked after. For "tcp:70000" the
  // result is false, yet kind and port have already been written.
  if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(number);
  return port <= 65535;
}

NetworkConverter::NetworkConverter(Kind kind, int tcpPort, const std::string& slavePath, int rate)
    : kind_(kind), slavePath_(slavePath), rate_(rate) {
  // The destructor does not run when the constructor throws, so this closes whatever is open; -1
  // means not opened yet. The errno text is taken first because close may change errno.
  auto fail = [this](const std::string& what) {
    const std::string why = "simulator: " + what + ": " + std::strerror(errno);
    if (listen_ >= 0) ::close(listen_);
    for (int* pipe : {wakePipe_, dropPipe_})
      for (int i = 0; i < 2; ++i)
        if (pipe[i] >= 0) ::close(pipe[i]);
    return std::runtime_error(why);
  };
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw fail("socket");
  const int on = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(tcpPort));
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw fail("listen on 127.0.0.1:" + std::to_string(tcpPort));
  if (::listen(listen_, 8) != 0) throw fail("listen");
  socklen_t length = sizeof address;
  // With tcpPort 0 the system picks the port, so the real one is read back for url().
  if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw fail("getsockname");
  port_ = ntohs(address.sin_port);
  // Non-blocking, so the loops that empty a pipe end when it is empty and a writer does not hang
  // on a full one.
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw fail("pipe");
  if (::pipe2(dropPipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw fail("pipe");
  // Started last, when the socket and both pipes that the thread polls exist.
  thread_ = std::thread([this] { serve(); });
}

NetworkConverter::~NetworkConverter() {
  stop();
  // Closed only now: a fault script may still ask for a drop until the
  // simulator stops.
  for (int fd : {wakePipe_[0], wakePipe_[1], dropPipe_[0], dropPipe_[1]}) ::close(fd);
}

std::string NetworkConverter::url() const {
  return std::string(kind_ == Kind::Tcp ? "tcp" : "rfc2217") + "://127.0.0.1:" + std::to_string(port_);
}

void NetworkConverter::stop() {
  // The destructor calls stop again after an explicit stop; without this check listen_ would be
  // closed twice.
  if (stopped_) return;
  stopped_ = true;
  // This byte is never read, so the pipe stays readable: serveClient leaves its loop on it, and
  // serve then sees it too and returns.
  const uint8_t wake = 1;
  while (::write(wakePipe_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  // The thread polls listen_, so it must have ended before the socket is closed.
  if (thread_.joinable()) thread_.join();
  ::close(listen_);
}

void NetworkConverter::dropClient() {
  const uint8_t drop = 1;
  while (::write(dropPipe_[1], &drop, 1) < 0 && errno == EINTR) {
  }
}

void NetworkConverter::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A drop asked for while no one was connected is for no one.
    for (uint8_t b; ::read(dropPipe_[0], &b, 1) > 0;) {
    }
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Returns only when this client is done, which is what keeps the line to one client at a time.
    serveClient(client);
    ::close(client);
  }
}

void NetworkConverter::serveClient(int client) {
  const int line = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line < 0) return;
  // The converter's serial side: raw 8N1 at its rate; what waited on the
  // line from before this client is not for it.
  termios tio{};
  ::tcgetattr(line, &tio);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&tio, SpeedOf(rate_));
  cfsetospeed(&tio, SpeedOf(rate_));
  ::tcsetattr(line, TCSANOW, &tio);
  ::tcflush(line, TCIOFLUSH);
  // A copy for this client: a rate it sets ends with its connection, and the next client starts
  // again at the constructor's rate.
  int rate = rate_;
  TelnetServer telnet(client, line, rate);
  uint8_t buffer[512];
  for (;;) {
    pollfd fds[4] = {{client, POLLIN, 0}, {line, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {dropPipe_[0], POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[3].revents != 0) {
      // Emptied completely, so several drop requests made together end one connection and not the
      // next one too.
      for (uint8_t b; ::read(dropPipe_[0], &b, 1) > 0;) {
      }
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the client left
      if (n > 0) {
        if (kind_ == Kind::Tcp) {
          WriteLine(line, buffer, static_cast<size_t>(n));
        } else {
          telnet.feed(buffer, static_cast<size_t>(n));
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(line, buffer, sizeof buffer);
      if (n > 0) {
        std::vector<uint8_t> out;
        for (ssize_t i = 0; i < n; ++i) {
          out.push_back(buffer[i]);
          // Only the Telnet side needs 0xFF doubled; over raw TCP the extra byte would reach the
          // client as data.
          if (kind_ == Kind::Rfc2217 && buffer[i] == IAC) out.push_back(IAC);
        }
        if (!SendAll(client, out.data(), out.size())) break;
      }
    }
  }
  ::close(line);
}

}  // namespace ekvosim
