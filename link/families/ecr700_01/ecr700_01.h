// The routines of model 700.01 (channel C): the device queries and the goods
// base. Each runs in the attempt frame on the link it is given, writes its
// own report on failure and leaves ErrCode set. Texts are code page 1251; a
// name's length in characters is its byte count.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/families/goods_record.h"
#include "link/link.h"

namespace ekvo {

// ---- device queries

// Model+version text (command 8, up to 25 bytes).
bool Ecr700_01(Link& l, int32_t port, int32_t rate, std::string& modelVers);
// The eight report flags, reports 501, 502 and 503 first.
bool RepState700_01(Link& l, int32_t port, int32_t rate, std::array<uint8_t, 8>& flags);
// Factory number; left empty on failure.
void GetEcrNmb700_01(Link& l, std::string& number, int32_t port, int32_t rate);
// Keyboard command: one key frame per character.
bool EcrCmnd700_01(Link& l, int32_t port, int32_t rate, std::string_view command);

// ---- goods base

bool SetGds700_01(Link& l, int32_t port, int32_t rate, int32_t artic, int64_t code, std::string_view name, double price,
                  double quantity, int32_t dep, int32_t taxGroup, bool weight, bool sale1, bool ctrlRest);
bool Dell700_01(Link& l, int32_t port, int32_t rate);
// Reads the article at number (first) or the one after it (next); out gets
// every field of the record.
bool GetGds700_01(Link& l, int32_t port, int32_t rate, int32_t number, bool next, GoodsRecord& out);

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
bool LoadGds700_01(Link& l, const LoadArticle& article);
// Looks up by artic (above 0) or code; on success out holds the record.
// codeText: the code as the caller gave it. A code text that is no number
// is refused with 401.
bool ArtCode700_01(Link& l, int32_t artic, std::string_view codeText, GoodsRecord& out);

}  // namespace ekvo
