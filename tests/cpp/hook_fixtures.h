// Small hook programs shared by the tick kernel tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hooks/hook_program.h"

namespace vessa::testing {

// One hook at `event` whose single op has the given kind and parameter, on
// cell (age 0 and 1, ztype 0) of both sexes.
inline HookProgram one_op_program(HookEvent event, HookOpKind kind, double p) {
  HookProgram prog;
  prog.n_events = 4;
  prog.n_hooks = 1;
  prog.hook_offsets = {0, 0, 0, 0, 0};
  for (std::size_t e = static_cast<std::size_t>(event) + 1; e < 5; ++e) prog.hook_offsets[e] = 1;
  prog.op_offsets = {0, 1};
  prog.op_types_data = {static_cast<std::int64_t>(kind)};
  prog.zidx_offsets_data = {0, 1};
  prog.zidx_data = {0};
  prog.age_offsets_data = {0, 2};
  prog.age_data = {0, 1};
  prog.sex_masks_data = {1, 1};
  prog.params_data = {p};
  prog.condition_offsets_data = {0, 0};
  prog.deme_selector_types = {0};
  prog.deme_selector_offsets = {0, 0};
  prog.sp_param_ids = {0};
  prog.sp_every = {1};
  prog.sp_start = {0};
  prog.rpn_offsets = {0, 0};
  prog.convert_source_z = {0};
  prog.convert_target_z = {0};
  prog.convert_offsets = {0, 0};
  prog.clear_offsets = {0, 0};
  prog.python_callback_slots = {-1};
  return prog;
}

}  // namespace vessa::testing
