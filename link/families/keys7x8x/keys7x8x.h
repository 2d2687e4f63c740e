// The routines of the keyboard-command family (models 700.02, 700.03,
// 800.01, 800.04 and 800.05) on channel B: identification, the device
// queries and the goods base. Each works on the session of the link it is
// given. Texts are code page 1251. Each routine writes its own report and
// sets ErrCode on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/families/goods_record.h"
#include "link/link.h"

namespace ekvo {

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
bool Ecr7x8x(Link& l, Identification& result);

// Stores what an identification found into the session (OpenSes, EcrType).
void StoreIdentification(Session& s, const Identification& id);

// Report flags: the indicator byte of K923.
bool RepState7x8x(Link& l, uint8_t& rep501, uint8_t& rep502, uint8_t& rep503);
// Factory number; left empty on failure.
void GetEcrNmb7x8x(Link& l, std::string& number);
// One keyboard command typed on the register.
bool EcrCmnd7x8x(Link& l, std::string_view command);

// ---- goods base
// Command texts and answer decoders: link/families/keys7x8x/codec.h.

// Programs article artic with the keyboard command K611 (the field-by-field
// KK612/KK615/KK614 as fallback). name: code page 1251 as the caller gave it.
// price and quantity are finite: the driver refuses NaN and the infinities
// before (they would be typed into the register as "NAN" and "INF").
bool SetGds7x8x(Link& l, int32_t artic, int64_t code, std::string_view name, double price, double quantity, int32_t dep,
                bool sale1);
// Deletes the goods base (Z-reports checked first): K511, or every article
// overwritten on registers without it. A GoodsCapacity below 1 is refused
// with 3 (the configuration) before any deletion command.
bool Dell7x8x(Link& l);
// Overwrites article n with an empty article.
bool ZapGds7x8x(Link& l, int32_t n);
// Reads one article with K925 (Next: the one after GoodsCursor, which moves
// before anything is sent); the tax group comes from the department table
// (K920) and the configuration (K928), cached until channel B closes. A
// department beyond the table received fails the read with 7.
bool GetGds7x8x(Link& l, int32_t number, bool next, GoodsRecord& out);
// The same with pay-outs always and the discount and mark-up sums.
bool GetGdsDM7x8x(Link& l, int32_t number, bool next, GoodsRecord& out);

}  // namespace ekvo
