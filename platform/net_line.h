// A register's serial line behind a converter from Ethernet to serial:
// raw TCP or Telnet with the COM-PORT option (RFC 2217). Internal to
// platform/; the link sees it as any SerialDevice.
#pragma once

#include <memory>
#include <string>

#include "platform/serial.h"

namespace ekvo::platform::detail {

// Connects port to url at rate (ignored over raw TCP). Null when the URL
// does not parse, the host does not resolve, the connection is refused or
// not made in time, or an RFC 2217 converter refuses the option or the
// rate.
std::unique_ptr<SerialDevice> openNetworkLine(int port, int rate, const std::string& url);

}  // namespace ekvo::platform::detail
