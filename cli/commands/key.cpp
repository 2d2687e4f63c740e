// ekvo key COMMAND: the register executes COMMAND as if typed on its keys.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands/commands.h"
#include "ekvo/language_format.h"
#include "goods/operations.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

// Sends the given keys to the register and words the outcome by model family. RunKey opens a
// session, passes the command to TypeKeys, and on success picks a text that claims no more than
// that family's answer proves. AddKeyCommand declares the command with its single required
// argument.
int RunKey(const Tool& tool, const std::string& command) {
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("key", session.openFailure());
    return kFailed;
  }
  const KeysResult typed = TypeKeys(session, command);
  if (!typed.ok) {
    // The message quotes the whole command with a short summary; the longer text of the link, if
    // there is one, follows on standard error. Nothing is printed on standard output.
    Fail("key", ekvo::trf("the register did not take \"{}\": {}", command, typed.error.summary()));
    if (!typed.error.text.empty()) std::fprintf(stderr, "%s", typed.error.text.c_str());
    return kFailed;
  }
  // What the register's answer says, which is not always that the keys did
  // what they ask.
  const int64_t keys = typed.keys;
  // The three families confirm differently: one only acknowledges each key, one refuses keys it
  // cannot take, and one gives a single answer to the whole text. The last gets no key count for
  // that reason.
  switch (session.rules().family) {
    case Family::Ecr700_01:
      std::printf("%s\n", ekvo::trf("The register took the {} of \"{}\". Model {} only acknowledges each key: what "
                                    "the keys did shows on its display.",
                                    Counted(keys, "key", "keys"), command, tool.session.model)
                              .c_str());
      break;
    case Family::Ecr800_02:
      std::printf("%s\n", ekvo::trf("The register took the {} of \"{}\": model {} refuses a key it cannot take, and "
                                    "refused none.",
                                    Counted(keys, "key", "keys"), command, tool.session.model)
                              .c_str());
      break;
    case Family::Keys7x8x:
      std::printf("%s\n", ekvo::trf("The register answered \"{}\" without an error answer: model {} executed it as "
                                    "typed on its keys.",
                                    command, tool.session.model)
                              .c_str());
      break;
  }
  return 0;
}

}  // namespace

void AddKeyCommand(CLI::App& app, Tool& tool) {
  // Shared with the callback, since the text arrives at parsing, after this function has returned.
  auto command = std::make_shared<std::string>();
  CLI::App* key = app.add_subcommand("key", ekvo::tr("makes the register execute COMMAND as if typed on its own keys"));
  key->add_option("COMMAND", *command, ekvo::tr("the keys to type"))->required();
  key->footer(ekvo::tr("Examples:\n  ekvo key 12\n  ekvo --model 800.01 key K501=\n\nThe binary models type one key "
                       "per character; the keyboard models get the text as one command."));
  // Gives no Registers value, unlike goods load, goods sync and info, which pass
  // Registers::Several; the default of tool.on applies here.
  tool.on(key, [&tool, command] { return RunKey(tool, *command); });
}

}  // namespace ekvocli
