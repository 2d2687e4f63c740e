// The serial device of one register port. The only place that knows POSIX
// terminals and sockets; port numbers become device names or network URLs
// by the rule of ekvo/ports.h, which the tools read too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ekvo::platform {

// Result of one transfer: completed, failed, or timed out (reads only).
enum class IoResult : int { Ok = 0, Failed = 1, TimedOut = 2 };

// A time-out that never expires.
inline constexpr int kNoTimeLimit = -1;

// The line a port opens: a serial device, or a serial line over the
// network when the port is mapped to a URL (ekvo/ports.h). Both give the
// same results for the same faults.
class SerialDevice {
 public:
  // Opens the port exclusively in raw 8N1 at rate with no flow control,
  // DTR and RTS cleared where the device has modem lines, and pending
  // input and output discarded. Null when the port number or rate is not
  // usable, the device is missing, or another holder has it. A network
  // port connects instead (a URL that does not parse, a host that does not
  // resolve and a refused connection are a port that cannot be opened);
  // over RFC 2217 it sets the rate and 8N1 and purges the converter's
  // buffers, over raw TCP the rate is the converter's.
  static std::unique_ptr<SerialDevice> open(int port, int rate);

  virtual ~SerialDevice() = default;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Reads one byte, waiting at most timeoutMs (kNoTimeLimit: no limit).
  IoResult readByte(uint8_t& byte, int timeoutMs);
  // Takes one byte that has already arrived, without waiting: Ok, or
  // TimedOut when none is there. The fault hook is not asked: the link only
  // looks whether stale input waits before it sends a command.
  IoResult takePending(uint8_t& byte);
  // Writes all bytes within timeoutMs for the whole write; written tells how
  // many went out. A time-out is Failed.
  IoResult write(const uint8_t* bytes, size_t count, int timeoutMs, size_t& written);
  // Waits until everything written has been transmitted.
  bool drain();
  // Releases exclusivity and closes. False when the system refused the
  // close; the device then stays usable.
  bool close() { return closeLine(); }

  int port() const { return port_; }
  // Whether the far end closed or reset the connection (the converter of
  // a network line; a serial device never does): reads then fail at once.
  // words: what the converter said before it hung up (ConverterWords of
  // ekvo/ports.h), empty when it said nothing.
  virtual bool hungUp(std::string& words) const {
    words.clear();
    return false;
  }

 protected:
  explicit SerialDevice(int port) : port_(port) {}
  // The transfers of the line itself, behind the seams of this class.
  virtual IoResult readOne(uint8_t& byte, int timeoutMs) = 0;
  virtual IoResult writeAll(const uint8_t* bytes, size_t count, int timeoutMs, size_t& written) = 0;
  virtual bool drainLine() = 0;
  virtual bool closeLine() = 0;

 private:
  int port_;
};

// How many times a device was opened in this process (for tests that must
// tell a reopen from none).
uint64_t serialOpenCount();
// How many reads in this process waited for a byte and ran out of time
// (reads that only looked, with no time to wait, are not counted): for
// tests that must tell a wait that was sat out from a line that failed.
uint64_t serialReadTimeoutCount();

// Fault seam for tests. Some failures of a real line cannot be made on a
// pseudo-terminal (a read or a drain that the driver refuses); a test can
// install a hook that is asked before every open, byte read, write and
// drain of any device of this process. When it answers true the operation
// fails as if the system had refused it, before the device is touched: an
// open gives no device, a read Failed (nothing consumed), a write Failed
// with nothing written, a drain false. With no hook (the default) every
// operation is unchanged; the cost is one atomic load.
enum class SerialOp { Open, Read, Write, Drain };
using SerialFaultHook = bool (*)(SerialOp op, int port, void* context);
// Installs hook (null removes it). Not to be changed while another thread
// is inside a transfer.
void setSerialFaultHook(SerialFaultHook hook, void* context);

// Observer seam for benchmarks: told, on the caller's thread, of every
// byte a read returns (op Read, as it returns) and of every write (op
// Write, just before it goes out), with the monotonic time in
// microseconds. It sees the link's own time stamps of its traffic. With no
// observer (the default) the cost is one atomic load.
struct SerialEvent {
  SerialOp op;
  int port;
  const uint8_t* bytes;
  size_t count;
  int64_t monotonicUs;
};
using SerialObserver = void (*)(const SerialEvent& event, void* context);
// Installs observer (null removes it); as for the fault hook, not while
// another thread is inside a transfer.
void setSerialObserver(SerialObserver observer, void* context);

}  // namespace ekvo::platform
