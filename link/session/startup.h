// The start-up steps that complete a session after the port is open: the
// keyboard password of model 800.02 and the identification of a
// keyboard-command register (also used by EcrType).
#pragma once

#include <cstdint>
#include <string>

namespace ekvo {

// Reads the password of a model 800.02 register (command 39) over channel
// A. On failure ErrCode is set and the report written.
bool GetPSW800_02(int32_t port, int32_t rate, int32_t& password);

// What the identification of a keyboard-command register found. Callers
// store it into the session only on success.
struct Identification {
  uint8_t ConfigFlags = 0;
  int32_t GoodsCapacity = 0;
  int32_t DeptNameLength = 0;
  int32_t NameLength = 0;
  std::string ModelVers;
  uint8_t DiscountsInReport = 0;
};

// Identifies the register on the open channel B. Sets LongBarCode and, when
// it reads the version message, DeviceVersion. On failure the report is
// written and ErrCode set (except when the register answered the model
// query with an error answer).
bool Ecr7x8x(Identification& result);

// Stores what an identification found into the session (OpenSes, EcrType).
void StoreIdentification(const Identification& id);

}  // namespace ekvo
