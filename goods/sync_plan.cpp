/*
 * Compares each row of a goods file with the known goods under the same key and files its index,
 * not a copy, by the outcome. PlanSync reduces the file's side with KeptFields just before
 * comparing, so the known side must already be reduced by the same rules, or equal articles would
 * count as changed.
 */
#include "goods/sync_plan.h"

#include <algorithm>
#include <set>

#include "goodsfile/text.h"

namespace ekvo::goods {

GoodsRow KeptFields(const GoodsRow& row, const ModelRules& rules) {
  GoodsRow f;
  f.article = rules.keyedByCode ? 0 : row.article;
  f.code = row.code;
  f.name = std::string(TrimRight(row.name));
  f.price = row.price;
  f.quantity = row.quantity;
  f.department = rules.depMax == 0 ? 0 : row.department;
  f.taxGroup = rules.keepsTaxGroup ? row.taxGroup : 0;
  f.singleSale = rules.keepsSingleSale && row.singleSale;
  return f;
}

int64_t GoodsKey(const GoodsRow& row, const ModelRules& rules) {
  return rules.keyedByCode ? row.code : row.article;
}

std::vector<size_t> SyncPlan::toProgram(bool full) const {
  std::vector<size_t> out = fresh;
  out.insert(out.end(), changed.begin(), changed.end());
  if (full) out.insert(out.end(), unchanged.begin(), unchanged.end());
  // The groups were joined one after another: fresh {3} and changed {1} give {3, 1} until sorting
  // restores file order, 1 then 3.
  std::sort(out.begin(), out.end());
  return out;
}

SyncPlan PlanSync(const std::vector<GoodsRow>& rows, const KnownGoods& known, const ModelRules& rules) {
  SyncPlan plan;
  std::set<int64_t> inFile;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t key = GoodsKey(rows[i], rules);
    inFile.insert(key);
    const auto it = known.find(key);
    if (it == known.end()) {
      plan.fresh.push_back(i);
    } else if (it->second == KeptFields(rows[i], rules)) {
      plan.unchanged.push_back(i);
    } else {
      plan.changed.push_back(i);
    }
  }
  for (const auto& [key, fields] : known) {
    if (inFile.count(key) == 0) plan.gone.push_back(key);
  }
  return plan;
}

}  // namespace ekvo::goods
