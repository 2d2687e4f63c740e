// A client for the tests: creates the object named on the command line,
// prints its server's process id and holds the object until its standard
// input closes (or it is killed).
#include <unistd.h>

#include <cstdio>

#include "automation/client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    automation::Object object = automation::Object::create(argv[1]);
    std::printf("%d\n", object.serverPid());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
  } catch (const automation::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
