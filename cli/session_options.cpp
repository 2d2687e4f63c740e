#include "cli/session_options.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "EkvoLink.h"
#include "ekvo/config.h"
#include "ekvo/language_format.h"
#include "ekvo/models.h"

namespace ekvocli {

void AddSessionOptions(CLI::App& app, Tool& tool, SessionFlags& flags) {
  SessionOptions& s = tool.session;
  flags.port = app.add_option("--port", s.port,
                              ekvo::tr("serial port number 1..18 (EKVO_PORTS_DIR/com<N>, else /dev/ttyS<N-1>)"))
                   ->envname("EKVO_PORT")
                   ->check(CLI::Range(1, 18))
                   ->capture_default_str();
  flags.rate = app.add_option("--rate", s.rate, ekvo::tr("baud rate: 4800, 9600, 19200, 38400; 800.02 also 57600, 115200"))
                   ->envname("EKVO_RATE")
                   ->capture_default_str();
  flags.model = app.add_option("--model", s.model,
                               ekvo::tr("register model: 700.01, 700.02, 700.03, 800.01, 800.02, 800.04, 800.05"))
                    ->envname("EKVO_MODEL")
                    ->capture_default_str();
  flags.firmware = app.add_option("--firmware", s.version,
                                  ekvo::tr("the register's firmware version code (default per model: 7101, 7210, "
                                           "7301, 8103, 8201, 8402, 8502)"))
                       ->envname("EKVO_VERSION");
  app.add_option("-r,--register", flags.registerName,
                 ekvo::tr("a register named in the configuration file ([register NAME]: port, rate, model, version)"))
      ->envname("EKVO_REGISTER");
  app.set_version_flag("--version", [] { return VersionText(); },
                       ekvo::tr("print the versions of ekvo and the link and exit"));
}

int ResolveSession(Tool& tool, const SessionFlags& flags) {
  ekvo::config::Config config;
  std::string error;
  if (!ekvo::config::LoadConfig(config, error)) {
    std::fprintf(stderr, "%s\n", ekvo::trf("ekvo: bad configuration file: {}", error).c_str());
    return kUsage;
  }
  const std::vector<std::string> overrides = ekvo::config::ApplyToEnvironment(config);
  if (!flags.registerName.empty()) {
    const ekvo::config::Register* r = config.findRegister(flags.registerName);
    if (r == nullptr) {
      std::string where = config.path.empty()
                              ? ekvo::trf("there is no configuration file ({})", ekvo::config::ConfigPaths().front())
                              : config.registers.empty() ? ekvo::trf("{} names no register", config.path)
                                                         : ekvo::trf("{} names {}", config.path, config.registerNames());
      std::fprintf(stderr, "%s\n",
                   ekvo::trf("ekvo: no register \"{}\": {}", Clipped(flags.registerName), where).c_str());
      return kUsage;
    }
    if (!r->port && flags.port->count() == 0) {
      // Port 1 by default would reach whatever register sits there.
      std::fprintf(stderr, "%s\n",
                   ekvo::trf("ekvo: bad configuration file: {}:{}: section [register {}] has no port: add port = 1..18 "
                             "(or set EKVO_PORT)",
                             config.path, r->line, r->name)
                       .c_str());
      return kUsage;
    }
    SessionOptions& s = tool.session;
    // Only what neither the command line nor an EKVO_* variable gave.
    if (r->port && flags.port->count() == 0) s.port = *r->port;
    if (r->rate && flags.rate->count() == 0) s.rate = *r->rate;
    if (r->model && flags.model->count() == 0) s.model = *r->model;
    if (r->version && flags.firmware->count() == 0) s.version = *r->version;
    if (r->capacity) tool.capacity = *r->capacity;
  }
  // Said once the file is known to be good: a variable of the caller's
  // shell wins over it.
  for (const std::string& note : overrides) std::fprintf(stderr, "ekvo: note: %s\n", note.c_str());
  if (!tool.withRegister) return 0;
  // What the session needs is checked before any port is opened.
  if (RulesFor(tool.session.model) == nullptr) {
    std::string known;
    for (const ModelRules& r : AllRules()) known += (known.empty() ? "" : ", ") + std::string(r.model);
    std::fprintf(stderr, "%s\n",
                 ekvo::trf("ekvo: unknown model \"{}\" (the models: {})", Clipped(tool.session.model), known).c_str());
    return kUsage;
  }
  const ekvo::ModelRow* row = ekvo::FindModel(tool.session.model);
  if (row != nullptr && !row->acceptsRate(tool.session.rate)) {
    std::string rates;
    for (int32_t r : row->rates) rates += (rates.empty() ? "" : ", ") + std::to_string(r);
    std::fprintf(stderr, "%s\n",
                 ekvo::trf("ekvo: --rate {}: model {} works at {} baud", tool.session.rate, tool.session.model, rates)
                     .c_str());
    return kUsage;
  }
  return 0;
}

std::string VersionText() {
  std::string link = "libEkvoLink " EKVO_TOOL_VERSION;
  Dl_info info{};
  // The address of a function of the link tells dladdr which loaded file supplies it. realpath
  // allocates its result, hence the free; if it fails, the loader's own name for the file is
  // shown.
  if (dladdr(reinterpret_cast<void*>(&OpenSes), &info) != 0 && info.dli_fname != nullptr) {
    char* real = ::realpath(info.dli_fname, nullptr);
    link += fmt::format(" ({})", real != nullptr ? real : info.dli_fname);
    std::free(real);
  }
  return "ekvo " EKVO_TOOL_VERSION "\n" + link;
}

}  // namespace ekvocli
