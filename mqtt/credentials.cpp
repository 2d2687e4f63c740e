/*
 * Reads a user name and password from a file that must first pass an ownership and permission
 * check, and derives the user name of each connection from them. ReadCredentials runs
 * CheckSecretFile before it opens the file; LoginsFrom needs the user found there, and LoginUser
 * needs the mode LoginsFrom chose. Failures come back as false with a reason in why, and no state
 * is kept between calls.
 */
#include "mqtt/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace ekvo::mqtt {

namespace {
// Carriage return counts as blank because getline takes off only the newline: a file with CRLF
// line ends would otherwise leave one at the end of the password.
std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}
}  // namespace

bool CheckSecretFile(const std::string& path, const std::string& what, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = what + " " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = what + " " + path + " is not a file";
    return false;
  }
  // A secret others can read, or a file another user can change, is none.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != ::geteuid()) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = what + " " + path + " can be read or written by others (mode " + mode +
          "): chmod 600 it, owned by the agent's user";
    return false;
  }
  return true;
}

bool ReadCredentials(const std::string& path, std::string& user, std::string& password, std::string& why) {
  if (!CheckSecretFile(path, "the credentials file", why)) return false;
  std::ifstream in(path);
  if (!in) {
    why = "the credentials file " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  user.clear();
  password.clear();
  while (std::getline(in, line)) {
    ++number;
    const std::string t = Trimmed(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // The first = splits the line, so a password may hold more of them: "password = a=b" gives
    // a=b. Without an = the key stays empty and the line is refused below.
    const size_t eq = t.find('=');
    const std::string key = eq == std::string::npos ? std::string() : Trimmed(t.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : Trimmed(t.substr(eq + 1));
    if (key == "user") {
      user = value;
    } else if (key == "password") {
      password = value;
    } else {
      // The line is not shown: it may hold the password.
      why = path + ":" + std::to_string(number) + ": not a \"user = ...\" or \"password = ...\" line";
      return false;
    }
  }
  if (user.empty()) {
    why = "the credentials file " + path + " has no \"user = ...\" line";
    return false;
  }
  return true;
}

// With per-client logins, user "hq" and part "tools" give "hq/tools".
std::string LoginUser(Logins logins, const std::string& user, const std::string& part) {
  if (logins == Logins::Single || part.empty()) return user;
  return user + "/" + part;
}

bool LoginsFrom(bool perClient, const std::string& user, Logins& out, std::string& why) {
  out = perClient ? Logins::PerClient : Logins::Single;
  if (perClient && user.empty()) {
    why = "logins = per-client needs credentials = FILE: each connection logs in as a user of its own (USER/...) "
          "with the file's password";
    return false;
  }
  return true;
}

}  // namespace ekvo::mqtt
