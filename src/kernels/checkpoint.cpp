/*
 * Builds checkpoints from a deme's state and appends them to a session's store. capture_checkpoint
 * copies counts, stored sperm, the ecology section and the deme's custom slots into a new
 * Checkpoint. push_checkpoint skips ticks the store already holds and captures with phase cursor 0
 * and Ready. It turns a capture failure into a runtime error whose text begins with the original
 * kind's name.
 */
#include "kernels/checkpoint.h"

#include <string>
#include <utility>

namespace vessa {
namespace {

// Kernel errors share the RuntimeError name. A kind outside these cases falls through to
// Exception.
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::Key: return "KeyError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Runtime: return "RuntimeError";
    case ErrorKind::Kernel: return "RuntimeError";
    case ErrorKind::Overflow: return "OverflowError";
    case ErrorKind::Attribute: return "AttributeError";
    case ErrorKind::Import: return "ImportError";
    case ErrorKind::System: return "SystemError";
    case ErrorKind::Python: return "Exception";
  }
  return "Exception";
}

}  // namespace

const char* execution_state_name(ExecutionState state) {
  switch (state) {
    case ExecutionState::Ready: return "Ready";
    case ExecutionState::Running: return "Running";
    case ExecutionState::Stopped: return "Stopped";
    case ExecutionState::Failed: return "Failed";
  }
  // A state byte outside the four cases reports as Unknown.
  return "Unknown";
}

Result<Checkpoint> capture_checkpoint(const std::array<std::uint64_t, 4>& rng_words,
                                      std::span<const double> counts,
                                      std::span<const double> sperm, std::int64_t tick,
                                      const EcologyParams& ecology, std::uint64_t deme,
                                      std::uint64_t phase_cursor, ExecutionState state) {
  Checkpoint cp;
  cp.ind_flat.assign(counts.begin(), counts.end());
  cp.sperm_flat.assign(sperm.begin(), sperm.end());
  // A failed ecology capture returns its error at once, before the slots are read.
  VESSA_ASSIGN(cp.ecology, capture_ecology_section(ecology));
  // The deme must index the custom-slot column; for example, deme 3 against a column of 3 entries
  // is an invariant failure.
  if (deme >= ecology.custom_slots.size())
    invariant_failure("capture_checkpoint: no custom slots for deme " + std::to_string(deme) +
                      " (column holds " + std::to_string(ecology.custom_slots.size()) + ")");
  cp.custom_slots = ecology.custom_slots[static_cast<std::size_t>(deme)];
  cp.phase_cursor = phase_cursor;
  cp.tick = tick;
  cp.rng_words = rng_words;
  cp.execution_state = state;
  return cp;
}

Status push_checkpoint(CheckpointList<Checkpoint>& store,
                       const std::array<std::uint64_t, 4>& rng_words,
                       std::span<const double> counts, std::span<const double> sperm,
                       std::int64_t tick, const EcoContext& context) {
  // A repeated boundary keeps the first capture and copies nothing.
  if (store.holds_tick(tick)) return {};

  if (!context.ecology) invariant_failure("push_checkpoint: context has no ecology");
  Result<Checkpoint> cp = capture_checkpoint(rng_words, counts, sperm, tick, *context.ecology,
                                             context.deme, 0, ExecutionState::Ready);
  if (!cp.ok()) {
    const Error& e = cp.error();
    // A Value error with message x becomes the runtime error "ValueError: x".
    return Error::runtime(std::string(error_kind_name(e.kind)) + ": " + e.message);
  }
  // The checkpoint is appended only on success, so a failed capture leaves the store unchanged.
  store.push_back(std::move(cp).value());
  return {};
}

}  // namespace vessa
