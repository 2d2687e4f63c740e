// The goods base a simulated register keeps: articles with what they sold
// and paid out. Every family stores the same article; what it can hold of
// it (article number, department, flags, discount sums) is the family's
// business.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ekvosim {

struct SimArticle {
  int32_t artic = 0;     // article number (model 800.02 has none: 0)
  uint64_t code = 0;     // goods (bar) code
  std::string name;      // code page 1251, as stored (the register's padding kept)
  int64_t price = 0;     // kopecks
  int64_t quantity = 0;  // thousandths
  int32_t dep = 1;
  int32_t taxGroup = 1;  // 1..6
  bool weighed = false;
  bool singleSale = false;
  bool stockControl = false;
  // Sales and pay-outs since the last Z-report: thousandths and kopecks.
  int64_t soldQty = 0;
  int64_t soldSum = 0;
  int64_t paidQty = 0;
  int64_t paidSum = 0;
  // Discount and mark-up sums, kopecks.
  int64_t discountSale = 0;
  int64_t markupSale = 0;
  int64_t discountPayout = 0;
  int64_t markupPayout = 0;

  bool operator==(const SimArticle&) const = default;
};

// Articles by key: the article number on models 700.01 and the keyboard
// family, the goods code on model 800.02 (which has no article numbers).
class GoodsBase {
 public:
  void put(uint64_t key, SimArticle article) { articles_[key] = std::move(article); }
  bool erase(uint64_t key) { return articles_.erase(key) > 0; }
  void clear() { articles_.clear(); }
  const SimArticle* find(uint64_t key) const {
    auto it = articles_.find(key);
    return it == articles_.end() ? nullptr : &it->second;
  }
  SimArticle* find(uint64_t key) {
    auto it = articles_.find(key);
    return it == articles_.end() ? nullptr : &it->second;
  }
  // The first article with the key above `after` (for walks), or none.
  const SimArticle* next(uint64_t after) const {
    auto it = articles_.upper_bound(after);
    return it == articles_.end() ? nullptr : &it->second;
  }
  size_t size() const { return articles_.size(); }
  bool empty() const { return articles_.empty(); }
  const std::map<uint64_t, SimArticle>& all() const { return articles_; }

 private:
  std::map<uint64_t, SimArticle> articles_;
};

}  // namespace ekvosim
