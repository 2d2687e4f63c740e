/*
 * Reads a command line by the app's own options and subcommands, but without running its parser.
 * ReadCommandLine sorts the arguments into Words, going down one command at each command name, and
 * the other functions draw on those Words: one joins the command names, one words a message for a
 * refused line, one spots a firmware code after --version. Nothing here changes the app or keeps
 * state between calls.
 */
#include "cli/command_line.h"

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "cli/tool.h"
#include "ekvo/language_format.h"

namespace ekvocli {

namespace {

// The option of the command (or of one above it) that word names: "--port",
// "--port=3", "-r", "-rfront".
void FindOption(const CLI::App* at, Word& w) {
  const std::string& word = w.text;
  w.name = word;
  // Split at the first =, so `--file=a=b` gives the name `--file` and the value `a=b`; without a =
  // the whole word stays the name.
  if (const size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
    w.name = word.substr(0, eq);
    w.value = word.substr(eq + 1);
  } else if (word[1] != '-' && word.size() > 2) {
    w.name = word.substr(0, 2);  // "-rfront"
    w.value = word.substr(2);
  }
  // From the command reached up to the app, so a command's own option wins over one of the same
  // name above it. With no match w.option stays null, which CommandLineMistake reports as unknown.
  for (const CLI::App* a = at; a != nullptr; a = a->get_parent()) {
    if (const CLI::Option* o = a->get_option_no_throw(w.name)) {
      w.option = o;
      return;
    }
  }
}

// A flag expects no items, so the word after `--json` is not taken for its value.
bool TakesValue(const CLI::Option* o) { return o != nullptr && o->get_items_expected_min() > 0; }

}  // namespace

std::vector<Word> ReadCommandLine(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<Word> words;
  const CLI::App* at = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    Word w;
    w.text = args[i];
    w.at = at;
    if (w.text == "--") {
      for (; i < args.size(); ++i) words.push_back({Word::Kind::Rest, args[i], nullptr, {}, {}, at});
      break;
    }
    if (w.text.size() > 1 && w.text[0] == '-') {
      w.kind = Word::Kind::Option;
      FindOption(at, w);
      // Judged by the name, not by the value: `--port=` has an empty value and still must not take
      // the next word.
      const bool attached = w.name != w.text;
      const CLI::Option* o = w.option;
      words.push_back(w);
      if (!attached && TakesValue(o) && i + 1 < args.size()) {
        // The next word is the value even when it begins with a dash. It is kept in the option's
        // Word and as a Value of its own, so that it is not looked up as a command.
        ++i;
        words.back().value = args[i];
        words.push_back({Word::Kind::Value, args[i], o, {}, args[i], at});
      }
      continue;
    }
    const CLI::App* next = nullptr;
    // With a filter CLI11 returns the subcommands defined; without one it returns those already
    // parsed.
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == w.text) next = sub;
    }
    if (next != nullptr) {
      w.kind = Word::Kind::Command;
      w.command = next;
      at = next;
    }
    words.push_back(w);
  }
  return words;
}

std::string CommandPath(const std::vector<Word>& words) {
  std::string path;
  for (const Word& w : words) {
    if (w.kind == Word::Kind::Command) path += (path.empty() ? "" : " ") + w.text;
  }
  return path;
}

std::string CommandLineMistake(const CLI::App& app, const std::vector<std::string>& args) {
  // Keyed by the option and not by its spelling, so the short and the long name of one option
  // count together.
  std::map<const CLI::Option*, std::string> given;  // the first value of each option
  for (const Word& w : ReadCommandLine(app, args)) {
    std::string path = "ekvo";
    for (const CLI::App* a = w.at; a != nullptr && a->get_parent() != nullptr; a = a->get_parent()) {
      path.insert(4, " " + a->get_name());
    }
    if (w.kind == Word::Kind::Rest) break;
    if (w.kind == Word::Kind::Option) {
      const CLI::Option* o = w.option;
      if (o == nullptr) {
        return ekvo::trf("ekvo: unknown option {0} for {1} ({1} --help lists the options)", Clipped(w.name), path);
      }
      // Only an option the parser refuses to take twice.
      if (!TakesValue(o) || o->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw ||
          o->get_items_expected_max() != 1) {
        continue;
      }
      // emplace leaves an earlier entry alone: for `--port 1 --port 2` first->second stays 1 while
      // w.value is 2, which gives the message its order.
      const auto [first, fresh] = given.emplace(o, w.value);
      if (!fresh) {
        const std::string shown = !o->get_lnames().empty() ? "--" + o->get_lnames().front()
                                                             : "-" + o->get_snames().front();
        if (first->second == w.value) {
          const std::string what = shown.rfind("--", 0) == 0 ? shown.substr(2) : shown;
          return ekvo::trf("ekvo: {} {} is named twice", what, Clipped(w.value));
        }
        return ekvo::trf("ekvo: {} is given twice ({}, then {}): give it once", shown, Clipped(first->second),
                         Clipped(w.value));
      }
      continue;
    }
    if (w.kind != Word::Kind::Argument) continue;
    // An argument where a command is expected.
    const auto subs = w.at->get_subcommands([](const CLI::App*) { return true; });
    if (subs.empty()) return {};  // from here on the command's own arguments
    std::string names;
    for (const CLI::App* sub : subs) names += (names.empty() ? "" : ", ") + sub->get_name();
    return ekvo::trf("ekvo: unknown command \"{0}\" for {1} (the commands: {2}; {1} --help)", Clipped(w.text), path,
                     names);
  }
  return {};
}

bool FirmwareGivenToVersion(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::Option* version = app.get_version_ptr();
  const std::vector<Word> words = ReadCommandLine(app, args);
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.kind != Word::Kind::Option || w.option == nullptr || w.option != version) continue;
    if (!w.value.empty() && w.name != w.text) return true;  // --version=7101
    if (i + 1 < words.size() && words[i + 1].kind == Word::Kind::Argument) {
      const std::string& next = words[i + 1].text;
      // In `--version 7101` the code arrives as an Argument because the option takes no value. The
      // whole word must be hexadecimal digits, so `7101x` does not count.
      if (!next.empty() && std::strspn(next.c_str(), "0123456789ABCDEFabcdef") == next.size()) return true;
    }
  }
  return false;
}

}  // namespace ekvocli
