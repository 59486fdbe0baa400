// The discrete-generation population session: one single-deme population of
// two age classes (newborns and breeding adults) without sperm storage,
// owned for its whole life (blueprint copy, parameters, live counts, tick,
// random stream, hook program, audit journal, checkpoints, optional bound
// history), and its fused Wright-Fisher generation. It shares the state
// exchange, parameter access, explicit events, runs and checkpoints of the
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
#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
#include "kernels/checkpoint.h"
#include "kernels/deme_call.h"
#include "kernels/discrete_generation.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "output/history.h"
#include "sessions/population.h"

namespace vessa {

// ---------------------------------------------------------------------------
// Fused Wright-Fisher generation

// Working vectors of one Wright-Fisher generation: Z values each, 2Z for the
// multinomial.
struct WrightFisherScratch {
  std::vector<double> available_males;  // adult males x male mating rate
  std::vector<double> females;          // expected female offspring by genotype
  std::vector<double> males;            // expected male offspring by genotype
  std::vector<double> probabilities;    // 2Z multinomial shares
  std::vector<double> drawn;            // 2Z multinomial result
  EquilibriumCache equilibrium;         // the growth modes' calibration, keyed by its inputs
  // Walk every cell of each offspring row instead of the entries its index
  // lists. The results are the same bit for bit; the tests compare the two.
  bool full_offspring_rows = false;

  void prepare(std::size_t n_ztypes);
};

// One whole generation in expected values, then sampled: the adults (age 1)
// produce offspring by mate choice, fecundity and the offspring tensor, the
// offspring pass zygote viability, density regulation by the growth mode and
// newborn survival, and then replace the adults; age class 0 is left empty.
//
// By `extreme_speed_mode`: 1 draws one multinomial of the rounded expected
// total over the 2Z classes, 2 one Poisson draw per class (female, then male,
// genotype by genotype), 3 keeps the expected values; without `stochastic`
// every mode keeps the expected values and draws nothing. Any other mode
// fails with "unrecognised extreme_speed_mode={}" before anything is read or
// changed. The rates are read as stored (no clamping); a growth mode the
// density factor does not know regulates nothing.
//
// A generation that would hold an infinite or NaN count (unregulated growth
// overflows float64 within some generations, and the next one would turn the
// overflow into NaN or an empty population) is not written: the call fails
// with "population counts are no longer finite after the Wright-Fisher
// generation at tick {tick}" and the counts stay as they were.
//
// `view` names the parameters in force and the deme; the counts hold 4 x Z
// values; `tick` is the tick the generation belongs to. An error can
// otherwise come only from the calibration of the growth modes, which
// construction rules out. Errors are kernel failures.
Status fused_wright_fisher_step(RngStream& rng, const Blueprint& blueprint,
                                const DemeParamsView& view, std::span<double> individual_count,
                                std::int64_t tick, WrightFisherScratch& scratch);

// ---------------------------------------------------------------------------
// The session

// The record behind one `DiscreteEngineSession`. Z = n_ztypes; n_ages is 2.
struct DiscreteGenerationSession {
  // Own copy of the model; only the four execution switches ever change.
  Blueprint blueprint;
  // One deme (deme 0).
  EcologyParams ecology_params;
  // Genetics in force.
  GeneticsTensors genetics;
  HookProgram hook_program;
  // Change-only set_param rows in commit order, until drained.
  std::vector<EcoJournalRow> eco_journal;
  // In capture order; their sperm copies are empty.
  std::vector<Checkpoint> checkpoints;
  // 4*Z: female newborns, adult females, male newborns, adult males.
  std::vector<double> individual_count;
  RngStream rng;
  // The bound history store; null until one is bound.
  std::shared_ptr<HistoryStore> history;
  std::int64_t state_tick = 0;
  std::uint64_t phase_cursor = 0;
  ExecutionState execution_state = ExecutionState::Ready;

  // Working space of the two ticks, reused across ticks; holds no state
  // between calls and is not part of any snapshot.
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

// One tick of a run (sessions/population_run.h). With plan.wright_fisher: the
// `first` hooks and their commit, then (unless they stopped)
// `fused_wright_fisher_step` on the parameters in force; the context's phase
// stays 0, so the audit rows of such a tick carry phase 0. Otherwise the
// discrete lifecycle tick.
struct RunPlan;
Result<std::int32_t> session_run_tick(DiscreteGenerationSession& s, const DemeCall& call,
                                      const RunPlan& plan);

}  // namespace vessa
