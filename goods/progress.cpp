#include "goods/progress.h"

#include <algorithm>
#include <cmath>

namespace ekvo::goods {

std::optional<int64_t> SecondsLeft(int64_t done, std::optional<int64_t> total, double elapsedSeconds) {
  if (!total || *total <= 0 || done <= 0 || elapsedSeconds <= 0.05) return std::nullopt;
  const int64_t left = *total - std::min(done, *total);
  return static_cast<int64_t>(std::ceil(static_cast<double>(left) * elapsedSeconds / static_cast<double>(done)));
}

}  // namespace ekvo::goods
