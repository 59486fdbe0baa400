// The part of a single-deme population record that the age-structured and
// the discrete-generation session have in common, its one initialiser, and
// what each model has to add for the shared session operations
// (sessions/population.h, sessions/population_run.h) to serve it.
//
// A record derives from `PopulationCore`, so the operations keep reading
// `s.blueprint`, `s.state_tick` and the rest as members of the record itself.
// What is the model's own (its state beyond the counts, its stage scratch) are
// members of the derived record; what the shared operations need to know of
// it is stated by `PopulationRecord`.
//
// Nothing here touches Python.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/checkpoint.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "output/history.h"

namespace vessa {

// A stored checkpoint whose arrays are not the live state's size, refused by
// `restore_from_checkpoint` of both records and by the age-structured
// record's `restore_state`.
inline constexpr const char* kCheckpointSizeMismatch =
    "checkpoint arrays do not match the live state size";

struct PopulationCore {
  // Own copy of the model; only the four execution switches ever change.
  Blueprint blueprint;
  // One deme (deme 0): the kernels, hooks and parameter methods all use it.
  EcologyParams ecology_params;
  // Genetics in force: replaced by committed callback candidates and edited
  // by the parameter methods, nothing else.
  GeneticsTensors genetics;
  HookProgram hook_program;
  // The candidates the transactional callbacks of the session's calls left,
  // until a call's settlement drops them or installs their genetics
  // (sessions/settlement.h); a new hook program drops them too.
  // No lock guards it: every method that reaches it (tick, run, an event,
  // set_hook_program, clear_hook_program, clear_python_callbacks) holds the
  // instance exclusively for the whole call, under the interpreter lock, so
  // a callback that calls back to replace the program while its own call
  // queues into it is refused ("Already borrowed").
  CallbackQueue callback_queue;
  // Change-only set_param rows in commit order, until drained.
  std::vector<EcoJournalRow> eco_journal;
  // In capture order.
  CheckpointList<Checkpoint> checkpoints;
  // 2*A*Z, index z + Z*(age + A*sex), sex 0 female.
  std::vector<double> individual_count;
  RngStream rng;
  // The bound history store; null until one is bound.
  std::shared_ptr<HistoryStore> history;
  // The authoritative tick.
  std::int64_t state_tick = 0;
  // The stage boundary the last tick kernel call reached; 0 whenever the
  // session is Ready after a completed call.
  std::uint64_t phase_cursor = 0;
  ExecutionState execution_state = ExecutionState::Ready;
};

// Fills the core of a new record from its validated parts: the model's own
// blueprint, ecology and genetics, the blueprint's initial counts, the stream
// of `seed` and the empty hook program; Ready at tick 0 and phase 0, with no
// queued candidates, rows, checkpoints or bound store. The model's own
// members are the caller's.
inline void init_population_core(PopulationCore& core, Blueprint blueprint,
                                 EcologyParams ecology, GeneticsTensors genetics,
                                 std::uint64_t seed) {
  core.individual_count = blueprint.initial_individual_count;
  core.blueprint = std::move(blueprint);
  core.ecology_params = std::move(ecology);
  core.genetics = std::move(genetics);
  core.rng = seed_rng_stream(seed);
  core.hook_program = empty_hook_program();
  core.callback_queue.clear();
  core.state_tick = 0;
  core.phase_cursor = 0;
  core.execution_state = ExecutionState::Ready;
}

// A population record: the shared core, and two functions found beside the
// record, which tell the shared operations how its state is laid out:
//
//   sperm_slice(s)            the stored sperm, read-write and read-only
//                             (empty in a model without sperm storage)
//   restore_size_message(s)   the text restore_state refuses a checkpoint
//                             of another state size with
template <class Session>
concept PopulationRecord =
    std::derived_from<Session, PopulationCore> &&
    requires(Session& s, const Session& cs) {
      { sperm_slice(s) } -> std::same_as<std::span<double>>;
      { sperm_slice(cs) } -> std::same_as<std::span<const double>>;
      { restore_size_message(cs) } -> std::same_as<const char*>;
    };

}  // namespace vessa
