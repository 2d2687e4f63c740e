// The language of the programs' messages: GNU gettext over the text domain
// "ekvo", English as written in the code, the catalogues (ru, uk) found
// relative to the program as its libraries are (<bin>/../share/locale, the
// same place in the build tree), so that an installed tree, a moved one and
// a build folder each speak from their own catalogues.
//
// Only the messages follow the language: StartLanguage sets LC_MESSAGES and
// nothing else (the link reads numbers and dates from the environment with
// newlocale, and what scripts read never changes with the language).
//
//   ekvo::StartLanguage();          first thing in main
//   ekvo::tr("no register named")   a message
//   N_("...")                       a message in a table, translated where shown
//
// Header-only; the functions of gettext are in the C library.
#pragma once

#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef EKVO_LOCALE_FROM_BIN
#define EKVO_LOCALE_FROM_BIN "../share/locale"
#endif

// Marks a message for the catalogue where it cannot be translated yet (a
// table); tr() translates it where it is shown.
#define N_(text) text

namespace ekvo {

inline constexpr const char* kTextDomain = "ekvo";

// The message in the user's language, or english itself.
inline const char* tr(const char* english) { return ::dgettext(kTextDomain, english); }

// The form of a message for count n ("1 article", "3 articles"; Russian
// and Ukrainian have three forms).
inline const char* trn(const char* one, const char* many, int64_t n) {
  const unsigned long count = n < 0 ? static_cast<unsigned long>(-n) : static_cast<unsigned long>(n);
  return ::dngettext(kTextDomain, one, many, count);
}

namespace language_detail {
// Where the catalogues are from this program's folder: EKVO_LOCALE_FROM_BIN
// for a program in bin/, another for one elsewhere (StartLanguage).
inline std::string fromProgram = EKVO_LOCALE_FROM_BIN;
}  // namespace language_detail

// The folder of the catalogues, relative to the folder of this program;
// empty when that cannot be found.
inline std::string LocaleFolder() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1) + language_detail::fromProgram;
}

// Chooses the messages' language from LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG, as every GNU program does. gettext ignores LANGUAGE under the
// plain C locale; a user who sets LANGUAGE=ru with no locale at all still
// means Russian, so the messages then take C.UTF-8, which honours it.
// fromProgram: the catalogues' folder from a program that is not in bin/.
inline void StartLanguage(const char* fromProgram = EKVO_LOCALE_FROM_BIN) {
  language_detail::fromProgram = fromProgram;
  const char* chosen = ::setlocale(LC_MESSAGES, "");
  if (chosen == nullptr || std::strcmp(chosen, "C") == 0 || std::strcmp(chosen, "POSIX") == 0) {
    const char* language = std::getenv("LANGUAGE");
    if (language != nullptr && *language != '\0') ::setlocale(LC_MESSAGES, "C.UTF-8");
  }
  if (const std::string folder = LocaleFolder(); !folder.empty()) ::bindtextdomain(kTextDomain, folder.c_str());
  // The programs write UTF-8 whatever the terminal's character type says;
  // the C library's own messages (strerror) in theirs too, not spelled in
  // ASCII letters.
  ::bind_textdomain_codeset(kTextDomain, "UTF-8");
  ::bind_textdomain_codeset("libc", "UTF-8");
}

}  // namespace ekvo
