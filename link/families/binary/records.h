// The goods records and requests of the binary families, models 700.01 and
// 800.02, built and read as bytes: no port, no clock, no log. Integers are
// little-endian; money is kopecks, quantities are thousandths; names are
// code page 1251.
//
// 700.01 (channel C):
//   > "1" art(3) code(6) name(22) price(4) dep(1) flags(1) qnt(4)   program
//   > "6"|00 and the same 41 bytes                                  load first|next
//   > "3"|00 number(2)          < the 81-byte article record        read first|next
//   > "4" art(3)                < the 81-byte article record        look-up by article
//   > "5" code(6)               < the 81-byte article record        look-up by code
//   > "8"                                                           delete the base
// 800.02 (channel A):
//   > "3" code(6) name(N) price(4) qnt(4) tax(1) ctrl(1)            program
//   > "0" code(6) | 00          < code(6) name(N) price qnt tax flags  article
//   > 1C code(6) | 00           < code(6) sum qnt sum qnt           sales report
//   > "2" from(6) to(6)                                             delete a code range
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ekvo::goods {

using Bytes = std::vector<uint8_t>;

constexpr size_t kName700_01 = 22;
constexpr size_t kRecord700_01 = 81;    // the article record a read or look-up returns
constexpr size_t kProgram700_01 = 42;   // command byte and the 41 record bytes
constexpr size_t kReport800_02 = 22;    // the sales report of one article

constexpr uint8_t kProgram700_01Cmd = '1';
constexpr uint8_t kRead700_01Cmd = '3';
constexpr uint8_t kLookupArticleCmd = '4';
constexpr uint8_t kLookupCodeCmd = '5';
constexpr uint8_t kLoadFirstCmd = '6';
constexpr uint8_t kDelete700_01Cmd = '8';
constexpr uint8_t kNextCmd = 0x00;  // "the following one" of a read or a load

constexpr uint8_t kProgram800_02Cmd = '3';
constexpr uint8_t kArticle800_02Cmd = '0';
constexpr uint8_t kReport800_02Cmd = 0x1C;
constexpr uint8_t kDelete800_02Cmd = '2';
// The range that covers every goods code model 800.02 takes.
constexpr int64_t kFirstCode800_02 = 1;
constexpr int64_t kLastCode800_02 = 9999999999999;

// A goods code travels as its low 48 bits: a larger one would name another
// article, so the routines refuse it before anything is sent.
constexpr bool FitsCode(int64_t code) { return code >= 0 && code < (int64_t{1} << 48); }

// Flag bits of the 700.01 record: tax group − 1 in bits 0-2.
constexpr uint8_t kFlagWeight = 0x08;
constexpr uint8_t kFlagSale1 = 0x40;
constexpr uint8_t kFlagCtrlRest = 0x80;
// Flag bit of the 800.02 article answer.
constexpr uint8_t kFlag800_02CtrlRest = 0x01;

// A name as the binary registers take it: "І" and "і" (1251: B2, B3)
// become the Latin "I" and "i", then blanks up to length. A longer name is
// cut at length bytes; code page 1251 has one byte per character, so no
// character is split.
std::string RegisterName(std::string_view ansi, size_t length);

uint8_t Flags700_01(int32_t taxGroup, bool weight, bool sale1, bool ctrlRest);

// The programming record ("1") or the load request ("6" / 00) of model
// 700.01: the command byte and 41 bytes. name: already a RegisterName.
Bytes Article700_01(uint8_t command, int32_t artic, int64_t code, std::string_view name, int32_t price, int32_t dep,
                    uint8_t flags, int32_t quantity);

// The read request: "3" or 00 (next), low 16 bits of number.
Bytes ReadRequest700_01(bool next, int32_t number);
// The look-up: by article ("4", low 24 bits) when artic > 0, else by code
// ("5", low 48 bits).
Bytes LookupRequest700_01(int32_t artic, int64_t code);

// The 81-byte article record of model 700.01, as the register keeps it.
struct Record700_01 {
  int32_t artic = 0;  // 24 bits, unsigned
  int64_t code = 0;   // 48 bits, unsigned
  std::string name;   // 22 bytes, blanks kept
  int32_t price = 0;
  int32_t dep = 0;  // 0..255
  uint8_t flags = 0;
  int32_t quantity = 0;
  int32_t soldQty = 0;
  int64_t soldSum = 0;
  int32_t paidQty = 0;
  int64_t paidSum = 0;
  int32_t markupSale = 0;
  int32_t discountSale = 0;
  int32_t markupPayout = 0;
  int32_t discountPayout = 0;

  int32_t taxGroup() const { return (flags & 7) + 1; }
};
// Nothing when the answer is shorter than the record: its fields are not
// in it.
std::optional<Record700_01> DecodeRecord700_01(std::span<const uint8_t> answer);

// The programming record of model 800.02: "3" and 16 + name length bytes.
Bytes Article800_02(int64_t code, std::string_view name, int32_t price, int32_t quantity, int32_t taxGroup,
                    bool ctrlRest);
// "0" + code (or 00 for the next) and 1C + code (or 00).
Bytes ArticleRequest800_02(bool next, int64_t code);
Bytes ReportRequest800_02(bool next, int64_t code);
// "2", the first and the last code of the range.
Bytes DeleteRequest800_02();

struct Article800_02Answer {
  int64_t code = 0;  // 48 bits, unsigned
  std::string name;  // nameLength bytes
  int32_t price = 0;
  int32_t quantity = 0;
  int32_t taxGroup = 0;
  uint8_t flags = 0;
};
// Nothing when the answer is shorter than 16 + nameLength bytes.
std::optional<Article800_02Answer> DecodeArticle800_02(std::span<const uint8_t> answer, size_t nameLength);

struct Report800_02 {
  int64_t code = 0;
  int32_t soldSum = 0;
  int32_t soldQty = 0;
  int32_t paidSum = 0;
  int32_t paidQty = 0;
};
// Nothing when the answer is shorter than 22 bytes.
std::optional<Report800_02> DecodeReport800_02(std::span<const uint8_t> answer);

// The key sequence that sets the tax group of an article on model 800.02:
// "617=" password code "=====" taxGroup "=X" (password: "1234=" or empty).
std::string TaxGroupKeys800_02(std::string_view password, int64_t code, int32_t taxGroup);

}  // namespace ekvo::goods
