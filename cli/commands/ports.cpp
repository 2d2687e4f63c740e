// ekvo ports: the ports folder's com<N> links and the serial devices of
// this machine, with whether this user may open them, and the network
// ports of the configuration, with whether each takes a TCP connection;
// ekvo ports link N DEVICE makes port N point at a device.
//
//   $ ekvo ports
//   Ports folder /home/shop/ekvo-ports (EKVO_PORTS_DIR):
//     com3 -> /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10XXXXX-if00-port0  can be opened
//   Serial devices:
//     /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10XXXXX-if00-port0 -> /dev/ttyUSB0  can be opened
//     /dev/ttyUSB0  can be opened
//     /dev/ttyS0  cannot be opened: it belongs to the group dialout, and you are not in it
//     /dev/ttyS1  cannot be opened: only root can use it (owner root, group root, mode 0600); ...
//   Network ports:
//     port 4 -> rfc2217://10.0.0.7:4001  answers a TCP connect
//     port 5 -> tcp://10.0.0.8:4001  does not answer: Connection refused
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/port_access.h"
#include "ekvo/language_format.h"
#include "ekvo/ports.h"

namespace ekvocli {

namespace {

namespace fs = std::filesystem;

std::string PortsFolder() {
  const char* dir = std::getenv("EKVO_PORTS_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool InGroup(gid_t group) {
  if (getegid() == group) return true;
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
  if (n > 0 && getgroups(n, groups.data()) == n) {
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  }
  return false;
}

// Whether the user's account lists the group (it may have been added since
// this login, which then does not have it yet).
bool AccountInGroup(gid_t group) {
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr) return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<size_t>(n));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

std::string DeviceAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("missing ({})", std::strerror(errno));
  if (!S_ISCHR(st.st_mode)) return "not a serial device";
  if (::access(path.c_str(), R_OK | W_OK) == 0) return "can be opened";
  const group* g = getgrgid(st.st_gid);
  const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
  // Joining the device's group helps only when the group may read and
  // write it, and only a group meant for users: the group root is not.
  const bool groupCanUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (!groupCanUse || st.st_gid == 0) {
    const passwd* owner = getpwuid(st.st_uid);
    const std::string ownerName = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
    return fmt::format("cannot be opened: only {} can use it (owner {}, group {}, mode {:04o}); a udev rule can "
                       "give it to the group dialout (/usr/share/doc/ekvo/examples/99-ekvo.rules)",
                       st.st_uid == 0 ? "root" : "its owner " + ownerName, ownerName, name, st.st_mode & 07777);
  }
  if (InGroup(st.st_gid)) return "cannot be opened: permission denied";
  if (AccountInGroup(st.st_gid)) {
    return fmt::format("cannot be opened: you joined the group {} after this login; log in again", name);
  }
  return fmt::format("cannot be opened: it belongs to the group {}, and you are not in it (sudo adduser $USER {}, "
                     "then log in again)",
                     name, name);
}

namespace {

std::string Access(const std::string& path) { return DeviceAccess(path); }

std::vector<std::string> Matching(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(entry.path().string());
  }
  // ttyS2 before ttyS10.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

// A ttyS device with a UART behind it (the kernel makes the device files
// whether or not there is one).
bool HasUart(const std::string& device) {
  std::ifstream type("/sys/class/tty/" + fs::path(device).filename().string() + "/type");
  int value = 0;
  return !(type >> value) || value != 0;
}

}  // namespace

std::vector<std::string> SerialDevices() {
  std::vector<std::string> out;
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
    for (const std::string& device : Matching("/dev", prefix)) {
      if (std::string(prefix) == "ttyS" && !HasUart(device)) continue;
      out.push_back(device);
    }
  }
  return out;
}

namespace {

// Whether something takes a TCP connection at the URL's host and port;
// "answers a TCP connect", or why not.
constexpr int kConnectBoundMs = 3000;  // as the link's own wait for a connection

std::string TcpAnswer(const std::string& text) {
  const std::optional<ekvo::PortUrl> url = ekvo::ParsePortUrl(text);
  if (!url) return "not tcp://HOST:PORT or rfc2217://HOST:PORT";
  if (ekvo::NeverResolves(url->host)) return fmt::format("does not answer: host {} not found", url->host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int r = ::getaddrinfo(url->host.c_str(), std::to_string(url->tcpPort).c_str(), &hints, &found); r != 0)
    return fmt::format("does not answer: host {} not found ({})", url->host, ::gai_strerror(r));
  int error = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr && error != 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      socklen_t length = sizeof error;
      if (::poll(&p, 1, kConnectBoundMs) != 1) {
        error = ETIMEDOUT;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (error != 0) return fmt::format("does not answer: {}", std::strerror(error));
  return "answers a TCP connect";
}

int RunPorts() {
  const std::string folder = PortsFolder();
  if (folder.empty()) {
    std::printf("No ports folder (EKVO_PORTS_DIR or [ports] dir in the configuration file): port N is "
                "/dev/ttyS<N-1>.\n");
  } else {
    std::printf("Ports folder %s:\n", folder.c_str());
    bool any = false;
    for (int n = 1; n <= 18; ++n) {
      const std::string link = fmt::format("{}/com{}", folder, n);
      std::error_code ec;
      const auto status = fs::symlink_status(link, ec);
      if (ec || !fs::exists(status)) continue;
      any = true;
      if (fs::is_symlink(status)) {
        const std::string target = fs::read_symlink(link, ec).string();
        std::printf("  com%d -> %s  %s\n", n, target.c_str(), Access(link).c_str());
      } else {
        std::printf("  com%d  %s\n", n, Access(link).c_str());
      }
    }
    if (!any) std::printf("  no port links yet (ekvo ports link N DEVICE)\n");
  }
  std::printf("Serial devices:\n");
  bool any = false;
  for (const std::string& id : Matching("/dev/serial/by-id", "")) {
    std::error_code ec;
    const std::string target = fs::canonical(id, ec).string();
    std::printf("  %s -> %s  %s\n", id.c_str(), ec ? "?" : target.c_str(), Access(id).c_str());
    any = true;
  }
  for (const std::string& device : SerialDevices()) {
    std::printf("  %s  %s\n", device.c_str(), Access(device).c_str());
    any = true;
  }
  if (!any) std::printf("  none found\n");
  // The ports the configuration file (or EKVO_PORT_URL_<N>) maps to a
  // converter on the network.
  std::vector<int> network;
  for (int n = 1; n <= 18; ++n)
    if (!ekvo::PortUrlText(n).empty()) network.push_back(n);
  if (!network.empty()) {
    std::printf("Network ports:\n");
    for (int n : network) {
      const std::string url = ekvo::PortUrlText(n);
      std::printf("  port %d -> %s  %s\n", n, url.c_str(), TcpAnswer(url).c_str());
    }
  }
  return 0;
}

int RunLink(int port, const std::string& device) {
  const std::string folder = PortsFolder();
  if (folder.empty()) {
    Fail("ports link", "no ports folder: set [ports] dir in the configuration file (or EKVO_PORTS_DIR)");
    return kUsage;
  }
  std::error_code ec;
  std::string target = device;
  if (!target.empty() && target[0] != '/') target = fs::absolute(target, ec).lexically_normal().string();
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    Fail("ports link", fmt::format("{}: {}", target, std::strerror(errno)));
    return kFailed;
  }
  if (!S_ISCHR(st.st_mode)) {
    Fail("ports link", fmt::format("{} is not a serial device", target));
    return kFailed;
  }
  fs::create_directories(folder, ec);
  const std::string link = fmt::format("{}/com{}", folder, port);
  const auto status = fs::symlink_status(link, ec);
  if (fs::exists(status) && !fs::is_symlink(status)) {
    Fail("ports link", fmt::format("{} exists and is not a link: left as it is", link));
    return kFailed;
  }
  const std::string before = fs::is_symlink(status) ? fs::read_symlink(link, ec).string() : std::string();
  // Made under another name and renamed over the old link: the port is
  // never missing in between.
  const std::string temp = fmt::format("{}/.com{}.{}", folder, port, getpid());
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), link.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    Fail("ports link", fmt::format("cannot make {}: {}", link, std::strerror(saved)));
    return kFailed;
  }
  std::printf("com%d -> %s%s  %s\n", port, target.c_str(),
              before.empty() || before == target ? "" : fmt::format(" (was {})", before).c_str(),
              Access(link).c_str());
  return 0;
}

}  // namespace

void AddPortsCommand(CLI::App& app, Tool& tool) {
  CLI::App* ports =
      app.add_subcommand("ports", ekvo::tr("the port links and the serial devices of this machine, and whether you may "
                                           "open them, the network ports of the configuration, and whether each "
                                           "answers; ports link N DEVICE makes a port link"));
  ports->footer(
      "Examples:\n"
      "  ekvo ports\n"
      "  ekvo ports link 3 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10XXXXX-if00-port0\n"
      "\n"
      "Port N is the link com<N> in the ports folder ([ports] dir of the configuration file, or\n"
      "EKVO_PORTS_DIR); without a folder it is /dev/ttyS<N-1>. Serial devices usually belong to the\n"
      "group dialout: sudo adduser $USER dialout, then log in again. A device of root's alone needs a\n"
      "udev rule that gives it to that group (/usr/share/doc/ekvo/examples/99-ekvo.rules).\n"
      "A network port ([port N] url = tcp://HOST:PORT or rfc2217://HOST:PORT in the configuration\n"
      "file, or EKVO_PORT_URL_<N>) is shown with whether its converter takes a TCP connection;\n"
      "ekvo detect N asks it which register is there.");
  tool.on(ports, [] { return RunPorts(); }, Registers::None);

  struct LinkArgs {
    int port = 0;
    std::string device;
  };
  auto args = std::make_shared<LinkArgs>();
  CLI::App* link = ports->add_subcommand("link", ekvo::tr("points port N at DEVICE: the link com<N> in the ports folder"));
  link->add_option("N", args->port, "port number 1..18")->required()->check(CLI::Range(1, 18));
  link->add_option("DEVICE", args->device, "the serial device, best by its stable name in /dev/serial/by-id/")
      ->required();
  link->footer("Example:\n  ekvo ports link 3 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10XXXXX-if00-port0");
  tool.on(link, [args] { return RunLink(args->port, args->device); }, Registers::None);
}

}  // namespace ekvocli
