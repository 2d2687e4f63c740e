// autocall: the shell's late-bound automation client. It creates one object
// (a server process of its own) and makes each call in order on it, printing
// the result as "Member = value" and each by-reference variable after the
// call as "name = value".
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "automation/callsyntax.h"
#include "automation/client.h"

namespace {

// Printed to stdout when asked for and to stderr after a usage error, so wrong usage does not mix
// help into captured results.
const char kHelp[] =
    "Usage: autocall [--shared] PROGID CALL...\n"
    "\n"
    "Creates the automation object PROGID (a server process of its own, ended when\n"
    "autocall ends) and makes each CALL on it in order:\n"
    "\n"
    "  Member                 read a property, or call a method without arguments\n"
    "  'Member(arg, ...)'     call a method; arguments are integers (5), doubles (1.5),\n"
    "                         strings in double quotes (\"7101\"), true/false, and &name\n"
    "                         for a variable passed by reference\n"
    "\n"
    "Each call prints \"Member = value\", then \"name = value\" for each by-reference\n"
    "variable. Strings print in double quotes. Member names are found in any\n"
    "letter case. Variables keep their values from one call to the next.\n"
    "\n"
    "  --shared    use the shared server on the well-known bus name PROGID (the one\n"
    "              the bus starts) instead of a process of its own\n"
    "\n"
    "Exit status: 0 when every call succeeded, 1 when one failed with an automation\n"
    "error (its text is printed; the calls after it are not made), 2 for bad usage.\n"
    "\n"
    "Example:\n"
    "  autocall EkvoServer.OffLine 'OpenSes_(3, 9600, \"700.01\", \"7101\")' 'EcrType_(&mv)' LastErr\n";

}  // namespace

// Works in three stages: sort the command line into words, parse every call, then create the
// object and make the calls. The first word is the PROGID and each later one a call.
int main(int argc, char** argv) {
  bool shared = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    // Help wins wherever it stands, even after a PROGID and calls, and nothing is created.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // Recognised only before the first other word; later on, "--shared" is taken as a call like
    // the rest.
    if (std::strcmp(argv[i], "--shared") == 0 && words.empty())
      shared = true;
    else
      words.emplace_back(argv[i]);
  }
  if (words.size() < 2) {
    std::fputs(words.empty() ? "autocall: PROGID and at least one CALL are needed\n\n"
                             : "autocall: at least one CALL is needed\n\n",
               stderr);
    std::fputs(kHelp, stderr);
    return 2;
  }
  // All calls are parsed before the object exists, so a syntax error in the last one stops the run
  // before the first has had any effect.
  std::vector<automation::CallSpec> calls;
  for (size_t i = 1; i < words.size(); ++i) {
    try {
      calls.push_back(automation::ParseCall(words[i]));
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "autocall: %s\n", e.what());
      return 2;
    }
  }

  // Lives across all calls, which is how a variable filled by one call can be passed to the next.
  // A name used for the first time starts as a default Value.
  std::map<std::string, automation::Value> vars;
  // Names the culprit in the error message: the PROGID while the object is being created, then the
  // text of the call under way.
  std::string current = words[0];
  try {
    automation::Object object =
        shared ? automation::Object::attach(words[0]) : automation::Object::create(words[0]);
    for (size_t c = 0; c < calls.size(); ++c) {
      const automation::CallSpec& parsed = calls[c];
      // calls[0] came from words[1], hence the offset of one.
      current = words[c + 1];
      // The resolved name is used both for the call and in the printed result, so the output may
      // differ in letter case from what was typed.
      const std::string name = object.resolve(parsed.member);
      std::vector<automation::Arg> args;
      std::vector<std::string> refs;
      for (const automation::CallArg& a : parsed.args) {
        if (a.ref.empty()) {
          args.emplace_back(a.value);
        } else {
          // The argument refers to the entry in vars, so the value is there to print after the
          // call. A map does not move its entries when others are added, so several references in
          // one call stay valid.
          args.push_back(automation::Arg::ref(vars[a.ref]));
          refs.push_back(a.ref);
        }
      }
      // Parentheses decide, not the number of arguments: "LastErr" is read as a property,
      // "LastErr()" is called as a method.
      const automation::Value result = parsed.parens ? object.call(name, std::move(args)) : object.get(name);
      std::printf("%s = %s\n", name.c_str(), automation::ToText(result).c_str());
      // A variable passed twice is printed once, in the order of first use: F(&a, &b, &a) prints
      // a, then b.
      std::vector<std::string> printed;
      for (const std::string& r : refs) {
        bool seen = false;
        for (const std::string& p : printed) seen = seen || p == r;
        if (seen) continue;
        printed.push_back(r);
        std::printf("%s = %s\n", r.c_str(), automation::ToText(vars[r]).c_str());
      }
      // Makes each result visible before the next call starts, even when stdout is a pipe and
      // would otherwise be held back.
      std::fflush(stdout);
    }
  } catch (const automation::Error& e) {
    // Pushes out any results still buffered so that they come before the error text when both
    // streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "autocall: %s: %s (0x%08X)\n", current.c_str(), e.what(),
                 static_cast<unsigned>(e.hresult()));
    return 1;
  }
  return 0;
}
