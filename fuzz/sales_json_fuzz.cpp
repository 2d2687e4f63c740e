// The reader of sales records on arbitrary bytes (a record comes from the
// broker, where any client of the shop's may have written it): no crash,
// and a record it takes, written out with its model's columns, reads back
// and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "goods/json.h"

using namespace ekvo::goods;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SalesRecord first;
  std::string why;
  if (!ReadSalesJson(text, first, why)) return 0;
  const ModelRules* rules = RulesFor(first.model);
  const std::string written = SalesJson(first, rules);
  SalesRecord again;
  if (!ReadSalesJson(written, again, why)) std::abort();
  if (again.articles.size() != first.articles.size() || again.withDiscounts != first.withDiscounts) std::abort();
  if (SalesJson(again, rules) != written) std::abort();
  return 0;
}
