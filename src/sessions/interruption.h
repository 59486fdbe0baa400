// The between-ticks check of a long run for a pending signal of the calling
// process (Ctrl-C), shared by the population and the spatial run loops.
//
// Nothing here touches Python: the check itself is a plain function the
// boundary hands in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.h"

namespace vessa {

// Asks `check` about once a millisecond of work. The clock is read only every
// `stride_` ticks, a stride that doubles while a millisecond has not passed
// between two readings and halves when far more has, so that tiny ticks pay
// nothing measurable and slow ones are still checked after each tick. A null
// check is never asked.
class InterruptionPoll {
 public:
  explicit InterruptionPoll(Status (*check)()) : check_(check) {}

  // Called before each tick; an error ends the run at that tick boundary.
  std::optional<Error> poll() {
    if (!check_) return std::nullopt;
    if (++since_ < stride_) return std::nullopt;
    since_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      if (stride_ < (1u << 16)) stride_ *= 2;
      return std::nullopt;
    }
    if (now > next_ + std::chrono::milliseconds(4) && stride_ > 1) stride_ /= 2;
    next_ = now + std::chrono::milliseconds(1);
    Status st = check_();
    if (st.ok()) return std::nullopt;
    fired_ = true;
    return std::move(st).error();
  }

  bool fired() const { return fired_; }

 private:
  Status (*check_)();
  std::chrono::steady_clock::time_point next_{};
  std::uint32_t stride_ = 1;
  std::uint32_t since_ = 0;
  bool fired_ = false;
};

}  // namespace vessa
