// Separators of the user's locale and the directory of the error logs.
//
// The locale is read from the environment each time (LC_ALL, then the
// category's own variable, then LANG) with newlocale, so the process's
// global locale is never touched: a host program may have set its own.

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace ekvo::platform {

namespace {

// The first non-empty of LC_ALL, the category's variable and LANG; "C" when
// none is set, as the C library does.
std::string localeName(const char* categoryVariable) {
  for (const char* var : {"LC_ALL", categoryVariable, "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// One locale object for one category, freed when it goes out of scope.
class LocaleOf {
 public:
  LocaleOf(int mask, const char* categoryVariable)
      : loc_(newlocale(mask, localeName(categoryVariable).c_str(), static_cast<locale_t>(nullptr))) {}
  ~LocaleOf() {
    if (loc_ != static_cast<locale_t>(nullptr)) freelocale(loc_);
  }
  LocaleOf(const LocaleOf&) = delete;
  LocaleOf& operator=(const LocaleOf&) = delete;

  // The item's text, copied before the locale is freed; empty when the
  // locale is not available.
  std::string item(nl_item what) const {
    if (loc_ == static_cast<locale_t>(nullptr)) return {};
    const char* text = nl_langinfo_l(what, loc_);
    return text != nullptr ? std::string(text) : std::string();
  }

 private:
  locale_t loc_;
};

// What the composite conversions stand for, so that "%T" in a time format
// still shows its ":".
std::string_view expansion(char conversion) {
  switch (conversion) {
    case 'D': return "%m/%d/%y";
    case 'F': return "%Y-%m-%d";
    case 'T': return "%H:%M:%S";
    case 'R': return "%H:%M";
    case 'r': return "%I:%M:%S %p";
    default: return {};
  }
}

bool isSeparator(char c) {
  const auto u = static_cast<unsigned char>(c);
  // ASCII punctuation only: letters, digits, blanks and the bytes of
  // multi-byte characters cannot stand in a one-character separator.
  return u > 0x20 && u < 0x7F && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

// The first separator character of a date or time format, outside its
// conversions; 0 when there is none.
char firstSeparator(std::string_view format, int depth = 0) {
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      if (isSeparator(c)) return c;
      continue;
    }
    // A conversion: "%", glibc's flags and width, an E or O modifier, the
    // conversion character.
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '-' || format[j] == '_' || format[j] == '0' || format[j] == '^' ||
                                 format[j] == '#' || (format[j] >= '1' && format[j] <= '9')))
      ++j;
    if (j < format.size() && (format[j] == 'E' || format[j] == 'O')) ++j;
    if (j >= format.size()) return 0;
    const char conversion = format[j];
    if (conversion == '%') return '%';
    if (depth == 0) {
      if (const std::string_view inner = expansion(conversion); !inner.empty()) {
        if (const char sep = firstSeparator(inner, depth + 1); sep != 0) return sep;
      }
    }
    i = j;
  }
  return 0;
}

}  // namespace

char localeDecimalSeparator() {
  const std::string radix = LocaleOf(LC_NUMERIC_MASK, "LC_NUMERIC").item(RADIXCHAR);
  return radix.empty() ? 0 : radix[0];
}

char localeDateSeparator() { return firstSeparator(LocaleOf(LC_TIME_MASK, "LC_TIME").item(D_FMT)); }

char localeTimeSeparator() { return firstSeparator(LocaleOf(LC_TIME_MASK, "LC_TIME").item(T_FMT)); }

std::string logDirectory() {
  if (const char* dir = std::getenv("EKVO_LOG_DIR"); dir != nullptr && *dir != '\0') {
    std::string result(dir);
    if (result.back() != '/') result += '/';
    return result;
  }
  // The host program's executable, not this library.
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n > 0 && static_cast<size_t>(n) < exe.size()) {
    exe.resize(static_cast<size_t>(n));
    if (const size_t slash = exe.rfind('/'); slash != std::string::npos) return exe.substr(0, slash + 1);
  }
  // No /proc: the current directory is the best guess left.
  std::string cwd(4096, '\0');
  if (getcwd(cwd.data(), cwd.size()) != nullptr) {
    cwd.resize(cwd.find('\0'));
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return cwd;
  }
  return "./";
}

}  // namespace ekvo::platform
