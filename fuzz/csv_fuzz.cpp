// The goods file reader of ekvo and ekvo-sim on arbitrary bytes, checked
// against every model's rules: no crash, and every row it takes comes back
// unchanged when written out as a listing and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/format.h"
#include "goodsfile/goods_file.h"

using namespace ekvo::goods;
using namespace ekvocli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ReadGoodsFile(text, nullptr);
  for (const ModelRules& rules : AllRules()) {
    const GoodsFile file = ReadGoodsFile(text, &rules);
    if (file.rows.empty()) continue;
    for (bool discounts : {false, true}) {
      const GoodsFile back = ReadGoodsFile(WriteGoodsCsv(file.rows, discounts), &rules);
      if (!back.errors.empty() || back.rows.size() != file.rows.size()) std::abort();
      for (size_t i = 0; i < file.rows.size(); ++i) {
        GoodsRow want = file.rows[i];
        GoodsRow got = back.rows[i];
        want.line = got.line = 0;
        if (!discounts) want.discountSale = want.markupSale = want.discountPayout = want.markupPayout = 0;
        if (!(want == got)) std::abort();
      }
    }
    (void)GoodsTable(file.rows, true);
    (void)GoodsJson(file.rows, true);
  }
  return 0;
}
