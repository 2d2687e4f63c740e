// The type information of an automation object: its interface as the
// introspection XML describes it (the server's registered XML with its
// annotations, or the object's live introspection). Clients find members
// here by name, case-insensitively, as GetIDsOfNames did.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

// One parameter of a method in the order of its parameter list.
struct ParamInfo {
  enum class Dir { In, Out, InOut };
  std::string name;
  char type = 0;  // D-Bus type: 'i', 'd', 's', 'b'
  Dir dir = Dir::In;
  std::string help;  // its documentation annotation, when the XML has one
};

struct MemberInfo {
  std::string name;
  int32_t dispId = 0;  // 0 when the XML gives none
  bool property = false;
  std::string help;        // the member's documentation annotation
  std::string resultHelp;  // the return value's
  char resultType = 0;  // property type or the return value's type; 0: none
  std::vector<ParamInfo> params;  // methods only
  std::string inSignature;        // as on the bus
  std::string outSignature;       // as on the bus (return value first)
  std::vector<std::string> inNames, outNames;
};

struct TypeInfo {
  std::string interfaceName;
  std::map<std::string, std::string> annotations;  // of the interface
  std::vector<MemberInfo> members;                 // in the XML's order

  // Case-insensitive lookup; null when no member has the name.
  const MemberInfo* find(std::string_view name) const;
};

// Parses introspection XML and returns the interface of that name (when the
// name is empty: the one with the most members outside org.freedesktop.DBus,
// the first of them on a tie). Throws
// std::runtime_error for XML that does not parse or lacks the interface.
TypeInfo ParseIntrospection(std::string_view xml, std::string_view interfaceName = {});

}  // namespace automation
