// User-visible texts that more than one layer raises, each written once.
#pragma once

namespace vessa {

// A tick or run of a session that is not Ready; nothing changes.
inline constexpr const char* kNotReadyMessage =
    "Session is not Ready; restore a checkpoint or reset before run";
// A session at the largest tick cannot complete another one.
inline constexpr const char* kTickOverflowMessage = "session tick cannot advance past 2**63 - 1";
// An array that is neither C- nor Fortran-contiguous where one is needed.
inline constexpr const char* kNotContiguousMessage = "The given array is not contiguous";

}  // namespace vessa
