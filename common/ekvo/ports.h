// The device of a register port: the one rule for the link, which opens
// it, and the tools, which name it when it cannot be opened. Port 1..18 is
// $EKVO_PORTS_DIR/com<n> when the variable is set and not empty (with a "/"
// after the folder unless it ends with one), else /dev/ttyS<n-1>; unless
// EKVO_PORT_URL_<n> maps the port to a serial line over the network (a
// converter from Ethernet to serial): tcp://HOST:PORT (raw TCP, the
// converter's rate is fixed) or rfc2217://HOST:PORT (Telnet with the
// COM-PORT option, which sets the rate). Header-only; reads the environment
// at each call.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

// A network port: tcp://HOST:PORT or rfc2217://HOST:PORT. HOST is a name,
// an IPv4 address or an IPv6 address in brackets ([::1]).
struct PortUrl {
  enum class Kind { Tcp, Rfc2217 };
  Kind kind = Kind::Tcp;
  std::string host;  // without the brackets
  int tcpPort = 0;
};

// The URL parsed; nothing when it is not one of the two forms (a scheme in
// any letter case, no user, path or query, a TCP port 1..65535).
inline std::optional<PortUrl> ParsePortUrl(std::string_view text) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  PortUrl url;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme == "tcp") {
    url.kind = PortUrl::Kind::Tcp;
  } else if (scheme == "rfc2217") {
    url.kind = PortUrl::Kind::Rfc2217;
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  size_t colon;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    url.host = std::string(rest.substr(1, close - 1));
    if (url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
    colon = close + 1;
    if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    url.host = std::string(rest.substr(0, colon));
    for (char c : url.host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
      if (!ok) return std::nullopt;
    }
  }
  const std::string_view number = rest.substr(colon + 1);
  if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  url.tcpPort = std::stoi(std::string(number));
  if (url.tcpPort < 1 || url.tcpPort > 65535) return std::nullopt;
  return url;
}

// The environment variable that maps port to a URL: EKVO_PORT_URL_<n>.
// A name under .invalid never resolves (RFC 6761): it is told at once,
// without asking the name servers.
inline bool NeverResolves(std::string_view host) {
  constexpr std::string_view kInvalid = "invalid";
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() < kInvalid.size()) return false;
  const std::string_view tail = host.substr(host.size() - kInvalid.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if ((tail[i] | 0x20) != kInvalid[i]) return false;
  }
  return host.size() == kInvalid.size() || host[host.size() - kInvalid.size() - 1] == '.';
}

inline std::string PortUrlVariable(int port) { return "EKVO_PORT_URL_" + std::to_string(port); }

// What EKVO_PORT_URL_<port> says (empty: the port is a serial device).
inline std::string PortUrlText(int port) {
  if (port < 1 || port > 18) return {};
  const char* url = std::getenv(PortUrlVariable(port).c_str());
  return url != nullptr ? std::string(url) : std::string();
}

// What port opens, as messages and the wire trace name it: its URL or its
// device; empty for a number outside 1..18.
inline std::string PortTarget(int port) {
  std::string url = PortUrlText(port);
  return url.empty() ? PortDevicePath(port) : url;
}

// The words a converter says before it hangs up on a connection it will
// not serve (ser2net: "Port already in use", "Device open failure: ..."):
// the printable ASCII text that what came on the connection ends with,
// before a closing CR LF. Telnet commands (RFC 2217) in what came are left
// out when telnet is set. Empty when it ends otherwise; at most
// kConverterWordsMax characters are kept.
inline constexpr size_t kConverterWordsMax = 80;
inline std::string ConverterWords(std::string_view received, bool telnet) {
  constexpr unsigned char kIac = 0xFF, kSb = 0xFA, kWill = 0xFB;
  std::string text;
  for (size_t i = 0; i < received.size(); ++i) {
    const auto c = static_cast<unsigned char>(received[i]);
    if (!telnet || c != kIac) {
      text += static_cast<char>(c);
      continue;
    }
    if (i + 1 >= received.size()) break;
    const auto command = static_cast<unsigned char>(received[i + 1]);
    if (command == kIac) {
      text += static_cast<char>(kIac);
      ++i;
    } else if (command == kSb) {
      // A subnegotiation runs up to IAC SE.
      const size_t end = received.find("\xFF\xF0", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else {
      // WILL, WONT, DO and DONT name an option; other commands stand alone.
      i += command >= kWill ? 2 : 1;
    }
  }
  if (text.size() < 3 || text.compare(text.size() - 2, 2, "\r\n") != 0) return {};
  text.resize(text.size() - 2);
  size_t start = text.size();
  while (start > 0 && text[start - 1] >= 0x20 && text[start - 1] <= 0x7E) --start;
  std::string line = text.substr(start);
  if (line.size() > kConverterWordsMax) line.resize(kConverterWordsMax);
  return line;
}

}  // namespace ekvo
