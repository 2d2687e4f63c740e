// The price lists of the agent's and the head office's tests, and whether a
// simulated register holds one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "sim/goods.h"

namespace ekvotest {

// count articles; priceShift moves every price, for a changed list.
inline std::vector<ekvo::goods::GoodsRow> Goods(int count, int priceShift = 0) {
  std::vector<ekvo::goods::GoodsRow> rows;
  for (int i = 1; i <= count; ++i) {
    ekvo::goods::GoodsRow r;
    r.article = i;
    r.code = 4820000000000 + i;
    r.name = "ТОВАР " + std::to_string(i);
    r.price = 100 + (i * 3737) % 100000 + priceShift;
    r.quantity = i * 1000;
    r.department = 1 + i % 8;
    r.taxGroup = 1 + i % 3;
    rows.push_back(r);
  }
  return rows;
}

inline std::string Csv(const std::vector<ekvo::goods::GoodsRow>& rows) {
  return ekvo::goods::WriteGoodsCsv(rows, false);
}

// Whether the register holds exactly these articles at these prices and codes.
// How many of the rows the base holds with their code and price.
inline size_t HeldOf(const ekvosim::GoodsBase& base, const std::vector<ekvo::goods::GoodsRow>& rows) {
  size_t held = 0;
  for (const ekvo::goods::GoodsRow& r : rows) {
    const ekvosim::SimArticle* a = base.find(static_cast<uint64_t>(r.article));
    if (a != nullptr && a->price == r.price && a->code == static_cast<uint64_t>(r.code)) ++held;
  }
  return held;
}

inline bool Holds(const ekvosim::GoodsBase& base, const std::vector<ekvo::goods::GoodsRow>& rows) {
  return base.size() == rows.size() && HeldOf(base, rows) == rows.size();
}

}  // namespace ekvotest
