// `ekvo goods sync FILE.csv`: programs only the articles whose programmed
// fields differ from what the register holds, using the goods journal.
#pragma once

#include <functional>

#include "cli/link_ops.h"

namespace CLI {
class App;
}

namespace ekvocli {

// Adds the sync subcommand to the goods command. The function it returns
// runs the command when it was chosen on the command line, with the session
// options as parsed then, and gives its exit status; it gives nothing when
// the command was not chosen.
std::function<std::optional<int>()> AddGoodsSync(CLI::App& goods, const SessionOptions& session);

}  // namespace ekvocli
