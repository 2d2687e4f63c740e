// EkvoDemo: the demonstration window of EkvoServer.OffLine.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ekvo/config.h"

#include "demo/form.h"

namespace {

void usage() {
  std::printf(
      "usage: EkvoDemo [--help] [Qt options]\n"
      "\n"
      "The demonstration window of the automation object EkvoServer.OffLine.\n"
      "It creates the object on the session bus (the bus starts an EkvoServer\n"
      "for it from the activation file that \"EkvoServer -RegServer\" writes),\n"
      "opens a session on the register chosen in the bar at the top and calls\n"
      "every method and reads every property of the object.\n"
      "\n"
      "Environment: EKVO_PORTS_DIR (port links com1..com18) and EKVO_LOG_DIR\n"
      "(folder of the error logs) are passed on to the server it starts.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The scan comes before QApplication is built, so help prints even where no display can be
  // opened; other arguments are left for Qt.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage();
      return 0;
    }
  // The folders of the configuration file, passed on to the server it starts.
  std::vector<std::string> notes;
  // A failure here is only reported and the window still opens. This has to precede the form,
  // whose constructor already creates the object.
  if (std::string why; !ekvo::config::ApplyConfigFile(why, &notes)) std::fprintf(stderr, "EkvoDemo: %s\n", why.c_str());
  for (const std::string& note : notes) std::fprintf(stderr, "EkvoDemo: note: %s\n", note.c_str());
  QApplication app(argc, argv);
  QApplication::setApplicationName("EkvoDemo");
  // Widgets need a living QApplication, so the form is declared after it and, as a local, is
  // destroyed before it.
  ekvodemo::TForm1 form(ekvodemo::CreateOleObject);
  form.show();
  // Blocks until the event loop ends, by default when the last window closes.
  return QApplication::exec();
}
