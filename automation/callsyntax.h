// The calls autocall takes on its command line:
//
//   Member                      a property read, or a method without arguments
//   Member(5, 1.5, "text", true, &name)
//
// integers (a long), doubles (with a point or an exponent), strings in
// double quotes (\" and \\ inside), true/false, and &name for a by-reference
// variable.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "automation/client.h"

namespace automation {

struct CallArg {
  Value value;      // when ref is empty
  std::string ref;  // the variable's name for &name
};

struct CallSpec {
  std::string member;
  bool parens = false;
  std::vector<CallArg> args;
};

// Throws std::invalid_argument saying what is wrong and where.
CallSpec ParseCall(std::string_view text);

}  // namespace automation
