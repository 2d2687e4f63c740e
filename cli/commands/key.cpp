// ekvo key COMMAND: the register executes COMMAND as if typed on its keys.
#include <fmt/format.h>

#include <cstdio>

#include "EkvoLink.h"
#include "cli/commands/commands.h"
#include "ekvo/language_format.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

int RunKey(const Tool& tool, const std::string& command) {
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("key", session.openFailure());
    return kFailed;
  }
  const std::u16string wide = Utf8ToUtf16(command);
  BSTR text = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
  const uint8_t ok = EcrCommand(text);
  SysFreeString(text);
  if (ok == 0) {
    const LinkError e = session.error();
    Fail("key", ekvo::trf("the register did not take \"{}\": {}", command, e.summary()));
    if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
    return kFailed;
  }
  // What the register's answer says, which is not always that the keys did
  // what they ask.
  const size_t keys = Utf8Length(command);
  switch (session.rules().family) {
    case Family::Ecr700_01:
      std::printf("%s\n", ekvo::trf("The register took the {} of \"{}\". Model {} only acknowledges each key: what "
                                    "the keys did shows on its display.",
                                    Counted(static_cast<int64_t>(keys), "key", "keys"), command, tool.session.model)
                              .c_str());
      break;
    case Family::Ecr800_02:
      std::printf("%s\n", ekvo::trf("The register took the {} of \"{}\": model {} refuses a key it cannot take, and "
                                    "refused none.",
                                    Counted(static_cast<int64_t>(keys), "key", "keys"), command, tool.session.model)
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
  auto command = std::make_shared<std::string>();
  CLI::App* key = app.add_subcommand("key", ekvo::tr("makes the register execute COMMAND as if typed on its own keys"));
  key->add_option("COMMAND", *command, ekvo::tr("the keys to type"))->required();
  key->footer(ekvo::tr("Examples:\n  ekvo key 12\n  ekvo --model 800.01 key K501=\n\nThe binary models type one key "
                       "per character; the keyboard models get the text as one command."));
  tool.on(key, [&tool, command] { return RunKey(tool, *command); });
}

}  // namespace ekvocli
