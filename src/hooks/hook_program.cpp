#include "hooks/hook_program.h"

namespace vessa {

HookProgram::HookProgram(HookProgram&& other) noexcept { *this = std::move(other); }

HookProgram& HookProgram::operator=(HookProgram&& other) noexcept {
  if (this == &other) return *this;
  hook_offsets = std::exchange(other.hook_offsets, {});
  op_offsets = std::exchange(other.op_offsets, {});
  op_types_data = std::exchange(other.op_types_data, {});
  zidx_offsets_data = std::exchange(other.zidx_offsets_data, {});
  zidx_data = std::exchange(other.zidx_data, {});
  age_offsets_data = std::exchange(other.age_offsets_data, {});
  age_data = std::exchange(other.age_data, {});
  sex_masks_data = std::exchange(other.sex_masks_data, {});
  params_data = std::exchange(other.params_data, {});
  condition_offsets_data = std::exchange(other.condition_offsets_data, {});
  condition_types_data = std::exchange(other.condition_types_data, {});
  condition_params_data = std::exchange(other.condition_params_data, {});
  deme_selector_types = std::exchange(other.deme_selector_types, {});
  deme_selector_offsets = std::exchange(other.deme_selector_offsets, {});
  deme_selector_data = std::exchange(other.deme_selector_data, {});
  sp_param_ids = std::exchange(other.sp_param_ids, {});
  sp_every = std::exchange(other.sp_every, {});
  sp_start = std::exchange(other.sp_start, {});
  rpn_offsets = std::exchange(other.rpn_offsets, {});
  rpn_kinds = std::exchange(other.rpn_kinds, {});
  rpn_payload = std::exchange(other.rpn_payload, {});
  sp_literals = std::exchange(other.sp_literals, {});
  convert_source_z = std::exchange(other.convert_source_z, {});
  convert_target_z = std::exchange(other.convert_target_z, {});
  convert_offsets = std::exchange(other.convert_offsets, {});
  convert_source_coords = std::exchange(other.convert_source_coords, {});
  convert_target_coords = std::exchange(other.convert_target_coords, {});
  clear_offsets = std::exchange(other.clear_offsets, {});
  clear_coords = std::exchange(other.clear_coords, {});
  python_callback_slots = std::exchange(other.python_callback_slots, {});
  // The old callables are released here, on the thread that replaces the
  // record (the session's, with the interpreter lock held).
  callables = std::exchange(other.callables, {});
  n_events = std::exchange(other.n_events, 0);
  n_hooks = std::exchange(other.n_hooks, 0);
  phase_queue.move_from(other.phase_queue);
  callback_queue.move_from(other.callback_queue);
  has_set_param = std::exchange(other.has_set_param, false);
  return *this;
}

bool HookProgram::callables_empty() const {
  for (const CallableList& list : callables)
    if (!list.empty()) return false;
  return true;
}

void HookProgram::upsert_candidate(DemeCandidate candidate) const {
  callback_queue.with_lock([&](std::vector<DemeCandidate>& queue) {
    for (DemeCandidate& queued : queue) {
      if (queued.deme == candidate.deme) {
        queued = std::move(candidate);
        return;
      }
    }
    queue.push_back(std::move(candidate));
  });
}

HookProgram empty_hook_program() { return HookProgram{}; }

}  // namespace vessa
