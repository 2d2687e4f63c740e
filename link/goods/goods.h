// The goods base: the routines of the three families behind SetGoods,
// GetGoods, GetGoodsDM, DellAllGds, LoadGds700_01 and ArtCode700_01. Texts
// are code page 1251. Each routine writes its own report and sets ErrCode
// on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ekvo {

// One article as a read-out gives it: every field any family reads. Money
// and quantities are already divided (kopecks / 100, thousandths / 1000).
struct GoodsRecord {
  int32_t Artic = 0;
  int64_t Code = 0;
  std::string Name;  // code page 1251, blanks kept
  double Price = 0;
  double Quantity = 0;
  int32_t Dep = 0;
  int32_t TaxGroup = 0;
  double Qnt_Sale = 0;
  double Sum_Sale = 0;
  double Qnt_Disburse = 0;
  double Sum_Disburse = 0;
  uint8_t Sale1 = 0;
  double DscntSum_Sale = 0;
  double MrkupSum_Sale = 0;
  double DscntSum_Disburse = 0;
  double MrkupSum_Disburse = 0;
  uint8_t Weight = 0;
  uint8_t Ctrl_rest = 0;
};

// ---- keyboard-command family (700.02, 700.03, 800.01, 800.04, 800.05)
// Command texts and answer decoders: link/goods/codec_7x8x.h.

// Programs article artic with the keyboard command K611 (the field-by-field
// KK612/KK615/KK614 as fallback). name: code page 1251 as the caller gave it.
bool SetGds7x8x(int32_t artic, int64_t code, std::string_view name, double price, double quantity, int32_t dep,
                bool sale1);
// Deletes the goods base (Z-reports checked first): K511, or every article
// overwritten on registers without it. A GoodsCapacity below 1 is refused
// with 3 (the configuration) before any deletion command.
bool Dell7x8x();
// Overwrites article n with an empty article.
bool ZapGds7x8x(int32_t n);
// Reads one article with K925 (Next: the one after GoodsCursor, which moves
// before anything is sent); the tax group comes from the department table
// (K920) and the configuration (K928), cached until channel B closes. A
// department beyond the table received fails the read with 7.
bool GetGds7x8x(int32_t number, bool next, GoodsRecord& out);
// The same with pay-outs always and the discount and mark-up sums.
bool GetGdsDM7x8x(int32_t number, bool next, GoodsRecord& out);

}  // namespace ekvo
