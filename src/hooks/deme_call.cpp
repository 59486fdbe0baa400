/*
 * Keeps at most one queued candidate per deme, the later one replacing the earlier in its
 * first-commit position, and builds the error for counts that are no longer finite.
 */
#include "hooks/deme_call.h"

#include <string>
#include <utility>

namespace vessa {

void upsert_candidate(CallbackQueue& queue, DemeCandidate candidate) {
  for (DemeCandidate& queued : queue) {
    if (queued.deme == candidate.deme) {
      queued = std::move(candidate);
      return;
    }
  }
  queue.push_back(std::move(candidate));
}

Error counts_not_finite(const char* stage, std::int64_t tick) {
  return Error::runtime(std::string("population counts are no longer finite after ") + stage +
                        " at tick " + std::to_string(tick));
}

}  // namespace vessa
