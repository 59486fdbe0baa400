// Checkpoints of the age-structured and discrete-generation sessions: one
// restorable boundary of a run (counts, stored sperm, random-stream words and
// the ecology in force; never the genetics) and the capture step of the run
// loops. The store is a `CheckpointList`; its eviction and the restores
// belong to the sessions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/checkpoint_list.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/custom_slots.h"
#include "model/ecology.h"
#include "common/error.h"

namespace vessa {

// A session's execution state, one byte. The cases are the names
// `execution_state()` reports and history rows are stamped with.
enum class ExecutionState : std::uint8_t { Ready = 0, Running = 1, Stopped = 2, Failed = 3 };

// "Ready", "Running", "Stopped", "Failed".
const char* execution_state_name(ExecutionState state);

struct Checkpoint {
  std::vector<double> ind_flat;    // sex, age, ztype
  std::vector<double> sperm_flat;  // female age, female ztype, male ztype; empty (discrete)
  EcologySection ecology;
  CustomSlots custom_slots;        // of the context's deme
  std::uint64_t phase_cursor = 0;  // 0 in a captured checkpoint
  std::int64_t tick = 0;
  std::array<std::uint64_t, 4> rng_words{};  // s0..s3
  ExecutionState execution_state = ExecutionState::Ready;
};

// One checkpoint of a boundary: copies of `counts` and `sperm`, the ecology
// section of `ecology` and the custom slots of its deme `deme` (which must
// exist), the stream words, `phase_cursor` and `state`. The only failure is
// the ecology capture's (params without a deme), returned unchanged.
Result<Checkpoint> capture_checkpoint(const std::array<std::uint64_t, 4>& rng_words,
                                      std::span<const double> counts,
                                      std::span<const double> sperm, std::int64_t tick,
                                      const EcologyParams& ecology, std::uint64_t deme,
                                      std::uint64_t phase_cursor, ExecutionState state);

// Appends one checkpoint for `tick` unless the store already holds one with
// that tick (then nothing is copied and the existing one stays). The new one
// holds copies of `counts` and `sperm`, the ecology section of
// *context.ecology, a copy of the custom slots of context.deme, phase cursor
// 0, the given stream words and "Ready".
//
// The only failure is the ecology capture's (params without a deme); its text
// is prefixed with the capture error's kind name ("ValueError: ...") and the
// error is a RuntimeError, which the run loops report as such. Nothing is
// appended then. `context.ecology` must be set and hold an entry for
// context.deme in its custom-slot column (broken invariants otherwise).
Status push_checkpoint(CheckpointList<Checkpoint>& store,
                       const std::array<std::uint64_t, 4>& rng_words,
                       std::span<const double> counts, std::span<const double> sperm,
                       std::int64_t tick, const EcoContext& context);
inline Status push_checkpoint(CheckpointList<Checkpoint>& store, const RngStream& rng,
                              std::span<const double> counts, std::span<const double> sperm,
                              std::int64_t tick, const EcoContext& context) {
  return push_checkpoint(store, rng.words(), counts, sperm, tick, context);
}

}  // namespace vessa
