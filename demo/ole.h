// The window's hold on the automation object: calls by member name and
// property reads, as a late-bound variant does. The window gets the object
// from a factory, so it can be built and opened even when the automation
// runtime has no object to give.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automation/client.h"

namespace ekvodemo {

// Values, arguments and errors are those of the automation client.
using Value = automation::Value;
using Arg = automation::Arg;
using OleError = automation::Error;

class OleObject {
 public:
  virtual ~OleObject() = default;
  virtual Value call(std::string_view member, std::vector<Arg> args) = 0;
  virtual Value get(std::string_view property) = 0;
};

// Creates the object by its ProgID; throws OleError (or another
// std::exception) when it cannot.
using OleFactory = std::function<std::unique_ptr<OleObject>(const std::string& progId)>;

// The automation runtime's object: a server process of its own on the
// session bus.
std::unique_ptr<OleObject> CreateOleObject(const std::string& progId);

}  // namespace ekvodemo
