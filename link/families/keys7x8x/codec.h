// Pure parts of the goods routines of the keyboard-command family: the
// command texts and the decoders of the article record (K925) and of the
// department table (K920). No port, no clock, no log. Texts are code page
// 1251 (the exchange converts commands to the register's set).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link/families/goods_record.h"

namespace ekvo {

// ---- commands

// One article as the programming command carries it; the texts are already
// formatted (keys from EncodeNameKeys, price and quantity in the general
// format of Price × 100 and Quantity × 1000).
struct KeyArticle {
  int32_t artic = 0;
  int64_t code = 0;
  std::string keys;
  std::string price;
  int32_t dep = 0;
  bool sale1 = false;
  std::string quantity;
};

// The programming command. last (the article number equals the capacity):
//   K611=P A=K=S=D=F=Q=G=\r
// otherwise every field after the name is entered with "I":
//   K611=P A=K=IS=ID=IF=IQ=IG=IX\r
std::string K611Command(std::string_view password, const KeyArticle& article, bool last);
// The field-by-field fallback: price, quantity and the single-sale flag.
//   KK612=P A=S=XKK615=P A=Q=XKK614=P A=F=X\r
std::string FieldCommands(std::string_view password, const KeyArticle& article);
// The empty article that overwrites article n in a deletion: name " ",
// price 0, department 1, single sale 0, quantity 0, goods code 0.
KeyArticle EmptyArticle(int32_t n);
// Deletes articles 1..capacity: K511=P1=C=\r
std::string K511Command(std::string_view password, int32_t capacity);
// Reads article n: K925=47816=n=n=\r
std::string K925Command(int32_t n);
inline constexpr std::string_view kK928Command = "K928=47816=\r";
inline constexpr std::string_view kK920Command = "K920=47816=\r";

// Name as it is typed: a blank-only or empty name becomes one blank, then
// the key codes of at most 24 characters.
std::string NameKeys(std::string_view name);

// ---- the article record

// What decides the layout of a register's answers.
struct KeyGoodsShape {
  bool current = true;      // current generation (a known model+version)
  int32_t nameLength = 0;   // NameLength
  bool wideCode = false;    // 8-byte goods code (a long-code version with LongBarCode 1)
  bool longBarCode = false; // LongBarCode 1: the answers are 2 bytes longer
  bool discounts = false;   // DiscountsInReport 1
  uint8_t configFlags = 0;  // ConfigFlags (bit 5: pay-outs kept)
  int32_t deptNameLength = 0;
};

// Which fields a read takes: GetGds7x8x takes the pay-outs only when
// ConfigFlags has bit 5, GetGdsDM7x8x always and the four discount and
// mark-up sums when the register books them.
enum class K925Read { Sales, SalesAndDiscounts };

// The shortest answer that counts (closing CR included): current generation
// 71 with discounts in the report else 50, older 34; 2 more with LongBarCode.
// A GetGdsDM7x8x read always uses the current generation's length.
int32_t K925RequiredLength(const KeyGoodsShape& shape, K925Read read);

// Decodes an answer of `answer.size()` bytes (closing CR included). Nothing
// when it is shorter than the required length. A field that lies beyond
// the bytes received reads as 0: what the area held before belongs to
// another article. Artic and TaxGroup are left 0 (the caller knows them).
//
// Current generation, W = 6 or 8, F = 3 + N + W:
//   < |L L name(N) code(W) flags price qnt sum_sale qnt_sale sum_paid qnt_paid
//     0 1 2 3      3+N     F     F+1   F+5 F+9      F+13     F+17     F+21
//     dscnt_sale mrkup_sale dscnt_paid mrkup_paid \r
//     F+25       F+29       F+33       F+37
//   flags: bits 0-3 department - 1, bit 4 single sale.
// Older generation, E = 3 + N:
//   < |L L name(N) flags price|sum_sale qnt_sale qnt code(6) \r
//                  E     E+1            E+5      E+9 E+13
//   flags: bits 0-2 department - 1, bit 3 single sale, bit 4 the field at
//   E+1 is the price (else the sum of sales and the price is 0).
std::optional<GoodsRecord> DecodeK925(std::span<const uint8_t> answer, const KeyGoodsShape& shape, K925Read read);
// Whether a decoded article is one a register can hold: a goods code of at
// most 18 digits (an 8-byte field holds more) and a price that is not
// negative. Garbage read for a record fails here.
bool KeyRecordHoldable(const GoodsRecord& record);

// ---- the department table

// The shortest department table that counts: 140 bytes on the current
// generation, 26 on the older.
int32_t K920RequiredLength(bool current);

// The tax group of department dep from the table (answer.size() bytes as
// received) and, on the current generation, the configuration answer (for
// the record size). Record d starts at s + (d - 1) × R, s = 5 with an
// 8-byte code else 3; its byte at DeptNameLength holds the tax group - 1
// (low nibble, older generation low 3 bits). R = DeptNameLength + 15 on the
// older generation; current: DeptNameLength + 11, + 10 when the
// configuration byte (offset s of the K928 answer) has bit 5, + 4 when it
// has bit 7. Nothing when that byte is not part of the table received.
std::optional<int32_t> DeptTaxGroup(std::span<const uint8_t> table, std::span<const uint8_t> config,
                                    const KeyGoodsShape& shape, int32_t dep);

}  // namespace ekvo
