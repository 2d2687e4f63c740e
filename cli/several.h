// Several registers at once: `ekvo --port 1 --port 2 goods sync FILE` or
// `ekvo -r front -r back info`. The link holds one session a process, so
// each register gets an ekvo process of its own (this program again, with
// one register on its command line), all running at the same time. On a
// terminal each register has one progress line; at the end each register's
// output follows, marked with its name, and the exit status is non-zero
// when any register failed, naming it.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ekvocli {

// One register of the command line: its name in the output and the options
// that choose it for one process.
struct RegisterChoice {
  std::string label;              // "front", "port 3"
  std::vector<std::string> args;  // {"-r", "front"}, {"--port", "3"}
};

// The command line taken apart: the registers it names and everything else.
struct SeveralCommandLine {
  std::vector<RegisterChoice> registers;
  std::vector<std::string> rest;  // without the program name and the register options
  std::string command;            // "info", "goods list", ... (empty: none found)
  std::string error;              // a bad command line for several registers
};
// The app says which words choose registers, which are values and which
// command they name; several lists the commands that work on several
// registers (as their declarations say, see Tool::on).
SeveralCommandLine SplitRegisters(const CLI::App& app, const std::vector<const CLI::App*>& several,
                                  const std::vector<std::string>& args);

// The standard output of one register's process, gathered into the output
// of all: the CSV of `goods list --csv` gets a first column "register", the
// JSON of `goods list --json` and `info --json` one array whose objects
// carry "register"; any other text has its lines marked with the name.
struct RegisterOutput {
  std::string label;
  std::string out;
  bool ok = false;
};
std::string GatherOutputs(const std::string& command, const std::vector<std::string>& rest,
                          const std::vector<RegisterOutput>& outputs);

// Runs the command on each register when the command line names more than
// one; nothing when it names one or none (the command then runs as usual).
std::optional<int> RunOnSeveralRegisters(const CLI::App& app, const std::vector<const CLI::App*>& several, int argc,
                                         char** argv);

}  // namespace ekvocli
