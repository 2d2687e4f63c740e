// Decodes arbitrary bytes as the article answer (K925) of a keyboard-command
// register under every session shape, and looks up a department in them as
// if they were the department table (K920). The first five input bytes
// choose the shape: generation and code width, name length, configuration
// byte, department name length, department.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/families/keys7x8x/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  ekvo::KeyGoodsShape shape;
  shape.current = data[0] & 0x01;
  shape.wideCode = data[0] & 0x02;
  shape.longBarCode = data[0] & 0x04;
  shape.discounts = data[0] & 0x08;
  const ekvo::K925Read read = (data[0] & 0x10) ? ekvo::K925Read::SalesAndDiscounts : ekvo::K925Read::Sales;
  // Any name length a K928 byte can give, and a few that none can.
  shape.nameLength = (data[0] & 0x20) ? -static_cast<int32_t>(data[1]) : data[1];
  shape.configFlags = data[2];
  shape.deptNameLength = data[3];
  const int32_t dep = static_cast<int8_t>(data[4]);
  data += 5;
  size -= 5;

  // Exactly the bytes received, so a read past them is caught.
  std::unique_ptr<uint8_t[]> answer(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(answer.get(), data, size);
  const std::span<const uint8_t> bytes(answer.get(), size);

  const auto record = ekvo::DecodeK925(bytes, shape, read);
  if (record) {
    if (static_cast<int64_t>(size) < ekvo::K925RequiredLength(shape, read)) std::abort();
    const int32_t departments = shape.current || read == ekvo::K925Read::SalesAndDiscounts ? 16 : 8;
    if (record->Dep < 1 || record->Dep > departments) std::abort();
    if (record->Sale1 > 1) std::abort();
    if (record->Name.empty() && shape.nameLength > 0) std::abort();
  }

  // The same bytes as the department table, and as the configuration.
  const auto group = ekvo::DeptTaxGroup(bytes, bytes, shape, dep);
  if (group && (*group < 1 || *group > 16)) std::abort();
  return 0;
}
