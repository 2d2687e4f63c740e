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

namespace ekvodemo {

// An automation value: empty, long, double, string (UTF-8) or boolean.
using Value = std::variant<std::monostate, int32_t, double, std::string, bool>;

// One argument: a value, or a variable passed by reference whose value goes
// in and receives what the member gives back.
struct Arg {
  Value value;
  Value* slot = nullptr;

  Arg(int32_t v) : value(v) {}
  Arg(double v) : value(v) {}
  Arg(bool v) : value(v) {}
  Arg(std::string v) : value(std::move(v)) {}
  static Arg ref(Value& variable) {
    Arg a{std::string()};
    a.value = variable;
    a.slot = &variable;
    return a;
  }
};

// An automation error: the HRESULT, its source and description.
class OleError : public std::runtime_error {
 public:
  OleError(int32_t hresult, std::string source, std::string description)
      : std::runtime_error(description), hresult_(hresult), source_(std::move(source)),
        description_(std::move(description)) {}
  int32_t hresult() const { return hresult_; }
  const std::string& source() const { return source_; }
  const std::string& description() const { return description_; }

 private:
  int32_t hresult_;
  std::string source_;
  std::string description_;
};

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
