// The serial device of a register port: the one rule for the link, which
// opens it, and the tools, which name it when it cannot be opened. Port
// 1..18 is $EKVO_PORTS_DIR/com<n> when the variable is set and not empty
// (with a "/" after the folder unless it ends with one), else
// /dev/ttyS<n-1>. Header-only; reads the environment at each call.
#pragma once

#include <cstdlib>
#include <string>

namespace ekvo {

// The device of port; empty for a number outside 1..18.
inline std::string PortDevicePath(int port) {
  if (port < 1 || port > 18) return {};
  const char* dir = std::getenv("EKVO_PORTS_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::string path(dir);
    if (path.back() != '/') path += '/';
    return path + "com" + std::to_string(port);
  }
  return "/dev/ttyS" + std::to_string(port - 1);
}

}  // namespace ekvo
