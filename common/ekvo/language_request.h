// Messages in the language of one request, whatever the process speaks:
// a server answers each client in the language its request asks for
// (HTTP's Accept-Language) from the same catalogues as the programs
// (ekvo/language.h), read once and kept.
//
//   const std::string language = ekvo::RequestLanguage(request.get_header_value("Accept-Language"));
//   ekvo::trIn(language, "the token is wrong")      the message, or english itself
//
// The catalogues are the .mo files msgfmt makes; this reads them itself,
// because gettext answers in one language per process. Header-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/language.h"

namespace ekvo {

// The languages of our catalogues; English is the code's own.
inline constexpr const char* kLanguages[] = {"ru", "uk"};

// The language of ours that an Accept-Language header prefers ("uk-UA,
// uk;q=0.9, ru;q=0.8, en;q=0.5" is "uk"), or "" for English: when the
// header asks for English, for nothing of ours, or is missing or malformed.
// A range of q=0 is refused; "*" stands for English.
inline std::string RequestLanguage(std::string_view header) {
  std::string best;
  double bestQ = 0;
  size_t at = 0;
  // Bounded: a header longer than any browser sends is read no further.
  if (header.size() > 4096) header = header.substr(0, 4096);
  while (at <= header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(at, end - at);
    at = end + 1;
    double q = 1;
    if (const size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      item = item.substr(0, semi);
      const size_t qAt = params.find("q=");
      if (qAt != std::string_view::npos) {
        const std::string value(params.substr(qAt + 2, 5));
        char* stop = nullptr;
        q = std::strtod(value.c_str(), &stop);
        if (stop == value.c_str() || q < 0 || q > 1) q = 0;
      }
    }
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    std::string primary(item.substr(0, item.find('-')));
    for (char& c : primary) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string ours;
    if (primary == "en" || primary == "*") {
      ours = "";
    } else {
      bool known = false;
      for (const char* l : kLanguages) known = known || primary == l;
      if (!known) continue;
      ours = primary;
    }
    // The first of equal weights wins, as the header lists them.
    if (q > bestQ) {
      bestQ = q;
      best = ours;
    }
  }
  return best;
}

// One catalogue (.mo) read into memory: the English messages and their
// translations, sorted by the English as msgfmt writes them.
class Catalogue {
 public:
  // The catalogue of language in the programs' folder; empty when missing
  // or not a catalogue.
  static const Catalogue& Of(const std::string& language) {
    static const std::map<std::string, Catalogue> all = [] {
      std::map<std::string, Catalogue> read;
      const std::string folder = LocaleFolder();
      for (const char* l : kLanguages) {
        read.emplace(l, Catalogue::FromFile(folder + "/" + l + "/LC_MESSAGES/" + kTextDomain + ".mo"));
      }
      return read;
    }();
    static const Catalogue none;
    const auto found = all.find(language);
    return found == all.end() ? none : found->second;
  }

  static Catalogue FromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return FromBytes(std::move(bytes));
  }

  // A .mo file's bytes; a file that is not one gives an empty catalogue.
  static Catalogue FromBytes(std::string bytes) {
    Catalogue c;
    const auto word = [&](size_t at, bool swapped) -> std::optional<uint32_t> {
      if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
      uint32_t v;
      std::memcpy(&v, bytes.data() + at, 4);
      if (swapped) v = __builtin_bswap32(v);
      return v;
    };
    const std::optional<uint32_t> magic = word(0, false);
    if (!magic || (*magic != 0x950412deU && *magic != 0xde120495U)) return c;
    const bool swapped = *magic == 0xde120495U;
    const auto count = word(8, swapped), originals = word(12, swapped), translations = word(16, swapped);
    if (!count || !originals || !translations) return c;
    const auto text = [&](uint32_t table, uint32_t i) -> std::optional<std::string> {
      const auto length = word(size_t{table} + size_t{i} * 8, swapped);
      const auto offset = word(size_t{table} + size_t{i} * 8 + 4, swapped);
      if (!length || !offset || *offset > bytes.size() || bytes.size() - *offset < *length) return std::nullopt;
      return bytes.substr(*offset, *length);
    };
    for (uint32_t i = 0; i < *count; ++i) {
      const auto english = text(*originals, i), local = text(*translations, i);
      if (!english || !local) return Catalogue{};
      if (english->empty()) continue;  // the header
      // A plural's English is "one\0many", its translation the forms.
      c.messages_.emplace(english->substr(0, english->find('\0')), *local);
    }
    return c;
  }

  // The translation of english, or english itself.
  const char* tr(const char* english) const {
    const auto found = messages_.find(english);
    if (found == messages_.end() || found->second.empty()) return english;
    return found->second.c_str();
  }

  // The form for n of a counted message (the three forms of Russian and
  // Ukrainian: 1 and 21; 2-4 and 22-24; the rest).
  const char* trn(const char* one, const char* many, int64_t n) const {
    const auto found = messages_.find(one);
    const uint64_t m = n < 0 ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
    if (found == messages_.end()) return m == 1 ? one : many;
    const size_t form = m % 10 == 1 && m % 100 != 11                               ? 0
                        : m % 10 >= 2 && m % 10 <= 4 && (m % 100 < 10 || m % 100 >= 20) ? 1
                                                                                       : 2;
    const std::string& forms = found->second;
    size_t start = 0;
    for (size_t i = 0; i < form; ++i) {
      start = forms.find('\0', start);
      if (start == std::string::npos) return m == 1 ? one : many;
      ++start;
    }
    return forms.c_str() + start;
  }

  bool empty() const { return messages_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> messages_;
};

// The message in the language of RequestLanguage ("" is English).
inline const char* trIn(const std::string& language, const char* english) {
  return language.empty() ? english : Catalogue::Of(language).tr(english);
}

}  // namespace ekvo
