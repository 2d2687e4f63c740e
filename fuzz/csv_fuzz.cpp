// The goods file reader of ekvo and ekvo-sim on arbitrary bytes, checked
// against every model's rules: no crash, every encoding the user may name
// reads or refuses, and every row it takes comes back unchanged when
// written out as a listing, in each form a listing is written in, and
// read again. A listing in Windows-1251 read back without its encoding
// named gives the same rows or a refusal, never other rows (unless its
// bytes happen to be well-formed UTF-8, which they are then read as).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/format.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"

using namespace ekvo::goods;
using namespace ekvocli;

namespace {

bool SameRows(const GoodsFile& file, const GoodsFile& back, bool discounts) {
  if (!back.errors.empty() || back.rows.size() != file.rows.size()) return false;
  for (size_t i = 0; i < file.rows.size(); ++i) {
    GoodsRow want = file.rows[i];
    GoodsRow got = back.rows[i];
    want.line = got.line = 0;
    if (!discounts) want.discountSale = want.markupSale = want.discountPayout = want.markupPayout = 0;
    if (!(want == got)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ReadGoodsFile(text, nullptr);
  for (const Encoding named : {Encoding::Utf8, Encoding::Cp1251, Encoding::Utf16, Encoding::Utf16Le,
                               Encoding::Utf16Be}) {
    std::string bytes(text), why;
    if (GoodsFileAsUtf8(bytes, named, why)) {
      (void)ReadGoodsFile(bytes, nullptr);
    } else if (why.rfind("line ", 0) != 0) {
      std::abort();  // a refusal names its line
    }
  }
  for (const ModelRules& rules : AllRules()) {
    const GoodsFile file = ReadGoodsFile(text, &rules);
    if (file.rows.empty()) continue;
    for (const char* dialectName : {"plain", "excel-ru", "excel-ru-utf8"}) {
      const CsvDialect& dialect = *CsvDialectNamed(dialectName);
      for (bool discounts : {false, true}) {
        std::string bytes = WriteGoodsCsv(file.rows, discounts, nullptr, dialect), why;
        // Every name the reader took is one the register keeps: in 1251.
        if (!EncodeCsv(bytes, dialect, why)) std::abort();
        const GoodsFile back = ReadGoodsFile(bytes, &rules);
        if (dialect.encoding != Encoding::Cp1251) {
          if (!SameRows(file, back, discounts)) std::abort();
          continue;
        }
        const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii && DecodeUtf8(bytes)) continue;
        if (back.errors.empty() && !SameRows(file, back, discounts)) std::abort();
        // Named, the encoding always brings the rows back.
        if (!GoodsFileAsUtf8(bytes, Encoding::Cp1251, why) || !SameRows(file, ReadGoodsFile(bytes, &rules), discounts)) {
          std::abort();
        }
      }
    }
    (void)GoodsTable(file.rows, true);
    (void)GoodsJson(file.rows, true);
  }
  return 0;
}
