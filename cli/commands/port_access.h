// What `ekvo ports` knows about the ports of this machine, for the other
// commands that name them (ekvo detect): whether this user may open a
// serial device and why not, and the serial devices there are.
#pragma once

#include <string>
#include <vector>

namespace ekvocli {

// "can be opened", or why not ("cannot be opened: it belongs to the group
// dialout, and you are not in it (...)", "missing (...)").
std::string DeviceAccess(const std::string& path);
inline bool CanOpen(const std::string& access) { return access == "can be opened"; }

// The serial devices of this machine: /dev/ttyUSB*, /dev/ttyACM* and the
// /dev/ttyS* with a UART behind them, in that order.
std::vector<std::string> SerialDevices();

}  // namespace ekvocli
