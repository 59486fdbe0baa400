#include "kernels/checkpoint.h"

#include <string>
#include <utility>

namespace vessa {
namespace {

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
  return "Unknown";
}

Status push_checkpoint(std::vector<Checkpoint>& store, const std::array<std::uint64_t, 4>& rng_words,
                       std::span<const double> counts, std::span<const double> sperm,
                       std::int64_t tick, const EcoContext& context) {
  // A repeated boundary keeps the first capture and copies nothing.
  for (const Checkpoint& cp : store)
    if (cp.tick == tick) return {};

  if (!context.ecology) invariant_failure("push_checkpoint: context has no ecology");
  const EcologyParams& eco = *context.ecology;

  Checkpoint cp;
  cp.ind_flat.assign(counts.begin(), counts.end());
  cp.sperm_flat.assign(sperm.begin(), sperm.end());
  auto section = capture_ecology_section(eco);
  if (!section.ok()) {
    const Error& e = section.error();
    return Error::runtime(std::string(error_kind_name(e.kind)) + ": " + e.message);
  }
  cp.ecology = std::move(section).value();
  if (context.deme >= eco.custom_slots.size())
    invariant_failure("push_checkpoint: no custom slots for deme " + std::to_string(context.deme) +
                      " (column holds " + std::to_string(eco.custom_slots.size()) + ")");
  cp.custom_slots = eco.custom_slots[context.deme];
  cp.phase_cursor = 0;
  cp.tick = tick;
  cp.rng_words = rng_words;
  cp.execution_state = ExecutionState::Ready;
  store.push_back(std::move(cp));
  return {};
}

}  // namespace vessa
