// Messages with values in them: the English text is a {fmt} pattern, its
// translation too. A translation whose pattern does not fit the values
// (a translator's slip) shows the English message instead of failing.
//
//   ekvo::trf("{} refused, nothing was sent", file)
//   ekvo::trfn("{} article programmed", "{} articles programmed", n, n)
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "ekvo/language.h"

namespace ekvo {

namespace language_detail {

template <typename... Args>
std::string Filled(const char* local, const char* english, const Args&... args) {
  if (local != english) {
    try {
      return fmt::vformat(local, fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
    }
  }
  return fmt::vformat(english, fmt::make_format_args(args...));
}

}  // namespace language_detail

template <typename... Args>
std::string trf(const char* english, const Args&... args) {
  return language_detail::Filled(tr(english), english, args...);
}

template <typename... Args>
std::string trfn(const char* one, const char* many, int64_t n, const Args&... args) {
  return language_detail::Filled(trn(one, many, n), n == 1 ? one : many, args...);
}

}  // namespace ekvo
