// Serving the OffLine object on a bus, in each of the server's start modes.
#pragma once

#include <string>

namespace ekvoserver {

enum class Mode { Hand, Automation, Embedding, RegServer, UnregServer, Help };

struct ServeOptions {
  Mode mode = Mode::Hand;
  // The system bus instead of the user's session bus.
  bool systemBus = false;
  // -Embedding: the one client served (its unique bus name) and the channel
  // on which the server announces its own unique name.
  std::string creator;
  int creatorFd = -1;
  // Made by the class factory: the channel only carries the announcement;
  // the server then lives until its client calls Release() or leaves the
  // bus. Otherwise (the client API) the channel closing also ends it.
  bool fromFactory = false;
  // This program, for the instances the class factory starts.
  std::string self;
};

// Serves until the mode's end; the exit status of the program.
int Serve(const ServeOptions& options);

}  // namespace ekvoserver
