// The automation client: creates an automation object by its ProgID (a
// server process of its own, started through the session bus's activation
// file) or attaches to the shared server on the well-known name, and calls
// its members late-bound, by name, as a Windows client calls IDispatch.
//
//   auto offLine = automation::Object::create("EkvoServer.OffLine");
//   automation::Value mv;
//   bool ok = std::get<bool>(offLine.call("EcrType_", {automation::Arg::ref(mv)}));
//   int lastErr = std::get<int32_t>(offLine.get("LastErr"));
//
// Member names are found case-insensitively through the object's
// introspection XML. Every failure is an automation::Error carrying the
// HRESULT with its Windows number, the source and the description.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace automation {

// HRESULTs with their Windows numbers.
inline constexpr int32_t S_OK_ = 0;
inline constexpr int32_t E_UNEXPECTED_ = static_cast<int32_t>(0x8000FFFF);
inline constexpr int32_t E_FAIL_ = static_cast<int32_t>(0x80004005);
inline constexpr int32_t DISP_E_UNKNOWNNAME_ = static_cast<int32_t>(0x80020006);
inline constexpr int32_t DISP_E_TYPEMISMATCH_ = static_cast<int32_t>(0x80020005);
inline constexpr int32_t DISP_E_BADPARAMCOUNT_ = static_cast<int32_t>(0x8002000E);
inline constexpr int32_t DISP_E_EXCEPTION_ = static_cast<int32_t>(0x80020009);
inline constexpr int32_t DISP_E_MEMBERNOTFOUND_ = static_cast<int32_t>(0x80020003);
inline constexpr int32_t CO_E_CLASSSTRING_ = static_cast<int32_t>(0x800401F3);      // no such ProgID
inline constexpr int32_t REGDB_E_CLASSNOTREG_ = static_cast<int32_t>(0x80040154);   // not registered
inline constexpr int32_t CO_E_SERVER_EXEC_FAILURE_ = static_cast<int32_t>(0x80080005);  // server did not start
inline constexpr int32_t RPC_E_DISCONNECTED_ = static_cast<int32_t>(0x80010108);    // server gone
inline constexpr int32_t RPC_E_SERVER_UNAVAILABLE_ = static_cast<int32_t>(0x800706BA);  // no session bus
inline constexpr int32_t RPC_E_TIMEOUT_ = static_cast<int32_t>(0x8001011F);      // no answer in time
inline constexpr int32_t E_ACCESSDENIED_ = static_cast<int32_t>(0x80070005);     // not this caller's object

class Error : public std::runtime_error {
 public:
  Error(int32_t hresult, std::string source, std::string description);
  int32_t hresult() const { return hresult_; }
  const std::string& source() const { return source_; }
  const std::string& description() const { return description_; }

 private:
  int32_t hresult_;
  std::string source_;
  std::string description_;
};

// An automation value: empty, long, double, string (UTF-8) or boolean.
using Value = std::variant<std::monostate, int32_t, double, std::string, bool>;

// One argument of a call: a value, or a by-reference slot whose value goes
// in (for in/out parameters) and receives the out value after the call.
struct Arg {
  Value value;
  Value* slot = nullptr;

  Arg(int32_t v) : value(v) {}
  Arg(double v) : value(v) {}
  Arg(bool v) : value(v) {}
  Arg(const char* v) : value(std::string(v)) {}
  Arg(std::string v) : value(std::move(v)) {}
  Arg(Value v) : value(std::move(v)) {}
  static Arg ref(Value& slot) {
    Arg a{slot};
    a.slot = &slot;
    return a;
  }
};

// A member as the introspection XML describes it.
struct Member {
  std::string name;
  int32_t dispId = 0;
  bool property = false;
  std::string help;
};

class Object {
 public:
  // A new object in a server process of its own; the process ends when the
  // object is released (or this process leaves the bus).
  static Object create(std::string_view progId);
  // The shared server on the well-known name (started by the bus when none
  // runs).
  static Object attach(std::string_view progId);

  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  ~Object();  // releases

  // Calls a method by name; returns its Value. By-reference slots receive
  // the out and in/out parameters.
  Value call(std::string_view member, std::vector<Arg> args = {});
  // Reads a property by name.
  Value get(std::string_view property);
  // A member name as the object spells it; throws DISP_E_UNKNOWNNAME.
  std::string resolve(std::string_view member) const;
  const std::vector<Member>& members() const;
  // The bus name the calls go to.
  const std::string& busName() const;
  // The process id of the server behind it (0 when the bus does not tell).
  int32_t serverPid() const;
  // Releases the object now (the destructor does it otherwise).
  void release();

  struct Impl;

 private:
  explicit Object(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The automation error for an error of the bus (its name and message). The
// source is the bus name the message begins with ("EkvoServer.OffLine: ..."),
// as the server writes it; a message without one has no source. progId is
// not used (kept for existing callers).
Error ErrorFromBus(const std::string& name, const std::string& message, std::string_view progId);

// "true"/"false", integers, doubles in the shortest form that reads back,
// strings in double quotes; empty as "".
std::string ToText(const Value& value);

}  // namespace automation
