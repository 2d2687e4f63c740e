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

}  // namespace ekvo::mqtt
