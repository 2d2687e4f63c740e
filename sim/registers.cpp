/*
 * Maps model names to factories for the simulated registers. The table pairs a name and its help
 * text with a function that builds a fresh register, and makeRegister searches it first by exact
 * name, then as a keyboard model with a version after a plus. Callers that list the models read
 * the same table.
 */
#include "sim/registers.h"

#include "sim/binary_register.h"
#include "sim/key_register.h"

namespace ekvosim {

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The lambdas capture nothing, which lets them convert to the plain function pointer
// in make.
const std::vector<RegisterModel>& registerModels() {
  // One row per model. The register families join here with their model
  // codes ("700.01", "800.02", the keyboard-command models).
  static const std::vector<RegisterModel> models = {
      {"quiet", "a register that never answers (records what the link sends)",
       [] { return std::shared_ptr<Register>(std::make_shared<QuietRegister>()); }},
      {"700.01", "binary frames, 700.01 command set",
       [] { return std::shared_ptr<Register>(std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01)); }},
      {"800.02", "binary frames, 800.02 command set (password 0)",
       [] { return std::shared_ptr<Register>(std::make_shared<BinaryRegister>(BinaryModel::Ecr800_02)); }},
      {"700.02", "keyboard commands, version 72-10 (any model+version as 700.02+72-05, 700.02+4B-01)",
       [] { return std::shared_ptr<Register>(std::make_shared<KeyRegister>(keyProfile("700.02", "72-10"))); }},
      {"700.03", "keyboard commands, version 73-01",
       [] { return std::shared_ptr<Register>(std::make_shared<KeyRegister>(keyProfile("700.03", "73-01"))); }},
      {"800.01", "keyboard commands, version 81-03",
       [] { return std::shared_ptr<Register>(std::make_shared<KeyRegister>(keyProfile("800.01", "81-03"))); }},
      {"800.04", "keyboard commands, version 84-02",
       [] { return std::shared_ptr<Register>(std::make_shared<KeyRegister>(keyProfile("800.04", "84-02"))); }},
      {"800.05", "keyboard commands, version 85-02",
       [] { return std::shared_ptr<Register>(std::make_shared<KeyRegister>(keyProfile("800.05", "85-02"))); }},
  };
  return models;
}

std::shared_ptr<Register> makeRegister(const std::string& model) {
  for (const RegisterModel& row : registerModels()) {
    if (model == row.name) return row.make();
  }
  // A keyboard-command register by model+version: "800.01+81-01".
  const size_t plus = model.find('+');
  // Exactly five characters must follow the plus: "700.02+72-05" goes on, "700.02+7205" ends in
  // null.
  if (plus != std::string::npos && model.size() - plus - 1 == 5) {
    const std::string code = model.substr(0, plus);
    for (const RegisterModel& row : registerModels()) {
      // The description decides here: rfind from position 0 tests whether it starts with
      // "keyboard". Rewording that start would stop the model from taking a version.
      if (code == row.name && std::string(row.description).rfind("keyboard", 0) == 0)
        return std::make_shared<KeyRegister>(keyProfile(code, model.substr(plus + 1)));
    }
  }
  return nullptr;
}

}  // namespace ekvosim
