/*
 * Builds the text of the activation file and takes the built-in interface description, then puts
 * both under the folder DbusDataDir() picks from the environment. Writing and removal each ask
 * that function first, so they meet at the same place only while the environment stays the same.
 * Work stops at the first failure with the reason in error, so one file may already have changed
 * when a call returns false.
 */
#include "server/registration.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "server/members.h"

namespace ekvoserver {

namespace fs = std::filesystem;

namespace {

// Writes a whole file through a temporary one beside it, so a reader never
// sees half of it.
bool writeFile(const fs::path& path, const std::string& text, std::string& error) {
  {
    // Unchanged: nothing to write (and the bus need not reread its folders).
    std::ifstream in(path, std::ios::binary);
    std::ostringstream old;
    old << in.rdbuf();
    if (in && old.str() == text) return true;
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    error = "cannot create " + path.parent_path().string() + ": " + ec.message();
    return false;
  }
  // The process id keeps two processes registering at once off each other's temporary file. It
  // lies in the target's folder so that the rename stays within one file system.
  const fs::path tmp = path.string() + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the check, since text still in the buffer could fail to reach the disk after
    // the stream was found good.
    out.flush();
    if (!out) {
      error = "cannot write " + tmp.string() + ": " + std::strerror(errno);
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    error = "cannot write " + path.string() + ": " + ec.message();
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

fs::path servicePath(const std::string& dir) { return fs::path(dir) / "services" / (std::string(kProgId) + ".service"); }
fs::path interfacePath(const std::string& dir) {
  return fs::path(dir) / "interfaces" / (std::string(kInterface) + ".xml");
}

}  // namespace

std::string DbusDataDir(std::string& error) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/dbus-1";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/dbus-1";
  error = "neither XDG_DATA_HOME nor HOME names an absolute folder";
  return {};
}

// A single quote closes the quoted text, adds an escaped quote and opens it again: /opt/it's
// becomes '/opt/it'\''s'. An empty path becomes ''.
std::string QuoteExec(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._+-@") == std::string::npos;
  if (plain) return path;
  std::string q = "'";
  for (char ch : path) {
    if (ch == '\'')
      q += "'\\''";
    else
      q += ch;
  }
  return q + "'";
}

bool WriteRegistration(const std::string& serverPath, std::string& error) {
  // A line break would end the Exec= line early and turn the rest of the path into further lines
  // of the activation file.
  if (serverPath.find_first_of("\r\n") != std::string::npos) {
    error = "the program's path holds a line break";
    return false;
  }
  const std::string dir = DbusDataDir(error);
  if (dir.empty()) return false;
  const std::string service = std::string("[D-BUS Service]\nName=") + kProgId + "\nExec=" + QuoteExec(serverPath) +
                              " -Automation\n";
  return writeFile(servicePath(dir), service, error) && writeFile(interfacePath(dir), kOffLineXml, error);
}

bool RemoveRegistration(std::string& error) {
  const std::string dir = DbusDataDir(error);
  if (dir.empty()) return false;
  for (const fs::path& p : {servicePath(dir), interfacePath(dir)}) {
    std::error_code ec;
    // A file that is not there sets no error, so removing twice succeeds.
    fs::remove(p, ec);
    if (ec) {
      error = "cannot remove " + p.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace ekvoserver
