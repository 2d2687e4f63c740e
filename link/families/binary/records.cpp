/*
 * Turns goods requests into the bytes a frame carries and turns answer bytes back into plain
 * structs. The builders append their fields in wire order through putLE and putCode, so the order
 * of the statements is the layout. The decoders read the same widths back at fixed offsets through
 * getLE, and they test the answer's length once, before the first read, because the read helpers
 * check no bounds. Nothing here keeps state, and the ranges of the arguments are left to the
 * callers.
 */
#include "link/families/binary/records.h"

namespace ekvo::goods {

namespace {

constexpr uint8_t kCyrillicI = 0xB2;       // "І" in code page 1251
constexpr uint8_t kCyrillicSmallI = 0xB3;  // "і"
constexpr size_t kCodeBytes = 6;

// Writes the lowest byte first and drops what lies above width: 12345 (0x3039) at width 3 gives 39
// 30 00.
void putLE(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t getLE(std::span<const uint8_t> in, size_t offset, size_t width) {
  uint64_t value = 0;
  // Each byte is widened before the shift, because shifting an int by 32 or more, as 6 and 8 byte
  // fields need, is undefined.
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
  return value;
}

// The sign comes from the cast: FF FF FF FF reads as -1.
int32_t getI32(std::span<const uint8_t> in, size_t offset) { return static_cast<int32_t>(getLE(in, offset, 4)); }
int64_t getI64(std::span<const uint8_t> in, size_t offset) { return static_cast<int64_t>(getLE(in, offset, 8)); }

void putCode(Bytes& out, int64_t code) { putLE(out, static_cast<uint64_t>(code), kCodeBytes); }
int64_t getCode(std::span<const uint8_t> in, size_t offset) {
  // Six bytes leave the top 16 bits zero, so a code read here cannot be negative.
  return static_cast<int64_t>(getLE(in, offset, kCodeBytes));
}

std::string getText(std::span<const uint8_t> in, size_t offset, size_t width) {
  return std::string(in.begin() + static_cast<std::ptrdiff_t>(offset),
                     in.begin() + static_cast<std::ptrdiff_t>(offset + width));
}

// A request: the command byte and the low 48 bits of a code, or the single
// byte 00 for the next one.
Bytes codeRequest(uint8_t command, bool next, int64_t code) {
  // The next form leaves the code out; otherwise command 1C with code 1 gives 1C 01 00 00 00 00
  // 00.
  if (next) return Bytes{kNextCmd};
  Bytes out{command};
  putCode(out, code);
  return out;
}

}  // namespace

std::string RegisterName(std::string_view ansi, size_t length) {
  std::string name(ansi.substr(0, length));
  for (char& c : name) {
    // Where char is signed, B2 would compare as a negative number and not match without the cast.
    if (static_cast<uint8_t>(c) == kCyrillicI) c = 'I';
    if (static_cast<uint8_t>(c) == kCyrillicSmallI) c = 'i';
  }
  name.resize(length, ' ');
  return name;
}

uint8_t Flags700_01(int32_t taxGroup, bool weight, bool sale1, bool ctrlRest) {
  // Tax group 2 with weight and sale1 gives 0x01 | 0x08 | 0x40 = 0x49; Record700_01::taxGroup adds
  // the 1 back.
  uint8_t flags = static_cast<uint8_t>((taxGroup - 1) & 7);
  if (weight) flags |= kFlagWeight;
  if (sale1) flags |= kFlagSale1;
  if (ctrlRest) flags |= kFlagCtrlRest;
  return flags;
}

Bytes Article700_01(uint8_t command, int32_t artic, int64_t code, std::string_view name, int32_t price, int32_t dep,
                    uint8_t flags, int32_t quantity) {
  Bytes out{command};
  putLE(out, static_cast<uint32_t>(artic), 3);
  putCode(out, code);
  // The name is converted and padded here, so a shorter one cannot shift the price and the fields
  // behind it. Converting a name twice changes nothing.
  const std::string padded = RegisterName(name, kName700_01);
  out.insert(out.end(), padded.begin(), padded.end());
  putLE(out, static_cast<uint32_t>(price), 4);
  out.push_back(static_cast<uint8_t>(dep));
  out.push_back(flags);
  putLE(out, static_cast<uint32_t>(quantity), 4);
  return out;
}

Bytes ReadRequest700_01(bool next, int32_t number) {
  // Unlike codeRequest, the next form keeps its argument: number 258 gives 33 02 01 for the first
  // and 00 02 01 for the next.
  Bytes out{next ? kNextCmd : kRead700_01Cmd};
  putLE(out, static_cast<uint32_t>(number), 2);
  return out;
}

Bytes LookupRequest700_01(int32_t artic, int64_t code) {
  // The article number wins when both are given, and the code is then not sent.
  if (artic > 0) {
    Bytes out{kLookupArticleCmd};
    putLE(out, static_cast<uint32_t>(artic), 3);
    return out;
  }
  return codeRequest(kLookupCodeCmd, false, code);
}

//   art(3) code(6) name(22) price(4) dep flags qnt(4) | soldQty(4) soldSum(8)
//   0      3       9        31       35  36    37     | 41         45
//   paidQty(4) paidSum(8) markupSale discountSale markupPayout discountPayout
//   53         57         65         69           73           77
std::optional<Record700_01> DecodeRecord700_01(std::span<const uint8_t> answer) {
  // The last field ends at byte 81, so this one test covers the reads below; extra bytes are
  // ignored.
  if (answer.size() < kRecord700_01) return std::nullopt;
  Record700_01 r;
  r.artic = static_cast<int32_t>(getLE(answer, 0, 3));
  r.code = getCode(answer, 3);
  r.name = getText(answer, 9, kName700_01);
  r.price = getI32(answer, 31);
  r.dep = answer[35];
  r.flags = answer[36];
  r.quantity = getI32(answer, 37);
  r.soldQty = getI32(answer, 41);
  r.soldSum = getI64(answer, 45);
  r.paidQty = getI32(answer, 53);
  r.paidSum = getI64(answer, 57);
  r.markupSale = getI32(answer, 65);
  r.discountSale = getI32(answer, 69);
  r.markupPayout = getI32(answer, 73);
  r.discountPayout = getI32(answer, 77);
  return r;
}

Bytes Article800_02(int64_t code, std::string_view name, int32_t price, int32_t quantity, int32_t taxGroup,
                    bool ctrlRest) {
  Bytes out{kProgram800_02Cmd};
  putCode(out, code);
  // The name goes in as given, neither padded nor cut. The caller must bring it to the model's
  // length first, or the fields behind it move.
  out.insert(out.end(), name.begin(), name.end());
  putLE(out, static_cast<uint32_t>(price), 4);
  putLE(out, static_cast<uint32_t>(quantity), 4);
  out.push_back(static_cast<uint8_t>(taxGroup));
  out.push_back(ctrlRest ? 0x01 : 0x00);
  return out;
}

Bytes ArticleRequest800_02(bool next, int64_t code) { return codeRequest(kArticle800_02Cmd, next, code); }
Bytes ReportRequest800_02(bool next, int64_t code) { return codeRequest(kReport800_02Cmd, next, code); }

Bytes DeleteRequest800_02() {
  Bytes out{kDelete800_02Cmd};
  putCode(out, kFirstCode800_02);
  putCode(out, kLastCode800_02);
  return out;
}

//   code(6) name(N) price(4) qnt(4) tax flags
//   0       6       6+N      10+N   14+N 15+N
std::optional<Article800_02Answer> DecodeArticle800_02(std::span<const uint8_t> answer, size_t nameLength) {
  // The offsets depend on nameLength: with 20 the price starts at byte 26, the flags are byte 35
  // and at least 36 bytes are needed.
  if (answer.size() < 16 + nameLength) return std::nullopt;
  Article800_02Answer a;
  a.code = getCode(answer, 0);
  a.name = getText(answer, 6, nameLength);
  a.price = getI32(answer, 6 + nameLength);
  a.quantity = getI32(answer, 10 + nameLength);
  a.taxGroup = answer[14 + nameLength];
  a.flags = answer[15 + nameLength];
  return a;
}

//   code(6) soldSum(4) soldQty(4) paidSum(4) paidQty(4)
std::optional<Report800_02> DecodeReport800_02(std::span<const uint8_t> answer) {
  if (answer.size() < kReport800_02) return std::nullopt;
  Report800_02 r;
  r.code = getCode(answer, 0);
  // Here the sum comes before the quantity, the reverse of the 700.01 record, and takes 4 bytes
  // instead of 8.
  r.soldSum = getI32(answer, 6);
  r.soldQty = getI32(answer, 10);
  r.paidSum = getI32(answer, 14);
  r.paidQty = getI32(answer, 18);
  return r;
}

std::string TaxGroupKeys800_02(std::string_view password, int64_t code, int32_t taxGroup) {
  std::string keys = "617=";
  // The password brings its own "=", so an empty one adds nothing. Password "1234=", code 57 and
  // group 2 give "617=1234=57=====2=X".
  keys += password;
  keys += std::to_string(code);
  keys += "=====";
  keys += std::to_string(taxGroup);
  keys += "=X";
  return keys;
}

}  // namespace ekvo::goods
