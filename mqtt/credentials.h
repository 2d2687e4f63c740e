// The login of a program on the chain's broker, from a file of its own:
// "user = ..." and "password = ..." lines (blank lines and # or ; comments),
// readable by its user alone. The shop's agent and the head office read
// theirs alike.
#pragma once

#include <string>

namespace ekvo::mqtt {

// A file that holds a secret (a broker password, the shop page's token): a
// regular file that only its owner, the program's user, reads and writes.
// False with why, in which what names the file ("the credentials file").
bool CheckSecretFile(const std::string& path, const std::string& what, std::string& why);

// Reads a credentials file; false with why (the file, and the line where
// one is wrong, never the line itself: it may hold the password).
bool ReadCredentials(const std::string& path, std::string& user, std::string& password, std::string& why);

// How a program logs in on the broker. Single: every connection with the
// credentials' user (a password file and access rules, which do not bind a
// login to a client id). PerClient: each connection as a login of its own,
// bound on the broker to that connection's client id, all with the
// credentials' one password (contrib/mosquitto/ekvo-broker-logins makes them).
enum class Logins { Single, PerClient };

// The user name of one connection: the credentials' user, or with per-client
// logins "USER/PART" where part names the connection (empty: the program's
// main connection, which logs in as USER).
std::string LoginUser(Logins logins, const std::string& user, const std::string& part);

// The logins a configuration asks for (logins = per-client: perClient true);
// false with why when per-client logins have no user to be made of (no
// credentials file).
bool LoginsFrom(bool perClient, const std::string& user, Logins& out, std::string& why);

}  // namespace ekvo::mqtt
