/*
 * Turns introspection XML into a TypeInfo in two stages. Expat drives Parser, which gathers the
 * interfaces as raw strings in document order; ParseIntrospection then picks one of them, and
 * build() checks its types and works out directions and the return value. Since build() sees just
 * the chosen interface, an unsupported type in another one raises no error.
 */
#include "automation/typeinfo.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace automation {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr const char* kDocString = "org.freedesktop.DBus.DocString";

struct RawArg {
  std::string name;
  std::string type;
  bool out = false;
  bool inOut = false;   // annotated
  bool retVal = false;  // annotated
  std::string help;
};

struct RawMember {
  std::string name;
  bool property = false;
  std::string type;
  std::map<std::string, std::string> annotations;
  std::vector<RawArg> args;
};

struct RawInterface {
  std::string name;
  std::map<std::string, std::string> annotations;
  std::vector<RawMember> members;
};

// The stack holds the names of the open elements, so start() accepts an element only under the
// parent it expects. Children attach to the last interface, member or argument pushed, which works
// because expat reports elements in document order.
struct Parser {
  std::vector<RawInterface> interfaces;
  std::vector<std::string> stack;
  std::string error;

  // Expat passes names and values alternately, ended by a null, hence the step of two.
  static const char* attr(const XML_Char** atts, const char* name) {
    for (size_t i = 0; atts[i] != nullptr; i += 2)
      if (std::strcmp(atts[i], name) == 0) return atts[i + 1];
    return nullptr;
  }

  void start(const char* el, const XML_Char** atts) {
    // Taken before the push; afterwards the top of the stack is the element itself.
    const std::string parent = stack.empty() ? std::string() : stack.back();
    stack.emplace_back(el);
    const char* name = attr(atts, "name");
    if (std::strcmp(el, "interface") == 0 && parent == "node") {
      interfaces.push_back(RawInterface{name ? name : "", {}, {}});
    } else if ((std::strcmp(el, "method") == 0 || std::strcmp(el, "property") == 0) && parent == "interface" &&
               !interfaces.empty()) {
      RawMember m;
      m.name = name ? name : "";
      m.property = std::strcmp(el, "property") == 0;
      if (const char* t = attr(atts, "type")) m.type = t;
      interfaces.back().members.push_back(std::move(m));
    } else if (std::strcmp(el, "arg") == 0 && parent == "method" && !interfaces.empty() &&
               !interfaces.back().members.empty()) {
      RawArg a;
      a.name = name ? name : "";
      if (const char* t = attr(atts, "type")) a.type = t;
      const char* dir = attr(atts, "direction");
      // An argument without a direction counts as an input.
      a.out = dir != nullptr && std::strcmp(dir, "out") == 0;
      interfaces.back().members.back().args.push_back(std::move(a));
    } else if (std::strcmp(el, "annotation") == 0 && !interfaces.empty()) {
      const char* value = attr(atts, "value");
      std::string key = name ? name : "", val = value ? value : "";
      RawInterface& itf = interfaces.back();
      if (parent == "interface") {
        itf.annotations[key] = val;
      } else if ((parent == "method" || parent == "property") && !itf.members.empty()) {
        itf.members.back().annotations[key] = val;
      } else if (parent == "arg" && !itf.members.empty() && !itf.members.back().args.empty()) {
        RawArg& a = itf.members.back().args.back();
        if (key == "EkvoServer.InOut") a.inOut = val == "true";
        if (key == "EkvoServer.RetVal") a.retVal = val == "true";
        if (key == kDocString) a.help = val;
      }
    }
  }
  void end() {
    if (!stack.empty()) stack.pop_back();
  }
};

// Accepts exactly one basic type: "s" passes, while "as" or an empty signature throws. The size
// test comes first so that sig[0] is read only when it exists.
char basicType(const std::string& sig, const std::string& where) {
  if (sig.size() != 1 || std::strchr("idsb", sig[0]) == nullptr)
    throw std::runtime_error("unsupported type \"" + sig + "\" in " + where);
  return sig[0];
}

MemberInfo build(const RawMember& raw) {
  MemberInfo m;
  m.name = raw.name;
  m.property = raw.property;
  if (auto it = raw.annotations.find("EkvoServer.DispId"); it != raw.annotations.end())
    m.dispId = static_cast<int32_t>(std::strtol(it->second.c_str(), nullptr, 10));
  if (auto it = raw.annotations.find(kDocString); it != raw.annotations.end()) m.help = it->second;
  // Runs after the DocString lookup, so HelpString wins when a member has both.
  if (auto it = raw.annotations.find("EkvoServer.HelpString"); it != raw.annotations.end()) m.help = it->second;
  if (raw.property) {
    m.resultType = basicType(raw.type, raw.name);
    return m;
  }
  // Pointers into raw.args, which stays unchanged here; comparing them later tells the return
  // value from an argument of the same name.
  std::vector<const RawArg*> ins, outs;
  for (const RawArg& a : raw.args) (a.out ? outs : ins).push_back(&a);
  // The return value: the out argument so annotated, else the first one
  // named Value.
  const RawArg* ret = nullptr;
  // No break: if several outputs carry the annotation, the last one is taken.
  for (const RawArg* a : outs)
    if (a->retVal) ret = a;
  if (ret == nullptr)
    for (const RawArg* a : outs)
      if (a->name == "Value") {
        ret = a;
        break;
      }
  // An input and an output sharing a name are one InOut parameter. The return value is left out of
  // the match, so an input named Value beside a returned Value stays In.
  auto inBoth = [&](const RawArg* a) {
    if (a->inOut) return true;
    const auto& other = a->out ? ins : outs;
    return std::any_of(other.begin(), other.end(), [&](const RawArg* b) { return b->name == a->name && b != ret; });
  };
  // The return value leads the output signature and names but gets no entry in params.
  if (ret != nullptr) {
    m.resultType = basicType(ret->type, raw.name);
    m.resultHelp = ret->help;
    m.outSignature += ret->type;
    m.outNames.push_back(ret->name);
  }
  for (const RawArg* a : ins) {
    m.params.push_back(
        {a->name, basicType(a->type, raw.name), inBoth(a) ? ParamInfo::Dir::InOut : ParamInfo::Dir::In, a->help});
    m.inSignature += a->type;
    m.inNames.push_back(a->name);
  }
  // With input X of type i, output X of type i and output Value of type s, inSignature is "i",
  // outSignature is "si", outNames is Value, X, and params holds a single InOut X, added by the
  // loop above.
  for (const RawArg* a : outs) {
    if (a == ret) continue;
    m.outSignature += a->type;
    m.outNames.push_back(a->name);
    if (!inBoth(a)) m.params.push_back({a->name, basicType(a->type, raw.name), ParamInfo::Dir::Out, a->help});
  }
  return m;
}

}  // namespace

// The pointer refers into members, so it lasts only while that vector is unchanged.
const MemberInfo* TypeInfo::find(std::string_view name) const {
  for (const MemberInfo& m : members)
    if (sameName(m.name, name)) return &m;
  return nullptr;
}

TypeInfo ParseIntrospection(std::string_view xml, std::string_view interfaceName) {
  Parser p;
  // Owned here so that the expat parser is freed on the throwing paths too.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                                  XML_ParserFree);
  if (!parser) throw std::runtime_error("no memory for the XML parser");
  XML_SetUserData(parser.get(), &p);
  XML_SetElementHandler(
      parser.get(), [](void* d, const XML_Char* el, const XML_Char** atts) { static_cast<Parser*>(d)->start(el, atts); },
      [](void* d, const XML_Char*) { static_cast<Parser*>(d)->end(); });
  // The final argument marks this as the whole document, so an element left open is an error.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_ERROR)
    throw std::runtime_error(std::string("introspection XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) +
                             " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
  // Without a name: the object's own interface, the one with the most
  // members outside the bus's standard ones (an object may also carry a
  // small helper interface, as a client's own server its Release()).
  const RawInterface* chosen = nullptr;
  for (const RawInterface& itf : p.interfaces) {
    const bool wanted = interfaceName.empty() ? itf.name.rfind("org.freedesktop.DBus", 0) != 0
                                              : itf.name == interfaceName;
    // The strict comparison keeps the earlier interface on a tie: with 2, 5 and 5 members the
    // second is chosen.
    if (wanted && (chosen == nullptr || itf.members.size() > chosen->members.size())) chosen = &itf;
  }
  if (chosen != nullptr) {
    TypeInfo info;
    info.interfaceName = chosen->name;
    info.annotations = chosen->annotations;
    for (const RawMember& m : chosen->members) info.members.push_back(build(m));
    return info;
  }
  throw std::runtime_error("introspection XML has no interface " +
                           (interfaceName.empty() ? std::string("of the object") : std::string(interfaceName)));
}

}  // namespace automation
