// The login of a program on the chain's broker, from a file of its own:
// "user = ..." and "password = ..." lines (blank lines and # or ; comments),
// readable by its user alone. The shop's agent and the head office read
// theirs alike.
#pragma once

#include <string>

namespace ekvo::mqtt {

// Whether path is a file that no one but its owner may read or write (and,
// when owned, this process's user's own): false with why, which names it
// as named ("the credentials file PATH ...").
bool CheckSecretFile(const std::string& named, const std::string& path, bool owned, std::string& why);

// Reads a credentials file; false with why (the file, and the line where
// one is wrong, never the line itself: it may hold the password).
bool ReadCredentials(const std::string& path, std::string& user, std::string& password, std::string& why);

}  // namespace ekvo::mqtt
