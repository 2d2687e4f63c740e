// Command texts and answer decoders of the keyboard-family goods routines.
#include "link/families/keys7x8x/codec.h"

#include <string>

#include "ekvo/models.h"
#include "link/families/keys7x8x/key_text.h"

namespace ekvo {

namespace {

constexpr uint8_t kCr = 13;
constexpr int32_t kHeader = 3;  // marker and 16-bit length

// Little-endian field of width bytes at offset; bytes not received read as 0.
uint64_t unsignedAt(std::span<const uint8_t> a, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t at = offset + i;
    const uint64_t byte = at < a.size() ? a[at] : 0;
    // The byte is already 64 bits wide, so shifts up to 56 keep their bits; bytes 34 12 (hex) give
    // 0x1234.
    v |= byte << (8 * i);
  }
  return v;
}

int32_t int32At(std::span<const uint8_t> a, size_t offset) {
  // Goes through the unsigned 32-bit pattern so that negative amounts survive: FF FF FF FF is -1,
  // which money() turns into -0.01.
  return static_cast<int32_t>(static_cast<uint32_t>(unsignedAt(a, offset, 4)));
}

double money(std::span<const uint8_t> a, size_t offset) { return int32At(a, offset) / 100.0; }
double quantity(std::span<const uint8_t> a, size_t offset) { return int32At(a, offset) / 1000.0; }

uint8_t byteAt(std::span<const uint8_t> a, size_t offset) { return offset < a.size() ? a[offset] : 0; }

std::string nameAt(std::span<const uint8_t> a, int32_t length) {
  if (length <= 0) return {};
  // Name places not received read as blanks.
  std::basic_string<uint8_t> bytes(static_cast<size_t>(length), ' ');
  // The name starts right after the header; the second condition stops the copy at the end of a
  // short answer.
  for (size_t i = 0; i < bytes.size() && kHeader + i < a.size(); ++i) bytes[i] = a[kHeader + i];
  std::string name;
  FromDeviceText(name, bytes.data(), length);
  return name;
}

// Control characters count as blank too, and so does an empty text. The unsigned cast keeps code
// page 1251 letters, 0x80 and up, from comparing as negative and passing for blanks.
bool blank(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

}  // namespace

// The password is joined straight to the article number, so unless empty it must bring its own
// closing "=". Article 5 at price "100" in department 1 goes on as "5=", the name keys, then
// "=100=1" when last, or "=I100=I1" when not.
std::string K611Command(std::string_view password, const KeyArticle& a, bool last) {
  const std::string sep = last ? "=" : "=I";
  std::string t = "K611=";
  t += password;
  t += std::to_string(a.artic) + "=" + a.keys;
  t += sep + a.price;
  t += sep + std::to_string(a.dep);
  t += sep + (a.sale1 ? "1" : "0");
  t += sep + a.quantity;
  t += sep + std::to_string(a.code);
  t += last ? "=" : "=IX";
  t += static_cast<char>(kCr);
  return t;
}

// Three commands in one text, each repeating password and article number and ending in "=X", with
// a single CR after the third. Article 7, price "250" and an empty password start it with
// "KK612=7=250=X".
std::string FieldCommands(std::string_view password, const KeyArticle& a) {
  const std::string artic = std::to_string(a.artic);
  auto one = [&](std::string_view command, std::string_view value) {
    std::string t(command);
    t += password;
    t += artic + "=";
    t += value;
    t += "=X";
    return t;
  };
  return one("KK612=", a.price) + one("KK615=", a.quantity) + one("KK614=", a.sale1 ? "1" : "0") +
         static_cast<char>(kCr);
}

KeyArticle EmptyArticle(int32_t n) {
  KeyArticle a;
  a.artic = n;
  a.keys = NameKeys(" ");
  a.price = "0";
  a.dep = 1;
  a.sale1 = false;
  a.quantity = "0";
  a.code = 0;
  return a;
}

std::string K511Command(std::string_view password, int32_t capacity) {
  std::string t = "K511=";
  t += password;
  t += "1=" + std::to_string(capacity) + "=";
  t += static_cast<char>(kCr);
  return t;
}

std::string K925Command(int32_t n) {
  const std::string number = std::to_string(n);
  return "K925=47816=" + number + "=" + number + "=\r";
}

// A blank or empty name is typed as one blank, so the encoder never gets a zero length.
std::string NameKeys(std::string_view name) {
  const std::string_view typed = blank(name) ? std::string_view(" ") : name;
  std::string keys;
  EncodeNameKeys(typed, static_cast<int32_t>(typed.size()), keys);
  return keys;
}

// The minimum depends on the layout, not on nameLength: the current layout with discounts and a
// long bar code needs 71 + 2 = 73 bytes.
int32_t K925RequiredLength(const KeyGoodsShape& shape, K925Read read) {
  const bool current = shape.current || read == K925Read::SalesAndDiscounts;
  const int32_t base = current ? (shape.discounts ? 71 : 50) : 34;
  return base + (shape.longBarCode ? 2 : 0);
}

std::optional<GoodsRecord> DecodeK925(std::span<const uint8_t> a, const KeyGoodsShape& shape, K925Read read) {
  // Passing this check does not prove that every field arrived, since a long name moves the fields
  // further on; those past the end decode as 0.
  if (static_cast<int64_t>(a.size()) < K925RequiredLength(shape, read)) return std::nullopt;
  const int32_t n = shape.nameLength < 0 ? 0 : shape.nameLength;
  GoodsRecord r;
  r.Name = nameAt(a, n);

  if (shape.current || read == K925Read::SalesAndDiscounts) {
    const size_t w = shape.wideCode ? 8 : 6;
    const size_t c = kHeader + static_cast<size_t>(n);
    // Offset of the flags byte, from which the amounts are counted: a 20-byte name and a 6-byte
    // code give c = 23 and f = 29, with the price in bytes 30 to 33.
    const size_t f = c + w;
    r.Code = static_cast<int64_t>(unsignedAt(a, c, w));
    const uint8_t flags = byteAt(a, f);
    // Departments are stored from 0 in the low four bits: flags 0x12 mean department 3 with Sale1
    // set.
    r.Dep = (flags & 0x0F) + 1;
    r.Sale1 = (flags & 0x10) ? 1 : 0;
    r.Price = money(a, f + 1);
    r.Quantity = quantity(a, f + 5);
    r.Sum_Sale = money(a, f + 9);
    r.Qnt_Sale = quantity(a, f + 13);
    // Without payouts in the answer the disburse fields keep their 0.
    const bool payouts = read == K925Read::SalesAndDiscounts || (shape.configFlags & 0x20) != 0;
    if (payouts) {
      r.Sum_Disburse = money(a, f + 17);
      r.Qnt_Disburse = quantity(a, f + 21);
    }
    if (read == K925Read::SalesAndDiscounts && shape.discounts) {
      r.DscntSum_Sale = money(a, f + 25);
      r.MrkupSum_Sale = money(a, f + 29);
      r.DscntSum_Disburse = money(a, f + 33);
      r.MrkupSum_Disburse = money(a, f + 37);
    }
    return r;
  }

  if (blank(r.Name)) r.Name = " ";
  // In this layout the flags come straight after the name and the code is last. A 12-byte name
  // gives e = 15 and puts the code in bytes 28 to 33, the end of the 34 required.
  const size_t e = kHeader + static_cast<size_t>(n);
  const uint8_t flags = byteAt(a, e);
  r.Dep = (flags & 0x07) + 1;
  r.Sale1 = (flags & 0x08) ? 1 : 0;
  r.Qnt_Sale = quantity(a, e + 5);
  r.Quantity = quantity(a, e + 9);
  // Bit 0x10 says whether the amount at e + 1 is a price or a sales sum. As a price, 1250 with
  // 2000 sold gives 12.50 * 2 = 25.00; as a sum, the price is left 0.
  if (flags & 0x10) {
    r.Price = money(a, e + 1);
    r.Sum_Sale = r.Price * r.Qnt_Sale;
  } else {
    r.Sum_Sale = money(a, e + 1);
    r.Price = 0;
  }
  r.Code = static_cast<int64_t>(unsignedAt(a, e + 13, 6));
  return r;
}

bool KeyRecordHoldable(const GoodsRecord& r) {
  return r.Code >= 0 && r.Code <= kLongBarCodeMax && r.Price >= 0;
}

int32_t K920RequiredLength(bool current) { return current ? 140 : 26; }

std::optional<int32_t> DeptTaxGroup(std::span<const uint8_t> table, std::span<const uint8_t> config,
                                    const KeyGoodsShape& shape, int32_t dep) {
  if (dep < 1 || shape.deptNameLength < 0) return std::nullopt;
  // Serves both as the index of the config byte and as the start of the first department record in
  // the table.
  const int64_t s = shape.current && shape.wideCode ? 5 : 3;
  int64_t r = 0;
  if (shape.current) {
    if (static_cast<int64_t>(config.size()) <= s) return std::nullopt;
    const uint8_t configByte = config[static_cast<size_t>(s)];
    // Record length follows the config bits: a 10-byte name with both set gives 10 + 11 + 10 + 4 =
    // 35.
    r = shape.deptNameLength + 11 + ((configByte & 0x20) ? 10 : 0) + ((configByte & 0x80) ? 4 : 0);
  } else {
    r = shape.deptNameLength + 15;
  }
  // The tax byte follows the department's name. Outside the current layout, department 2 with
  // 10-byte names has r = 25 and at = 3 + 25 + 10 = 38.
  const int64_t at = s + (dep - 1) * r + shape.deptNameLength;
  // The closing CR ends the table; it is no department's byte.
  int64_t end = static_cast<int64_t>(table.size());
  if (end > 0 && table[static_cast<size_t>(end - 1)] == kCr) --end;
  if (at >= end) return std::nullopt;
  const uint8_t byte = table[static_cast<size_t>(at)];
  // Groups are stored from 0 and returned from 1; the current layout uses four bits, the other
  // three.
  return shape.current ? (byte & 0x0F) + 1 : (byte & 0x07) + 1;
}

}  // namespace ekvo
