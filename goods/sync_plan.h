// What a goods sync sends: the articles of a goods file set against what
// the register is known to hold (from the journal, or read back from the
// register). Pure code: no link, no database.
//
// Only the fields a model keeps take part: model 800.02 keeps no article
// number, department or single-sale flag; the keyboard models take the tax
// group from the department. An article whose kept fields equal what the
// register holds is not sent again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"

namespace ekvo::goods {

// The fields of a row (from a file or read back from the register) that
// programming sets, as the model keeps them: what the model does not keep
// is 0, the name has no trailing blanks (the register pads), and line and
// sales are 0, so that two kept rows are equal when the register would
// hold the same article.
GoodsRow KeptFields(const GoodsRow& row, const ModelRules& rules);
// The key under which the register finds the article: its goods code on
// the models that find articles by it, else its article number.
int64_t GoodsKey(const GoodsRow& row, const ModelRules& rules);

// Articles by goods key.
using KnownGoods = std::map<int64_t, GoodsRow>;

struct SyncPlan {
  // Indexes into the file's rows, in file order.
  std::vector<size_t> fresh;      // not on the register
  std::vector<size_t> changed;    // on the register with other fields
  std::vector<size_t> unchanged;  // on the register as the file has them
  // Keys the register holds that the file does not have, ascending.
  std::vector<int64_t> gone;

  // The rows to program, in file order: the new and the changed ones, or
  // every row when full.
  std::vector<size_t> toProgram(bool full) const;
};

SyncPlan PlanSync(const std::vector<GoodsRow>& rows, const KnownGoods& known, const ModelRules& rules);

}  // namespace ekvo::goods
