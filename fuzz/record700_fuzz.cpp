// Decodes arbitrary bytes as the goods answers of the binary families: the
// 81-byte article record of model 700.01, the article answer of model
// 800.02 under every name length and its sales report. What decodes must
// build back into the same bytes.
//
// Input: byte 0 picks the answer (low two bits) and, for the 800.02
// article, the name length (the bits above); the rest is the answer data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "link/families/binary/records.h"

namespace goods = ekvo::goods;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool hasDottedI(const std::string& name) {
  for (char c : name)
    if (static_cast<uint8_t>(c) == 0xB2 || static_cast<uint8_t>(c) == 0xB3) return true;
  return false;
}

void record700_01(std::span<const uint8_t> data) {
  const auto r = goods::DecodeRecord700_01(data);
  check(r.has_value() == (data.size() >= goods::kRecord700_01));
  if (!r) return;
  check(r->artic >= 0 && r->artic < (1 << 24));
  check(r->code >= 0 && r->code < (int64_t{1} << 48));
  check(r->name.size() == goods::kName700_01);
  check(r->dep >= 0 && r->dep <= 255);
  check(r->taxGroup() >= 1 && r->taxGroup() <= 8);
  // The first 41 bytes are the programming record after its command byte.
  const goods::Bytes built =
      goods::Article700_01(goods::kProgram700_01Cmd, r->artic, r->code, r->name, r->price, r->dep, r->flags,
                           r->quantity);
  check(built.size() == goods::kProgram700_01);
  if (!hasDottedI(r->name)) check(sameBytes(std::span(built).subspan(1), data.first(41)));
}

void article800_02(std::span<const uint8_t> data, size_t nameLength) {
  const auto a = goods::DecodeArticle800_02(data, nameLength);
  check(a.has_value() == (data.size() >= 16 + nameLength));
  if (!a) return;
  check(a->code >= 0 && a->code < (int64_t{1} << 48));
  check(a->name.size() == nameLength);
  check(a->taxGroup >= 0 && a->taxGroup <= 255);
  const goods::Bytes built = goods::Article800_02(a->code, a->name, a->price, a->quantity, a->taxGroup,
                                                  (a->flags & goods::kFlag800_02CtrlRest) != 0);
  check(built.size() == 17 + nameLength);
  check(sameBytes(std::span(built).subspan(1, 15 + nameLength), data.first(15 + nameLength)));
}

void report800_02(std::span<const uint8_t> data) {
  const auto r = goods::DecodeReport800_02(data);
  check(r.has_value() == (data.size() >= goods::kReport800_02));
  if (r) check(r->code >= 0 && r->code < (int64_t{1} << 48));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = bytes[0];
  const std::span<const uint8_t> data(bytes + 1, size - 1);
  switch (pick & 3) {
    case 0:
      record700_01(data);
      break;
    case 1:
      article800_02(data, pick >> 2);
      break;
    case 2:
      report800_02(data);
      break;
    default: {
      // Requests built from the answer's values keep their fixed lengths.
      const auto r = goods::DecodeRecord700_01(data);
      if (!r) break;
      check(goods::ReadRequest700_01(r->flags & 1, r->price).size() == 3);
      check(goods::LookupRequest700_01(r->quantity, r->code).size() == (r->quantity > 0 ? 4u : 7u));
      check(goods::ArticleRequest800_02(r->flags & 2, r->code).size() == ((r->flags & 2) ? 1u : 7u));
      check(goods::RegisterName(r->name, static_cast<size_t>(r->dep)).size() == static_cast<size_t>(r->dep));
      break;
    }
  }
  return 0;
}
