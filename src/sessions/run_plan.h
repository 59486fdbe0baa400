// What a multi-tick run of a population session was asked to do, after
// argument conversion. The run driver (sessions/population_run.h) follows it,
// and each model's tick of a run (`session_run_tick`) reads the one switch
// that is its own, so the model files need this record and not the driver.
//
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"

namespace vessa {

struct RunPlan {
  std::int64_t n_ticks = 0;          // below 1: no tick runs (one pass)
  std::int64_t record_interval = 0;  // below 1: nothing recorded
  std::int64_t checkpoint_every = 0; // only without a bound store; below 1: none
  // The observation weights in row-major order of the given 4-d array; absent
  // when no mask was given. A given mask that was not contiguous has no
  // values and `mask_not_contiguous` set: the run then fails once Running.
  std::optional<std::vector<double>> mask;
  bool mask_not_contiguous = false;
  // Discrete-generation runs only: each tick is the fused Wright-Fisher tick
  // instead of the discrete lifecycle tick.
  bool wright_fisher = false;
  // Asked between ticks whether the run is to end early (a pending signal of
  // the calling process): an error ends the run at that tick boundary, after
  // the boundary's recording and checkpoint. Null: never asked.
  Status (*interrupted)() = nullptr;
};

}  // namespace vessa
