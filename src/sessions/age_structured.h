// The age-structured population session: one single-deme population owned
// for its whole life (blueprint copy, parameters, live state, tick, random
// stream, hook program, audit journal, checkpoints, optional bound history),
// and the operations the Python class `EngineSession` is made of.
//
// The kernels read the owned parameters at every stage boundary, so a
// parameter write through the session takes effect within the same tick, and
// the random stream keeps streaming across calls. Nothing here touches
// Python: the Python-facing pieces (imports, dict codecs, error conversion of
// callback failures) live in age_structured_py.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
#include "kernels/checkpoint.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "common/error.h"
#include "output/history.h"
#include "sessions/settlement.h"

namespace vessa {

// The record behind one `EngineSession`. A = n_ages, Z = n_ztypes.
struct AgeStructuredSession {
  // Own copy of the model; only the four execution switches ever change.
  Blueprint blueprint;
  // One deme (deme 0): the kernels, hooks and parameter methods all use it.
  EcologyParams ecology_params;
  // Genetics in force: replaced by committed callback candidates and edited
  // by the parameter methods, nothing else.
  GeneticsTensors genetics;
  HookProgram hook_program;
  // Change-only set_param rows in commit order, until drained.
  std::vector<EcoJournalRow> eco_journal;
  // In capture order.
  std::vector<Checkpoint> checkpoints;
  // 2*A*Z, index z + Z*(age + A*sex), sex 0 female.
  std::vector<double> individual_count;
  // A*Z*Z, index male z + Z*(female z + Z*female age).
  std::vector<double> sperm_storage;
  RngStream rng;
  // The bound history store; null until one is bound.
  std::shared_ptr<HistoryStore> history;
  // The authoritative tick.
  std::int64_t state_tick = 0;
  // The stage boundary the last tick kernel call reached; 0 whenever the
  // session is Ready after a completed call.
  std::uint64_t phase_cursor = 0;
  ExecutionState execution_state = ExecutionState::Ready;

  // Working space of the stages, reused across ticks; holds no state between
  // calls and is not part of any snapshot.
  AgeStructuredScratch stage_work;
};

inline constexpr const char* kNotReadyMessage =
    "Session is not Ready; restore a checkpoint or reset before run";
// A session at the largest tick cannot complete another one.
inline constexpr const char* kTickOverflowMessage = "session tick cannot advance past 2**63 - 1";

// ---------------------------------------------------------------------------
// Construction and the execution state

// Validates the imported parts (blueprint, ecology, genetics, then the range
// of new_adult_age) and builds a Ready session at tick 0 whose state comes
// from the blueprint's initial arrays (an empty initial sperm storage means
// none stored), with the stream of `seed` and the empty hook program.
Result<AgeStructuredSession> make_age_structured_session(Blueprint blueprint,
                                                         EcologyParams ecology,
                                                         GeneticsTensors genetics,
                                                         std::uint64_t seed);

// RuntimeError kNotReadyMessage unless Ready (nothing changed); else Running.
Status ready_guard(AgeStructuredSession& s);

// ---------------------------------------------------------------------------
// Ticks, stages, explicit events

// One complete tick with hooks, on a session that has passed `ready_guard`
// (Running). `deme_id` is only the deme the hook interpreter sees. Settled by
// `kTickSettlement`: audit rows go to the journal, the phase cursor follows
// the kernel, a committed genetics candidate is installed and queued callback
// candidates are dropped whatever happened. Completed: tick + 1, Ready,
// returns 0. Stopped: returns the stop code, tick kept. Error: Failed,
// returns the kernel failure. At the largest tick: OverflowError
// kTickOverflowMessage, nothing run, back to Ready.
Result<std::int32_t> tick_session(AgeStructuredSession& s, std::int64_t deme_id);

// The stages alone on the live state: no hooks, commits or audit rows, and no
// change of the tick, phase cursor or execution state. Errors are kernel
// failures.
Status reproduction_session(AgeStructuredSession& s);
Status survival_session(AgeStructuredSession& s);
void aging_session(AgeStructuredSession& s);

// The hooks of one event (0..3, else ValueError "unknown hook event" with
// nothing changed) at the current tick, then the commit with phase code
// 2*event. Settled by `kEventSettlement`: audit rows go to the bound
// history's primary log, else the journal; a committed genetics candidate is
// installed; queued candidates stay. Error: Failed (a kernel failure).
// Nonzero stop code: Stopped. Tick and phase kept.
Result<std::int32_t> trigger_session_event(AgeStructuredSession& s, std::uint64_t event,
                                           std::int64_t deme_id);

// (total, female, male) in NumPy's pairwise order.
struct SexTotals {
  double total = 0.0;
  double female = 0.0;
  double male = 0.0;
};
// The total is one pairwise sum over all 2*A*Z values, not female + male.
SexTotals session_counts(const AgeStructuredSession& s);
// Ages new_adult_age.. of each sex; total = female + male.
SexTotals session_adult_counts(const AgeStructuredSession& s);

// ---------------------------------------------------------------------------
// State exchange

// ValueError "tick must be nonnegative", then "state counts must be finite
// and nonnegative" for the first NaN, infinity or negative value (counts
// first, then sperm); -0.0 passes.
Status check_state_values(std::span<const double> counts, std::span<const double> sperm,
                          std::int64_t tick);

// `set_state`: lengths ("ind_flat must contain {} values, got {}", then the
// same for sperm_flat), values, then installs the vectors and the tick and
// makes the session Ready with phase cursor 0. Nothing changes on error.
Status install_state(AgeStructuredSession& s, std::vector<double>&& ind_flat,
                     std::vector<double>&& sperm_flat, std::int64_t tick);

// The checks of `restore_state` that need no Python: the word count, the
// array sizes against the live state, the values.
Status check_restore_words(std::size_t n_words);
Status check_restore_arrays(const AgeStructuredSession& s, std::span<const double> ind_flat,
                            std::span<const double> sperm_flat, std::int64_t tick);
// The commit of `restore_state`, after every check and the ecology import
// succeeded: state copied into the live buffers, tick, Ready with phase 0,
// the stream from the words (four zero words: the stream of seed 0). Cannot
// fail; the sizes must have been checked.
void commit_restored_state(AgeStructuredSession& s, std::span<const double> ind_flat,
                           std::span<const double> sperm_flat, std::int64_t tick,
                           const std::array<std::uint64_t, 4>& words);

// ---------------------------------------------------------------------------
// Parameters, switches, stream, journal

// A genetics member name goes to the genetics in force, anything else to the
// ecology tensor columns; all-or-nothing.
Status write_session_tensor(AgeStructuredSession& s, std::string_view field,
                            std::vector<double>&& values);

void reseed_session(AgeStructuredSession& s, std::uint64_t seed);

// Takes the journal, leaving it empty.
std::vector<EcoJournalRow> drain_session_journal(AgeStructuredSession& s);

}  // namespace vessa
