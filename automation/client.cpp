/*
 * Creates or attaches to an automation object on the session bus and calls its members by name.
 * Creating finds the registered activation file, starts its program with a private socket and
 * reads back the bus name to call; attaching uses the ProgID itself as the bus name. Either way
 * the object's introspection is then loaded, and from there on it decides how each name, argument
 * and reply is handled. The connection, proxy, type information and socket live in one Impl, whose
 * steps must run in the order connect, bus name, type information. Bus errors are turned into
 * Error with a Windows number on the way out.
 */
#include "automation/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "automation/typeinfo.h"
#include "ekvo/spawn.h"

namespace automation {

namespace {

using Clock = std::chrono::steady_clock;

// Every call on the bus is bounded. The register link's own waits are long:
// a keyboard command that prints a report is written without a time-out and
// each answer byte may take 15.5 s, and model 700.01 repeats a frame for as
// long as the register says it is busy. Ten minutes covers every such
// transaction; a server that is gone fails a call at once (the bus answers
// for it), so the bound only ends a server that hangs.
constexpr uint64_t kCallTimeoutUs = 10ull * 60 * 1000 * 1000;
// A new server process has this long to announce itself.
constexpr auto kStartTimeout = std::chrono::seconds(30);

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// A ProgID is a bus name of plain characters: it names files, so nothing
// that could leave the services folder gets through.
bool validProgId(std::string_view id) {
  // The bus allows names of at most 255 characters. An empty name must be refused first, because
  // front() and back() are undefined on it.
  if (id.empty() || id.size() > 255 || id.front() == '.' || id.back() == '.') return false;
  // At least one dot is required, so "EkvoServer.OffLine" passes and "OffLine" does not. Slashes
  // fail the character test below, and with ".." refused too the name cannot climb out of a
  // folder.
  if (id.find("..") != std::string_view::npos || id.find('.') == std::string_view::npos) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return !std::isdigit(static_cast<unsigned char>(id.front()));
}

void checkProgId(std::string_view id) {
  if (!validProgId(id)) throw Error(CO_E_CLASSSTRING_, "", "invalid ProgID \"" + std::string(id) + "\"");
}

// The object's path follows from its name: "EkvoServer.Off-Line" becomes "/EkvoServer/Off_Line".
// Object paths allow no hyphen, although bus names do, hence the second replacement.
std::string objectPath(std::string_view progId) {
  std::string p = "/" + std::string(progId);
  for (char& c : p)
    if (c == '.') c = '/';
  for (char& c : p)
    if (c == '-') c = '_';
  return p;
}

// The data folders of the session bus's activation files, first the user's.
std::vector<std::string> dataDirs() {
  std::vector<std::string> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  // A relative path in these variables is ignored, as the XDG base directory rules ask. When
  // XDG_DATA_HOME is unset or relative, the folder under HOME takes its place; with neither, the
  // list has no user folder.
  if (home != nullptr && home[0] == '/')
    dirs.emplace_back(home);
  else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
    dirs.push_back(std::string(h) + "/.local/share");
  const char* sys = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(sys != nullptr && *sys != '\0' ? sys : "/usr/local/share:/usr/share");
  for (std::string d; std::getline(list, d, ':');)
    if (!d.empty() && d[0] == '/') dirs.push_back(d);
  return dirs;
}

// Returns the first match in the order of dataDirs, so a user's file hides a system file of the
// same name. An empty result means that no folder has it.
std::string findRegistered(const std::string& sub) {
  for (const std::string& d : dataDirs()) {
    std::string path = d + "/dbus-1/" + sub;
    if (std::filesystem::is_regular_file(path)) return path;
  }
  return {};
}

// A file that cannot be opened reads as empty text rather than throwing. Callers then fail on the
// content: execProgram finds no program in it and ParseIntrospection rejects it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program of an activation file's Exec= line, unquoted as the bus
// reads it (single and double quotes, backslash).
std::string execProgram(const std::string& serviceText) {
  std::istringstream in(serviceText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Exec=", 0) != 0) continue;
    std::string word;
    char quote = 0;
    // Scanning starts behind the five characters of "Exec=". Only the first word is wanted, since
    // spawn supplies its own argument: Exec="/opt/my app/srv" -x gives /opt/my app/srv.
    for (size_t i = 5; i < line.size(); ++i) {
      const char c = line[i];
      // Inside single quotes a backslash is an ordinary character; inside double quotes and
      // outside quotes it takes the next character literally.
      if (quote == '\'') {
        if (c == '\'')
          quote = 0;
        else
          word += c;
      } else if (quote == '"') {
        if (c == '"')
          quote = 0;
        else if (c == '\\' && i + 1 < line.size())
          word += line[++i];
        else
          word += c;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == ' ' || c == '\t') {
        // Blanks before the program are skipped while the word is still empty; the first blank
        // after it ends the word.
        if (!word.empty()) break;
      } else {
        word += c;
      }
    }
    // The first Exec line decides, even when it yields an empty word.
    return word;
  }
  return {};
}

// Maps a bus error name to the HRESULT a Windows client would expect. Names without a row become
// E_FAIL_ in ErrorFromBus. Object::attach relies on the rows that give RPC_E_DISCONNECTED_ to
// recognize that no server answered.
struct ErrorRow {
  const char* name;
  int32_t hresult;
};
constexpr ErrorRow kErrors[] = {
    {"EkvoServer.Error.Exception", DISP_E_EXCEPTION_},
    {"EkvoServer.Error.Unexpected", E_UNEXPECTED_},
    {"org.freedesktop.DBus.Error.InvalidArgs", DISP_E_TYPEMISMATCH_},
    {"org.freedesktop.DBus.Error.UnknownMethod", DISP_E_MEMBERNOTFOUND_},
    {"org.freedesktop.DBus.Error.UnknownProperty", DISP_E_MEMBERNOTFOUND_},
    {"org.freedesktop.DBus.Error.UnknownInterface", DISP_E_MEMBERNOTFOUND_},
    {"org.freedesktop.DBus.Error.UnknownObject", DISP_E_MEMBERNOTFOUND_},
    {"org.freedesktop.DBus.Error.ServiceUnknown", RPC_E_DISCONNECTED_},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", RPC_E_DISCONNECTED_},
    {"org.freedesktop.DBus.Error.NoReply", RPC_E_DISCONNECTED_},
    {"org.freedesktop.DBus.Error.Disconnected", RPC_E_DISCONNECTED_},
    {"org.freedesktop.DBus.Error.NoServer", RPC_E_SERVER_UNAVAILABLE_},
    {"org.freedesktop.DBus.Error.Timeout", RPC_E_TIMEOUT_},
    {"org.freedesktop.DBus.Error.TimedOut", RPC_E_TIMEOUT_},
    {"org.freedesktop.DBus.Error.AccessDenied", E_ACCESSDENIED_},
};

// A message that begins with a bus name and ": " names its source
// ("EkvoServer.OffLine: cannot create ..."); the server puts it there.
std::pair<std::string, std::string> splitSource(const std::string& message) {
  const size_t colon = message.find(": ");
  // Without a separator, or with nothing before it, the whole text is the description and the
  // source stays empty.
  if (colon == std::string::npos || colon == 0) return {std::string(), message};
  const std::string head = message.substr(0, colon);
  bool dotted = false;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '.') {
      // Empty name parts rule out a bus name: a dot at either end or two in a row makes the text
      // plain description.
      if (i == 0 || i + 1 == head.size() || head[i - 1] == '.') return {std::string(), message};
      dotted = true;
    } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
      return {std::string(), message};
    }
  }
  // A dot is required so that ordinary prefixes stay in the description: "fork: no memory" is kept
  // whole, while "EkvoServer.OffLine: busy" splits into source and "busy".
  if (!dotted) return {std::string(), message};
  return {head, message.substr(colon + 2)};
}

}  // namespace

// The base class is built before the members, so it still reads both strings before they are moved
// from. what() therefore carries the source in front, while description() does not.
Error::Error(int32_t hresult, std::string source, std::string description)
    : std::runtime_error(source.empty() ? description : source + ": " + description),
      hresult_(hresult),
      source_(std::move(source)),
      description_(std::move(description)) {}

Error ErrorFromBus(const std::string& name, const std::string& message, std::string_view progId) {
  (void)progId;  // the source is what the server wrote, never guessed here
  // For a known name the HRESULT already tells the kind, so the bus name appears only when the
  // description is empty. For an unknown name it is kept in front of the description, since
  // E_FAIL_ alone would lose it.
  auto [source, description] = splitSource(message);
  for (const ErrorRow& row : kErrors)
    if (name == row.name) return Error(row.hresult, source, description.empty() ? name : description);
  return Error(E_FAIL_, source, description.empty() ? name : name + ": " + description);
}

// Holds everything that belongs to one live object. With create, channel is our end of the socket
// to the server; with attach it stays -1 and closing leaves the shared server alone. Destroying
// the Impl, also when a step of create or attach throws, releases it all.
struct Object::Impl {
  std::string progId;
  std::string busName;
  std::string path;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;
  TypeInfo info;
  std::vector<Member> members;
  int channel = -1;  // to a server of our own: closing it lets it end
  pid_t serverPid = 0;

  ~Impl() { close(); }

  void close() {
    // The proxy uses the connection by reference, so it must go first. Setting channel to -1
    // afterwards makes a second close harmless to a descriptor number that may have been reused.
    proxy.reset();
    connection.reset();
    if (channel >= 0) ::close(channel);
    channel = -1;
  }

  [[noreturn]] void fail(const sdbus::Error& e) const { throw ErrorFromBus(e.getName(), e.getMessage(), progId); }

  void connect() {
    try {
      connection = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
      throw Error(RPC_E_SERVER_UNAVAILABLE_, "", "no session bus: " + e.getMessage());
    }
  }

  // The one place where the object's member calls go out, so the time limit and the error
  // translation apply to each of them. fail does not return, which is why nothing follows the
  // catch.
  sdbus::MethodReply send(sdbus::MethodCall& call) {
    if (!proxy) throw Error(RPC_E_DISCONNECTED_, "", "the object " + progId + " has been released");
    try {
      return proxy->callMethod(call, kCallTimeoutUs);
    } catch (const sdbus::Error& e) {
      fail(e);
    }
  }

  // Type information: the registered interface XML with its annotations
  // when there is one, else the object's own introspection.
  void loadTypeInfo() {
    // Needs connection, busName and path to be set already. The live introspection comes first
    // because it supplies the interface name under which the registered file is looked up.
    proxy = sdbus::createProxy(*connection, busName, path);
    auto call = proxy->createMethodCall(kIntrospectable, "Introspect");
    auto reply = send(call);
    std::string xml;
    reply >> xml;
    try {
      info = ParseIntrospection(xml);
      const std::string registered = findRegistered("interfaces/" + info.interfaceName + ".xml");
      if (!registered.empty()) {
        try {
          // When parsing throws, the assignment never happens, so info still holds the live
          // description.
          info = ParseIntrospection(readFile(registered), info.interfaceName);
        } catch (const std::runtime_error&) {
          // A broken registered file: the live description still serves.
        }
      }
    } catch (const std::runtime_error& e) {
      throw Error(E_FAIL_, "", std::string("the object describes no interface: ") + e.what());
    }
    // The public member list is a shorter copy of info, taken after the registered file has had
    // its chance to supply dispIds and help.
    for (const MemberInfo& m : info.members) members.push_back({m.name, m.dispId, m.property, m.help});
    // The process id is only information for the caller, so a bus that does not tell it leaves 0
    // instead of failing the object.
    try {
      auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      uint32_t pid = 0;
      bus->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(busName)
          .storeResultsTo(pid);
      serverPid = static_cast<pid_t>(pid);
    } catch (const sdbus::Error&) {
      serverPid = 0;
    }
  }

  // Starts the registered server with -Embedding and a channel of ours;
  // it answers with its unique bus name.
  void spawn(const std::string& program) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw Error(CO_E_SERVER_EXEC_FAILURE_, "", std::string("socketpair: ") + std::strerror(errno));
    // Stored at once so that the destructor closes our end if a later step throws. Both ends are
    // close-on-exec, which keeps them out of other programs this process starts.
    channel = sv[0];
    // Everything the child needs is made before fork: the caller may have
    // threads, so the child only calls what is safe after fork.
    ekvo::Command command({program, "-Embedding"}, {"EKVO_AUTOMATION_"},
                          {"EKVO_AUTOMATION_FD=3", "EKVO_AUTOMATION_CREATOR=" + connection->getUniqueName()});
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

    // The server runs detached, in a session of its own, so it outlives
    // nothing but its channel and is no child of the caller.
    ekvo::SpawnOptions spawn;
    spawn.in = devnull;
    spawn.out = devnull;
    spawn.channel = sv[1];
    spawn.detached = true;
    const pid_t started = ekvo::Spawn(command, spawn);
    // Saved before the closes below, which may overwrite errno.
    const int err = errno;
    // Our copy of the server's end has to be closed as well. While it stayed open, read would
    // never report end of file when the server dies, and the loop below would wait out the full 30
    // seconds.
    if (devnull >= 0) ::close(devnull);
    ::close(sv[1]);
    if (started < 0) throw Error(CO_E_SERVER_EXEC_FAILURE_, "", std::string("fork: ") + std::strerror(err));

    std::string answer;
    // One deadline covers the whole answer, not each read, so a server that sends single bytes
    // cannot extend it.
    const auto until = Clock::now() + kStartTimeout;
    // A stream socket may deliver the line in pieces: ":1." and then "42\n" are joined to
    // ":1.42\n" before the loop ends.
    while (answer.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0)
        throw Error(CO_E_SERVER_EXEC_FAILURE_, "", program + " did not announce itself within 30 s");
      pollfd p{channel, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      char buf[256];
      // When poll times out, n is 0 and r is 0, which is not an end of file; the next round finds
      // no time left and reports that. With r above 0, an n of 0 means the server closed its end.
      const ssize_t n = r > 0 ? read(channel, buf, sizeof buf) : 0;
      if (r > 0 && n <= 0)
        throw Error(CO_E_SERVER_EXEC_FAILURE_, "", program + " ended before it served (see its messages)");
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
    // The newline and whatever follows it are dropped; the rest is the address for all later
    // calls.
    busName = answer.substr(0, answer.find('\n'));
  }

  sdbus::MethodCall newCall(const std::string& interface, const std::string& member) {
    if (!proxy) throw Error(RPC_E_DISCONNECTED_, "", "the object " + progId + " has been released");
    return proxy->createMethodCall(interface, member);
  }
};

namespace {

// Wording for mismatch messages, for example "parameter Port takes a long, not \"x\"". A letter
// outside the four gets the neutral "a value".
const char* typeName(char t) {
  switch (t) {
    case 'i': return "a long";
    case 'd': return "a double";
    case 's': return "a string";
    case 'b': return "a Boolean";
  }
  return "a value";
}

// Coerces an argument to the parameter's type as the automation runtime's
// conversions do for the simple cases; anything else is a type mismatch.
void append(sdbus::MethodCall& call, const Value& v, const ParamInfo& p) {
  // Only builds the error; the callers throw it. That way the text is composed just for a failing
  // argument.
  auto mismatch = [&] {
    return Error(DISP_E_TYPEMISMATCH_, "",
                 "parameter " + p.name + " takes " + typeName(p.type) + ", not " + ToText(v));
  };
  switch (p.type) {
    case 'i': {
      // An empty value is passed as the type's zero: 0 here, and 0.0, the empty string or false in
      // the cases below.
      if (std::holds_alternative<std::monostate>(v)) {
        call << int32_t{0};
      } else if (auto* i = std::get_if<int32_t>(&v)) {
        call << *i;
      } else if (auto* b = std::get_if<bool>(&v)) {
        // True is -1 as a long, as automation's VARIANT_BOOL has it, not 1.
        call << int32_t{*b ? -1 : 0};
      } else if (auto* d = std::get_if<double>(&v)) {
        // A double passes only when it is a whole number within the range of a long: 3.0 is sent
        // as 3, while 3.5, NaN and 2147483648.0 are mismatches. The range must be tested before
        // the cast, which is undefined for values outside it.
        if (!(std::isfinite(*d) && std::trunc(*d) == *d && *d >= std::numeric_limits<int32_t>::min() &&
              *d <= std::numeric_limits<int32_t>::max()))
          throw mismatch();
        call << static_cast<int32_t>(*d);
      } else {
        throw mismatch();
      }
      return;
    }
    case 'd': {
      // A long widens without loss; Booleans and strings are refused.
      if (std::holds_alternative<std::monostate>(v))
        call << 0.0;
      else if (auto* i = std::get_if<int32_t>(&v))
        call << static_cast<double>(*i);
      else if (auto* d = std::get_if<double>(&v))
        call << *d;
      else
        throw mismatch();
      return;
    }
    case 's': {
      // Numbers and Booleans are not turned into text, so 5 for a string parameter is a mismatch.
      if (std::holds_alternative<std::monostate>(v))
        call << std::string();
      else if (auto* s = std::get_if<std::string>(&v))
        call << *s;
      else
        throw mismatch();
      return;
    }
    case 'b': {
      // Any long other than 0 counts as true, so both 1 and -1 do. Doubles are refused.
      if (std::holds_alternative<std::monostate>(v))
        call << false;
      else if (auto* b = std::get_if<bool>(&v))
        call << *b;
      else if (auto* i = std::get_if<int32_t>(&v))
        call << (*i != 0);
      else
        throw mismatch();
      return;
    }
  }
  throw mismatch();
}

// Takes the next value off the message and moves past it, so callers must read in the order of the
// reply's signature. The message throws when the next value has another type; call and get turn
// that into E_FAIL_.
Value read(sdbus::Message& m, char type) {
  switch (type) {
    case 'i': {
      int32_t v;
      m >> v;
      return v;
    }
    case 'd': {
      double v;
      m >> v;
      return v;
    }
    case 's': {
      std::string v;
      m >> v;
      return v;
    }
    case 'b': {
      bool v;
      m >> v;
      return v;
    }
  }
  return {};
}

}  // namespace

// These members are defined here because destroying the unique_ptr needs the complete Impl, which
// the header only declares. A moved-from Object has no Impl and behaves like a released one.
Object::Object(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Object Object::create(std::string_view progId) {
  // Must come before the name is used to build a file path.
  checkProgId(progId);
  const std::string service = findRegistered("services/" + std::string(progId) + ".service");
  if (service.empty()) throw Error(REGDB_E_CLASSNOTREG_, "", "class " + std::string(progId) + " is not registered");
  const std::string program = execProgram(readFile(service));
  // Only an absolute path is accepted, so the program does not depend on the current folder or a
  // search path.
  if (program.empty() || program[0] != '/')
    throw Error(REGDB_E_CLASSNOTREG_, "", "the registration " + service + " names no program");
  auto impl = std::make_unique<Impl>();
  impl->progId = progId;
  impl->path = objectPath(progId);
  // The order matters: spawn hands the server this connection's unique name, and loadTypeInfo
  // needs the bus name that spawn receives.
  impl->connect();
  impl->spawn(program);
  impl->loadTypeInfo();
  return Object(std::move(impl));
}

Object Object::attach(std::string_view progId) {
  checkProgId(progId);
  auto impl = std::make_unique<Impl>();
  impl->progId = progId;
  // The calls go to the well-known name itself, so the bus finds or starts the server on the first
  // one, the introspection in loadTypeInfo.
  impl->busName = progId;
  impl->path = objectPath(progId);
  impl->connect();
  try {
    impl->loadTypeInfo();
  } catch (const Error& e) {
    // Nobody answering at this first call means there is no such server, not that one was lost, so
    // the code changes to class not registered. Other errors, such as a time-out, pass unchanged.
    if (e.hresult() == RPC_E_DISCONNECTED_)
      throw Error(REGDB_E_CLASSNOTREG_, "", "no server for " + std::string(progId) + ": " + e.description());
    throw;
  }
  return Object(std::move(impl));
}

std::string Object::resolve(std::string_view member) const {
  if (!impl_) throw Error(RPC_E_DISCONNECTED_, "", "the object has been released");
  const MemberInfo* m = impl_->info.find(member);
  if (m == nullptr) throw Error(DISP_E_UNKNOWNNAME_, "", "unknown name \"" + std::string(member) + "\"");
  return m->name;
}

Value Object::call(std::string_view member, std::vector<Arg> args) {
  if (!impl_) throw Error(RPC_E_DISCONNECTED_, "", "the object has been released");
  const MemberInfo* m = impl_->info.find(member);
  if (m == nullptr) throw Error(DISP_E_UNKNOWNNAME_, "", "unknown name \"" + std::string(member) + "\"");
  // A property named like a call is read, as long as there are no arguments. get sends
  // parameterless methods back here; as each tests the same flag, the two cannot call each other
  // endlessly.
  if (m->property) {
    if (!args.empty()) throw Error(DISP_E_BADPARAMCOUNT_, "", m->name + " is a property and takes no arguments");
    return get(m->name);
  }
  // Out parameters count too: a method with one in and one out parameter takes two arguments,
  // although only one is sent.
  if (args.size() != m->params.size())
    throw Error(DISP_E_BADPARAMCOUNT_, "",
                fmt::format("{} takes {} arguments, not {}", m->name, m->params.size(), args.size()));
  auto call = impl_->newCall(impl_->info.interfaceName, m->name);
  for (size_t i = 0; i < args.size(); ++i) {
    const ParamInfo& p = m->params[i];
    // Out parameters keep their place in args but do not travel in the request; their slots are
    // filled from the reply.
    if (p.dir == ParamInfo::Dir::Out) continue;
    // For a by-reference argument the slot's present value is sent, not the copy made when the Arg
    // was built.
    append(call, args[i].slot != nullptr ? *args[i].slot : args[i].value, p);
  }
  auto reply = impl_->send(call);
  try {
    Value result;
    if (m->resultType != 0) result = read(reply, m->resultType);
    // The return value, when there is one, is the first entry of the out signature. For "bs" with
    // a result, b becomes the result and the loop starts at 1 with s.
    for (size_t k = m->resultType != 0 ? 1 : 0; k < m->outNames.size(); ++k) {
      // Read even when the caller gave no slot, because skipping it would leave the next read at
      // the wrong value.
      Value v = read(reply, m->outSignature[k]);
      // Out values are matched to parameters by name, since their index in the reply differs from
      // the one in the parameter list when in parameters stand between them. Slots are written one
      // by one, so those before a failing read keep their new values.
      for (size_t i = 0; i < m->params.size(); ++i)
        if (m->params[i].dir != ParamInfo::Dir::In && m->params[i].name == m->outNames[k]) {
          if (args[i].slot != nullptr) *args[i].slot = v;
          break;
        }
    }
    return result;
  } catch (const sdbus::Error& e) {
    throw Error(E_FAIL_, "", m->name + " answered what its description does not say: " + e.getMessage());
  }
}

Value Object::get(std::string_view property) {
  if (!impl_) throw Error(RPC_E_DISCONNECTED_, "", "the object has been released");
  const MemberInfo* m = impl_->info.find(property);
  if (m == nullptr) throw Error(DISP_E_UNKNOWNNAME_, "", "unknown name \"" + std::string(property) + "\"");
  // A method without parameters may be read like a property; one with parameters cannot be, and is
  // reported as no such member.
  if (!m->property) {
    if (!m->params.empty()) throw Error(DISP_E_MEMBERNOTFOUND_, "", m->name + " is a method with parameters");
    return call(m->name);
  }
  auto call = impl_->newCall(kProperties, "Get");
  call << impl_->info.interfaceName << m->name;
  auto reply = impl_->send(call);
  try {
    // Properties.Get wraps its answer in a variant, which must be entered with the described type.
    // A server that holds another type there fails in enterVariant and is reported as answering
    // against its description.
    const std::string sig(1, m->resultType);
    reply.enterVariant(sig);
    Value v = read(reply, m->resultType);
    reply.exitVariant();
    return v;
  } catch (const sdbus::Error& e) {
    throw Error(E_FAIL_, "", m->name + " answered what its description does not say: " + e.getMessage());
  }
}

const std::vector<Member>& Object::members() const {
  // A static empty list gives the returned reference something lasting to refer to after a
  // release. A reference taken earlier, however, ends with the Impl.
  static const std::vector<Member> none;
  return impl_ ? impl_->members : none;
}

const std::string& Object::busName() const {
  static const std::string none;
  return impl_ ? impl_->busName : none;
}

int32_t Object::serverPid() const { return impl_ ? impl_->serverPid : 0; }

// Destroying the Impl closes the bus connection and our end of the channel. Later calls find no
// Impl and throw RPC_E_DISCONNECTED_; a second release does nothing.
void Object::release() { impl_.reset(); }

std::string ToText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // An empty value prints as a pair of quotes, the same text as an empty string.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "\"\"";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", v);
        } else {
          // Quotes and backslashes get a backslash in front, the escapes ParseCall takes inside
          // strings: a"b becomes "a\"b".
          std::string q = "\"";
          for (char c : v) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
          }
          return q + "\"";
        }
      },
      value);
}

}  // namespace automation
