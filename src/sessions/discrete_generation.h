// The discrete-generation population session: one single-deme population of
// two age classes (newborns and breeding adults) without sperm storage,
// owned for its whole life (blueprint copy, parameters, live counts, tick,
// random stream, hook program, audit journal, checkpoints, optional bound
// history); the fused Wright-Fisher generation one of its runs can make
// instead of the lifecycle tick is lifecycle/wright_fisher.h. It shares the
// state exchange, parameter access, explicit events, runs and checkpoints of the
// age-structured session (sessions/population.h, sessions/population_run.h);
// what is its own is the construction and the two ticks a run can make.
//
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
#include "kernels/checkpoint.h"
#include "kernels/discrete_generation.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "lifecycle/wright_fisher.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "output/history.h"
#include "sessions/population.h"
#include "sessions/population_core.h"
#include "sessions/run_plan.h"

namespace vessa {

// The record behind one `DiscreteEngineSession`. Z = n_ztypes; n_ages is 2.
struct DiscreteGenerationSession : PopulationCore {
  // individual_count holds 4*Z values: female newborns, adult females, male
  // newborns, adult males. Its checkpoints' sperm copies are empty.

  // Working space of the two ticks, reused across ticks; between calls it
  // holds only caches that no result depends on, and is not part of any
  // snapshot.
  DiscreteScratch stage_work;
  WrightFisherScratch wright_fisher_work;
};

// The record's state slices, as the shared session operations see them: no
// sperm storage.
inline std::span<double> sperm_slice(DiscreteGenerationSession&) { return {}; }
inline std::span<const double> sperm_slice(const DiscreteGenerationSession&) { return {}; }
inline const char* restore_size_message(const DiscreteGenerationSession&) {
  return "checkpoint array does not match the live state size";
}
static_assert(PopulationRecord<DiscreteGenerationSession>);

// Validates the imported parts (blueprint, ecology, genetics), then the two
// age classes ("discrete blueprint must have n_ages == 2, got {}"), then the
// range of new_adult_age (the equilibrium calibration of the growth modes
// reads it), and builds a Ready session at tick 0 whose counts are the
// blueprint's initial counts, with the stream of `seed` and the empty hook
// program. The initial sperm storage is never read.
Result<DiscreteGenerationSession> make_discrete_generation_session(Blueprint blueprint,
                                                                   EcologyParams ecology,
                                                                   GeneticsTensors genetics,
                                                                   std::uint64_t seed);

// One tick of a run (sessions/population_run.h): with plan.wright_fisher the
// fused Wright-Fisher tick (`wright_fisher_tick`: the `first` hooks, then the
// generation; the context's phase stays 0, so the audit rows of such a tick
// carry phase 0), otherwise the discrete lifecycle tick.
Result<std::int32_t> session_run_tick(DiscreteGenerationSession& s, const DemeCall& call,
                                      const RunPlan& plan);

}  // namespace vessa
