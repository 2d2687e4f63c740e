// The registers ekvo-sim can play, by model name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace ekvosim {

// A register that answers nothing: the simulator records what the link
// sends and the line stays silent.
class QuietRegister : public Register {
 public:
  void received(uint8_t, Line&) override {}
};

struct RegisterModel {
  const char* name;
  const char* description;
  std::shared_ptr<Register> (*make)();
};

// Every model that can be played, in the order --help lists them.
const std::vector<RegisterModel>& registerModels();

// A new register of the model; null for a model nobody plays.
std::shared_ptr<Register> makeRegister(const std::string& model);

}  // namespace ekvosim
