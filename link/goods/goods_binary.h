// The goods routines of the binary families, model 700.01 (channel C) and
// model 800.02 (channel A). Each runs in the attempt frame, writes its own
// report on failure and leaves ErrCode set. Names are code page 1251 as the
// caller gave them; their length in characters is the byte count (one byte
// per character in 1251, "?" for a character it lacks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/goods/goods.h"
#include "link/goods/records_binary.h"

namespace ekvo {

// ---- model 700.01

bool SetGds700_01(int32_t port, int32_t rate, int32_t artic, int64_t code, std::string_view name, double price,
                  double quantity, int32_t dep, int32_t taxGroup, bool weight, bool sale1, bool ctrlRest);
bool Dell700_01(int32_t port, int32_t rate);
// Reads the article at number (first) or the one after it (next); out gets
// every field of the record.
bool GetGds700_01(int32_t port, int32_t rate, int32_t number, bool next, GoodsRecord& out);

// LoadGds700_01 and ArtCode700_01 after their session tests: the goods
// code as the caller wrote it (for the report) and as read.
struct LoadArticle {
  int32_t artic = 0;
  std::string codeText;  // as the caller gave it
  std::string name;
  double price = 0;
  double quantity = 0;
  int32_t dep = 0;
  int32_t taxGroup = 0;
  bool sale1 = false;
  bool next = false;
};
bool LoadGds700_01(const LoadArticle& article);
// Looks up by artic (above 0) or code; on success out holds the record.
// codeText: the code as the caller gave it. A code text that is no number
// is refused with 401.
bool ArtCode700_01(int32_t artic, std::string_view codeText, GoodsRecord& out);

// ---- model 800.02

bool SetGds800_02(int32_t port, int32_t rate, int64_t code, std::string_view name, double price, double quantity,
                  int32_t taxGroup, bool ctrlRest);
// Types keys on the register, one key frame per character.
bool Board800_02(int32_t port, int32_t rate, std::string_view keys);
bool Dell800_02(int32_t port, int32_t rate);

struct Article800_02 {
  int64_t code = 0;
  std::string name;
  double price = 0;
  double quantity = 0;
  int32_t taxGroup = 0;
  uint8_t secondFlag = 0;  // bit 1 of the flags; no export uses it
  uint8_t ctrlRest = 0;
};
bool GetGds800_02(int32_t port, int32_t rate, int64_t code, bool next, Article800_02& out);

struct Sales800_02 {
  int64_t code = 0;
  double sumSale = 0;
  double qntSale = 0;
  double sumDisburse = 0;
  double qntDisburse = 0;
};
bool GdsRep800_02(int32_t port, int32_t rate, int64_t code, bool next, Sales800_02& out);

}  // namespace ekvo
