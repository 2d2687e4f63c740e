// The routines of model 800.02 (channel A): the keyboard password read at
// OpenSes, the device queries and the goods base. Each runs in the attempt
// frame on the link it is given, writes its own report on failure and
// leaves ErrCode set. Texts are
// code page 1251; a name's length in characters is its byte count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/families/goods_record.h"
#include "link/link.h"

namespace ekvo {

// Reads the password of a model 800.02 register (command 39) over channel
// A. On failure ErrCode is set and the report written.
bool GetPSW800_02(Link& l, int32_t port, int32_t rate, int32_t& password);

// ---- device queries

// Model+version text (command 8, up to 25 bytes).
bool Ecr800_02(Link& l, int32_t port, int32_t rate, std::string& modelVers);
// Factory number; left empty on failure.
void GetEcrNmb800_02(Link& l, std::string& number, int32_t port, int32_t rate);
// Keyboard command: one key frame per character.
bool EcrCmnd800_02(Link& l, int32_t port, int32_t rate, std::string_view command);

// ---- goods base

bool SetGds800_02(Link& l, int32_t port, int32_t rate, int64_t code, std::string_view name, double price, double quantity,
                  int32_t taxGroup, bool ctrlRest);
// Types keys on the register, one key frame per character.
bool Board800_02(Link& l, int32_t port, int32_t rate, std::string_view keys);
bool Dell800_02(Link& l, int32_t port, int32_t rate);

struct Article800_02 {
  int64_t code = 0;
  std::string name;
  double price = 0;
  double quantity = 0;
  int32_t taxGroup = 0;
  uint8_t secondFlag = 0;  // bit 1 of the flags; no export uses it
  uint8_t ctrlRest = 0;
};
bool GetGds800_02(Link& l, int32_t port, int32_t rate, int64_t code, bool next, Article800_02& out);

struct Sales800_02 {
  int64_t code = 0;
  double sumSale = 0;
  double qntSale = 0;
  double sumDisburse = 0;
  double qntDisburse = 0;
};
bool GdsRep800_02(Link& l, int32_t port, int32_t rate, int64_t code, bool next, Sales800_02& out);

}  // namespace ekvo
