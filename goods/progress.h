// How far a walk or a load has come: what the tool's progress line and the
// agent's state say about the time left.
#pragma once

#include <cstdint>
#include <optional>

namespace ekvo::goods {

// The seconds the work still takes at the rate it went so far (done of
// total after elapsedSeconds): none while the total or the rate is not
// known.
std::optional<int64_t> SecondsLeft(int64_t done, std::optional<int64_t> total, double elapsedSeconds);

}  // namespace ekvo::goods
