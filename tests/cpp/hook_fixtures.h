// Small hook programs shared by the tick kernel and session tests, and the
// scope that installs a stand-in callback runner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hooks/hook_program.h"
#include "hooks/interpreter.h"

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

// One callback hook of slot 0 at `event`, with a stand-in callable: what the
// callback does is up to the callback runner a test installs.
inline HookProgram callback_hook(HookEvent event) {
  HookProgram p;
  p.n_events = 4;
  p.n_hooks = 1;
  p.hook_offsets = {0, 0, 0, 0, 0};
  for (std::size_t e = static_cast<std::size_t>(event) + 1; e < 5; ++e) p.hook_offsets[e] = 1;
  p.deme_selector_types = {0};
  p.deme_selector_offsets = {0, 0};
  p.python_callback_slots = {0};
  p.op_offsets = {0, 0};
  p.callables.resize(kNumHookEvents);
  static int stand_in = 0;
  p.callables[static_cast<std::size_t>(event)].emplace_back(&stand_in, nullptr);
  return p;
}

// Installs `runner` as the callback runner for the scope's life and puts the
// previous one back, also when a test assertion leaves early.
struct CallbackRunnerScope {
  CallbackRunner saved = callback_runner();
  explicit CallbackRunnerScope(CallbackRunner runner) { set_callback_runner(runner); }
  ~CallbackRunnerScope() { set_callback_runner(saved); }
  CallbackRunnerScope(const CallbackRunnerScope&) = delete;
  CallbackRunnerScope& operator=(const CallbackRunnerScope&) = delete;
};

}  // namespace vessa::testing
