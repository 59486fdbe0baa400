// User-visible texts that more than one layer raises, each written once.
#pragma once

#include <cstdint>
#include <string>

namespace vessa {

// A tick or run of a session that is not Ready; nothing changes.
inline constexpr const char* kNotReadyMessage =
    "Session is not Ready; restore a checkpoint or reset before run";
// A session at the largest tick cannot complete another one.
inline constexpr const char* kTickOverflowMessage = "session tick cannot advance past 2**63 - 1";
// A history row holds its tick as a float64, exact up to 2**53: a recording
// whose row would carry a larger tick is refused before anything is written.
inline std::string row_tick_overflow_message(std::int64_t tick) {
  return "history row tick " + std::to_string(tick) +
         " is above 2**53, the largest tick a float64 row holds exactly";
}
// An array that is neither C- nor Fortran-contiguous where one is needed.
inline constexpr const char* kNotContiguousMessage = "The given array is not contiguous";

}  // namespace vessa
