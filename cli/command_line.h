// The command line as the app itself reads it: which words are options
// (of the command reached so far or of one above it), which are their
// values, which name commands and which are the command's arguments. The
// app built from the command groups is the only grammar of ekvo; what
// looks at a command line before or beside the parser (several registers,
// a clearer message for a refused line, --version with a firmware code)
// asks it through this.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace ekvocli {

struct Word {
  enum class Kind {
    Option,    // "--port", "--port=3", "-rfront", "--json"; option null when the app has none of that name
    Value,     // the word after an option that takes one
    Command,   // "goods", "list"
    Argument,  // anything else: a file, a keyboard command, "-"
    Rest,      // "--" and everything after it
  };
  Kind kind = Kind::Argument;
  std::string text;                     // the word as given
  const CLI::Option* option = nullptr;  // of an Option and of its Value
  std::string name;                     // of an Option: "--port" of "--port=3", "-r" of "-rfront"
  std::string value;                    // an Option's value when the word carries it ("3", "front")
  const CLI::App* at = nullptr;         // the command reached when the word comes
  const CLI::App* command = nullptr;    // of a Command: the command it names
};

// The words of args (without the program's name). A word that names no
// command where the command reached has subcommands is an Argument there.
std::vector<Word> ReadCommandLine(const CLI::App& app, const std::vector<std::string>& args);

// The command the words reach ("goods list"; empty when none).
std::string CommandPath(const std::vector<Word>& words);

// What is wrong with a command line the parser refused, in the words of the
// command line: an option or a command that the app does not have ("ekvo
// --prot 1 info", "ekvo goods sort") or an option given twice. Empty when
// none of these is the matter (then the parser's own message says what).
std::string CommandLineMistake(const CLI::App& app, const std::vector<std::string>& args);

// "--version 7101" or "--version=7101": the firmware version given to the
// option that prints ekvo's own (the firmware option was called --version
// once). Checked before the parser, which would print ekvo's version and
// stop.
bool FirmwareGivenToVersion(const CLI::App& app, const std::vector<std::string>& args);

}  // namespace ekvocli
