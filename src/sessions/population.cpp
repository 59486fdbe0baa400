/*
 * Out-of-line checks for the shared population state operations: the tick and value gate used by
 * state exchange and restores, the text of a length mismatch, and the word-count gate of
 * restore_state.
 */
#include "sessions/population.h"

#include <cmath>

#include "sessions/state_values.h"

namespace vessa {

Status check_state_values(std::span<const double> counts, std::span<const double> sperm,
                          std::int64_t tick) {
  if (tick < 0) return Error::value("tick must be nonnegative");
  // The tick is checked before any value. A bad count and a bad sperm value get the same message,
  // so the error does not say which slice failed.
  if (!all_finite_nonnegative(counts) || !all_finite_nonnegative(sperm))
    return Error::value("state counts must be finite and nonnegative");
  return {};
}

std::string state_length_message(const char* what, std::size_t expected, std::size_t got) {
  return std::string(what) + " must contain " + std::to_string(expected) + " values, got " +
         std::to_string(got);
}

Status check_restore_words(std::size_t n_words) {
  if (n_words != 4)
    return Error::value("rng_words must contain 4 state words, got " + std::to_string(n_words));
  return {};
}

}  // namespace vessa
