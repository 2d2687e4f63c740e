#include "ekvo/config.h"

#include <ini.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "ekvo/ports.h"

namespace ekvo::config {

namespace {

// inih's line buffer (INI_MAX_LINE), the terminating NUL included.
constexpr size_t kMaxLine = INI_MAX_LINE;

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  // A server started by the bus may have no HOME of its own.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

// Whole decimal number in [min, max].
std::optional<int> Number(const std::string& text, int min, int max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(text);
  if (value < min || value > max) return std::nullopt;
  return value;
}

// A "[...]" line as inih reads it: blanks around it skipped, the name
// what stands between the brackets.
struct SectionLine {
  int line = 0;
  std::string raw;   // between the brackets, trimmed
  std::string name;  // as the file means it: "register a" for [register  a]
};

// "register  back\toffice" -> "register back office": a register's name is
// its words, however many blanks or tabs stand between them.
std::string NormalSection(std::string_view raw) {
  std::string out;
  bool blank = false;
  for (const char c : Trimmed(raw)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct Parser {
  Config* config = nullptr;
  std::vector<SectionLine> sections;  // every [section] line, in order
  std::string_view text;        // what is read, line by line
  size_t pos = 0;
  int line = 0;                 // the line last read
  std::string error;            // why the first bad line is bad
  int errorLine = 0;
  std::set<std::string> seen;   // "section\nkey" of every key given

  // inih's reader: the next line (with its LF) into buffer, as fgets.
  static char* Read(char* buffer, int size, void* user) {
    auto* self = static_cast<Parser*>(user);
    if (self->pos >= self->text.size() || size < 2) return nullptr;
    size_t n = 0;
    while (n + 1 < static_cast<size_t>(size) && self->pos < self->text.size()) {
      const char c = self->text[self->pos++];
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
    ++self->line;
    return buffer;
  }

  // inih calls this for every key; returning 0 marks the line bad and
  // ini_parse then gives its number.
  static int Handle(void* user, const char* section, const char* key, const char* value) {
    auto* self = static_cast<Parser*>(user);
    if (!self->error.empty()) return 1;  // only the first bad line is told
    // The section of this key: the last [section] line above it.
    std::string name = Trimmed(section);
    for (const SectionLine& s : self->sections) {
      if (s.line < self->line) name = s.name;
    }
    self->error = self->take(name, key, value);
    self->errorLine = self->line;
    return self->error.empty() ? 1 : 0;
  }

  std::string take(const std::string& section, const std::string& key, const std::string& value) {
    const std::string where = section.empty() ? "before any section" : "in [" + section + "]";
    if (section.empty()) return "key \"" + key + "\" before any section ([ports], [log], [port N] or [register NAME])";
    if (!seen.insert(section + "\n" + key).second) return "key \"" + key + "\" " + where + " is given twice";
    auto bad = [&](const std::string& why) { return "key \"" + key + "\" " + where + ": " + why; };
    auto unknown = [&](const char* keys) {
      return "unknown key \"" + key + "\" " + where + " (the keys there: " + keys + ")";
    };
    auto folder = [&](std::optional<std::string>& slot) -> std::string {
      std::string path = value;
      if (path == "~" || path.rfind("~/", 0) == 0) path = HomeFolder() + path.substr(1);
      if (path.empty() || path[0] != '/') {
        return bad("\"" + value + "\" is not an absolute path (/... or ~/...)");
      }
      slot = path;
      return {};
    };
    auto text = [&](std::optional<std::string>& slot) -> std::string {
      if (value.empty()) return bad("the value is empty");
      slot = value;
      return {};
    };

    // A section that is itself bad is told at its own line (Scan).
    if (section != "ports" && section != "log" && section != "agent" && section != "chain" &&
        section.rfind("register ", 0) != 0 &&
        section.rfind("port ", 0) != 0) {
      return {};
    }

    if (section == "ports") {
      if (key == "dir") return folder(config->portsDir);
      return unknown("dir");
    }
    if (section == "log") {
      if (key == "dir") return folder(config->logDir);
      if (key == "trace") return folder(config->trace);
      return unknown("dir, trace");
    }
    if (section == "agent") return takeAgent(key, value, bad, unknown, text, folder);
    if (section == "chain") return takeChain(key, value, bad, unknown, text, folder);
    const size_t blank = section.find_first_of(" \t");
    if (section.substr(0, blank) == "port") {
      // [port N] url = tcp://HOST:PORT | rfc2217://HOST:PORT
      const std::string number = blank == std::string::npos ? std::string() : Trimmed(section.substr(blank));
      const std::optional<int> port = Number(number, 1, 18);
      if (!port) return "section [port " + number + "]: the port is a number from 1 to 18: [port N]";
      if (key != "url") return unknown("url");
      if (!ParsePortUrl(value)) return bad("\"" + value + "\" is not tcp://HOST:PORT or rfc2217://HOST:PORT");
      config->portUrls.push_back(PortUrlEntry{*port, value, line});
      return {};
    }
    if (section.substr(0, blank) == "register") {
      const std::string name = blank == std::string::npos ? std::string() : Trimmed(section.substr(blank));
      if (name.empty()) return "section [register] needs a name: [register NAME]";
      Register* entry = nullptr;
      for (Register& r : config->registers) {
        if (r.name == name) entry = &r;
      }
      if (entry == nullptr) return {};  // told at the section's line (Scan)
      if (key == "port") {
        entry->port = Number(value, 1, 18);
        if (!entry->port) return bad("\"" + value + "\" is not a port number from 1 to 18");
      } else if (key == "rate") {
        entry->rate = Number(value, 1, 10000000);
        if (!entry->rate) return bad("\"" + value + "\" is not a baud rate");
      } else if (key == "model") {
        if (value.empty()) return bad("the model is empty");
        entry->model = value;
      } else if (key == "version") {
        if (value.empty()) return bad("the version is empty");
        entry->version = value;
      } else if (key == "capacity") {
        entry->capacity = Number(value, 1, 16777215);
        if (!entry->capacity) return bad("\"" + value + "\" is not a number of articles from 1 to 16777215");
      } else {
        return unknown("port, rate, model, version, capacity");
      }
      return {};
    }
    return {};
  }

  // logins: one login for all of a program's connections, or one per
  // connection (each bound to its client id on the broker).
  template <class Bad>
  static std::string takeLogins(const std::string& value, std::optional<bool>& slot, Bad bad) {
    if (value != "single" && value != "per-client")
      return bad("logins takes single or per-client, not \"" + value + "\"");
    slot = value == "per-client";
    return {};
  }

  // text and path take the value into a slot: any text but an empty one,
  // or an absolute path (~ is the home folder).
  template <class Bad, class Unknown, class Text, class Path>
  std::string takeAgent(const std::string& key, const std::string& value, Bad bad, Unknown unknown, Text text,
                        Path path) {
    Agent& a = *config->agent;
    if (key == "broker") return text(a.broker);
    if (key == "shop") return text(a.shop);
    if (key == "base") return text(a.base);
    if (key == "credentials") return path(a.credentials);
    if (key == "logins") return takeLogins(value, a.perClientLogins, bad);
    if (key == "ca") return path(a.ca);
    if (key == "cert") return path(a.cert);
    if (key == "key") return path(a.key);
    if (key == "retry") {
      a.retry = Number(value, 1, 86400);
      if (!a.retry) return bad("\"" + value + "\" is not a number of seconds from 1 to 86400");
      return {};
    }
    if (key == "check") {
      // "off", seconds, or minutes and hours: "30m", "6h".
      if (value == "off") {
        a.check = 0;
        return {};
      }
      int unit = 1;
      std::string number = value;
      if (!number.empty() && (number.back() == 'm' || number.back() == 'h' || number.back() == 's')) {
        unit = number.back() == 'h' ? 3600 : number.back() == 'm' ? 60 : 1;
        number.pop_back();
      }
      const auto n = Number(number, 1, 7 * 86400);
      if (!n || *n * static_cast<int64_t>(unit) > 7 * 86400)
        return bad("\"" + value + "\" is not a time between checks (seconds, 30m, 6h: at most a week) or off");
      a.check = *n * unit;
      return {};
    }
    if (key == "prune") {
      if (value != "yes" && value != "no") return bad("prune takes yes or no, not \"" + value + "\"");
      a.prune = value == "yes";
      return {};
    }
    if (key == "sales") {
      // "06:00, 22:30": times of the day, HH:MM.
      std::vector<int> times;
      std::string item;
      std::istringstream in(value);
      while (std::getline(in, item, ',')) {
        const std::string t = Trimmed(item);
        const size_t colon = t.find(':');
        const auto h = colon == std::string::npos ? std::nullopt : Number(t.substr(0, colon), 0, 23);
        const auto m = colon == std::string::npos ? std::nullopt : Number(t.substr(colon + 1), 0, 59);
        if (!h || !m || t.size() - colon != 3) return bad("\"" + t + "\" is not a time of the day HH:MM");
        times.push_back(*h * 60 + *m);
      }
      std::sort(times.begin(), times.end());
      times.erase(std::unique(times.begin(), times.end()), times.end());
      a.sales = times;
      return {};
    }
    if (key == "writes") {
      // Register names, separated by commas.
      std::string item;
      std::istringstream in(value);
      while (std::getline(in, item, ',')) {
        const std::string name = NormalSection(item);
        if (name.empty()) return bad("a register's name is empty");
        a.writes.push_back(name);
      }
      a.writesLine = line;
      return {};
    }
    // The shop's page: the address it listens on, and the file of its token.
    if (key == "http") return text(a.http);
    if (key == "token") return path(a.token);
    return unknown(
        "broker, shop, credentials, logins, ca, cert, key, base, sales, retry, check, prune, writes, http, token");
  }

  template <class Bad, class Unknown, class Text, class Path>
  std::string takeChain(const std::string& key, const std::string& value, Bad bad, Unknown unknown, Text text,
                        Path path) {
    Chain& c = *config->chain;
    if (key == "broker") return text(c.broker);
    if (key == "base") return text(c.base);
    if (key == "client-id") return text(c.clientId);
    if (key == "credentials") return path(c.credentials);
    if (key == "logins") return takeLogins(value, c.perClientLogins, bad);
    if (key == "ca") return path(c.ca);
    if (key == "cert") return path(c.cert);
    if (key == "key") return path(c.key);
    if (key == "store") return path(c.store);
    return unknown("broker, credentials, logins, ca, cert, key, base, store, client-id");
  }

  // The [section] lines: each known and given once; a register is made for
  // each [register NAME]. The first bad one's line and message, or 0.
  std::pair<int, std::string> scanSections() {
    int number = 0;
    bool afterKey = false;  // inih takes an indented line after a key for more of its value
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      ++number;
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte-order mark
      const size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string_view::npos || line[first] == ';' || line[first] == '#') continue;
      if (first > 0 && afterKey) continue;
      if (line[first] != '[') {
        afterKey = true;
        continue;
      }
      afterKey = false;
      const size_t close = line.find(']', first);
      if (close == std::string_view::npos) continue;  // inih tells it
      SectionLine s;
      s.line = number;
      s.raw = Trimmed(line.substr(first + 1, close - first - 1));
      s.name = NormalSection(s.raw);
      sections.push_back(s);
    }
    for (SectionLine& s : sections) {
      const std::string at = std::to_string(s.line);
      const size_t blank = s.name.find(' ');
      const std::string kind = s.name.substr(0, blank);
      const std::string known = " (the sections: [ports], [log], [port N], [register NAME], [agent], [chain])";
      if (kind != "ports" && kind != "log" && kind != "register" && kind != "port" && kind != "agent" &&
          kind != "chain") {
        return {s.line, "unknown section [" + s.raw + "]" + known};
      }
      if ((kind == "ports" || kind == "log" || kind == "agent" || kind == "chain") && blank != std::string::npos) {
        return {s.line, "unknown section [" + s.raw + "]" + known};
      }
      if (s.name == "register") return {s.line, "section [register] needs a name: [register NAME]"};
      if (kind == "port" && (blank == std::string::npos || !Number(s.name.substr(blank + 1), 1, 18))) {
        return {s.line, "section [" + s.raw + "]: the port is a number from 1 to 18: [port N]"};
      }
      for (const SectionLine& before : sections) {
        if (&before == &s) break;
        if (before.name == s.name) {
          return {s.line, "section [" + s.name + "] is given twice (first on line " + std::to_string(before.line) +
                              ")"};
        }
      }
      if (kind == "agent") {
        config->agent.emplace();
        config->agent->line = s.line;
      }
      if (kind == "chain") {
        config->chain.emplace();
        config->chain->line = s.line;
      }
      if (kind == "register") {
        Register r;
        r.name = s.name.substr(blank + 1);
        r.line = s.line;
        config->registers.push_back(r);
      }
    }
    return {0, {}};
  }
};

// The outcome of ini_parse*: 0 fine, a line number, -1 the file could not
// be opened, -2 out of memory.
bool Finish(int result, const Parser& parser, const std::string& name, std::string& error) {
  if (result == 0) return true;
  if (result > 0) {
    // inih gives the first bad line: a line it could not read, or the
    // first the handler refused.
    error = name + ":" + std::to_string(result) + ": " +
            (parser.errorLine != result ? std::string("not a \"key = value\" line, a [section] or a comment")
                                        : parser.error);
  } else {
    error = name + ": cannot be read";
  }
  return false;
}

}  // namespace

const Register* Config::findRegister(std::string_view name) const {
  for (const Register& r : registers) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::string Config::registerNames() const {
  std::string out;
  for (const Register& r : registers) out += (out.empty() ? "" : ", ") + r.name;
  return out;
}

std::vector<std::string> ConfigPaths() {
  std::vector<std::string> paths;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    paths.push_back(std::string(xdg) + "/ekvo/ekvo.conf");
  } else if (const std::string home = HomeFolder(); !home.empty()) {
    paths.push_back(home + "/.config/ekvo/ekvo.conf");
  }
  paths.push_back("/etc/ekvo/ekvo.conf");
  return paths;
}

bool ReadConfigText(std::string_view text, const std::string& name, Config& out, std::string& error) {
  // inih reads at most kMaxLine bytes of a line and takes the rest for a
  // line of its own: a longer line is refused here instead. It also ends a
  // line at a NUL byte and reads on after it: such a file is no text.
  int number = 1;
  for (size_t start = 0; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start >= kMaxLine - 1) {
      error = name + ":" + std::to_string(number) + ": the line is longer than " + std::to_string(kMaxLine - 2) +
              " bytes";
      return false;
    }
    if (text.substr(start, end - start).find('\0') != std::string_view::npos) {
      error = name + ":" + std::to_string(number) + ": a NUL byte: this is not a text file";
      return false;
    }
    start = end + 1;
  }
  Config config;
  config.path = name;
  Parser parser;
  parser.config = &config;
  parser.text = text;
  // The first bad line is told, whether a [section] line or a key's.
  const auto [sectionLine, sectionError] = parser.scanSections();
  const int result = ini_parse_stream(&Parser::Read, &parser, &Parser::Handle, &parser);
  if (sectionLine != 0 && (result == 0 || sectionLine < result)) {
    error = name + ":" + std::to_string(sectionLine) + ": " + sectionError;
    return false;
  }
  if (!Finish(result, parser, name, error)) return false;
  out = std::move(config);
  return true;
}

bool ReadConfigFile(const std::string& path, Config& out, std::string& error) {
  // A folder opens and reads as nothing: it would pass for an empty file.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = path + ": cannot be read: it is a folder, not a configuration file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ReadConfigText(text.str(), path, out, error);
}

// A port the file maps to a URL must not also have a device link in the
// ports folder in effect (the environment's, else the file's): which of
// the two is meant cannot be told.
bool PortUrlsAlone(const Config& config, std::string& error) {
  const char* env = std::getenv("EKVO_PORTS_DIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : config.portsDir.value_or("");
  if (dir.empty()) return true;
  for (const PortUrlEntry& p : config.portUrls) {
    const std::string link = dir + (dir.back() == '/' ? "" : "/") + "com" + std::to_string(p.port);
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
      error = config.path + ":" + std::to_string(p.line) + ": port " + std::to_string(p.port) + " is mapped both to " +
              p.url + " and to the device link " + link + "; remove one of them";
      return false;
    }
  }
  return true;
}

bool LoadConfig(Config& out, std::string& error) {
  if (const char* named = std::getenv("EKVO_CONFIG"); named != nullptr && *named != '\0') {
    return ReadConfigFile(named, out, error) && PortUrlsAlone(out, error);
  }
  for (const std::string& path : ConfigPaths()) {
    if (::access(path.c_str(), F_OK) == 0) return ReadConfigFile(path, out, error) && PortUrlsAlone(out, error);
  }
  out = Config{};
  return true;
}

std::vector<std::string> ApplyToEnvironment(const Config& config) {
  std::vector<std::string> notes;
  auto apply = [&](const std::string& name, const std::optional<std::string>& value, const std::string& key) {
    if (!value) return;
    const char* now = std::getenv(name.c_str());
    if (now == nullptr || *now == '\0') {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else if (*value != now) {
      notes.push_back(name + "=" + now + " overrides " + key + " of " + config.path + " (" + *value + ")");
    }
  };
  apply("EKVO_PORTS_DIR", config.portsDir, "[ports] dir");
  apply("EKVO_LOG_DIR", config.logDir, "[log] dir");
  apply("EKVO_TRACE", config.trace, "[log] trace");
  for (const PortUrlEntry& p : config.portUrls) {
    apply(PortUrlVariable(p.port), p.url, "[port " + std::to_string(p.port) + "] url");
  }
  return notes;
}

bool ApplyConfigFile(std::string& error, std::vector<std::string>* notes) {
  Config config;
  if (!LoadConfig(config, error)) return false;
  std::vector<std::string> said = ApplyToEnvironment(config);
  if (notes != nullptr) *notes = std::move(said);
  return true;
}

}  // namespace ekvo::config
