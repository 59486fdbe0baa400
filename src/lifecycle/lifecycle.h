// The lifecycle of one tick, written once for both population models: the
// hook event `first`, reproduction, the hook event `early`, survival, the
// hook event `late`, aging, in this fixed order.
//
// After each hook event the scalars its set_param operations wrote are
// committed (also when the event asked to stop), and a nonzero stop code ends
// the tick at that point. With a context, its tick is set to the call's and
// its phase cursor follows the tick (0 `first`, 1 reproduction, 2 `early`, 3
// survival, 4 `late`, 5 aging), so afterwards it names the phase the tick
// ended in: 5 after a completed tick, the hook phase (0, 2, 4) after a stop,
// the failing step after an error. Reproduction and survival are each
// followed by the check that the counts are still finite. The tick does not
// advance any tick number; its caller does that once the tick completed.
//
// Each stage takes its parameters when it starts (`stage_ecology_view`), so
// a scalar committed after `first` is seen by reproduction and a genetics
// candidate committed by a transactional callback of `early` is seen by
// survival. The hook event `finish` is never run by a tick.
//
// What differs between the models is the three stages; a model states them
// as a `LifecycleStages` object, which the tick of each model builds over its
// blueprint and its scratch (lifecycle/age_structured_tick.cpp,
// lifecycle/discrete_generation_tick.cpp).
#pragma once

#include <concepts>
#include <cstdint>

#include "common/error.h"
#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "hooks/interpreter.h"
#include "kernels/age_structured.h"
#include "kernels/eco_context.h"

namespace vessa {

// The stages of one model on the call's deme, each reading the parameters
// `p` it is given:
//   reproduction(call, p)   the newborns of the tick; an error ends the tick
//   eggs_not_finite()       whether the last reproduction stopped at a pair's
//                           egg number that overflowed (its newborns are not
//                           placed, and the tick fails)
//   survival(call, p)       the survival stage; an error ends the tick
//   aging(call)             the aging stage; never fails
template <class S>
concept LifecycleStages = requires(S& stages, const DemeCall& call, const DemeParamsView& p) {
  { stages.reproduction(call, p) } -> std::same_as<Status>;
  { stages.eggs_not_finite() } -> std::same_as<bool>;
  { stages.survival(call, p) } -> std::same_as<Status>;
  { stages.aging(call) } -> std::same_as<void>;
};

// One tick of the lifecycle on the call's deme, in place. Without a context
// no phase or tick is written, nothing is committed, and the stages read
// `view`, which must carry its ecology; with one, they read the context's
// parameters and `view` is not used. Returns 0 for a completed tick, the
// nonzero stop code of the hook event that stopped it, or the first error
// of an event, a commit, a stage or a finiteness check (not yet marked as a
// kernel failure). Whatever ran before a stop or an error stays in the
// state, the stream and the context's journal.
template <LifecycleStages Stages>
Result<std::int32_t> run_lifecycle(const DemeCall& call, const DemeParamsView& view,
                                   Stages& stages) {
  EcoContext* context = call.context;
  auto set_phase = [context](PhaseCursor phase) {
    if (context) context->phase_cursor = static_cast<std::uint64_t>(phase);
  };
  // The hooks of one event, then (with a context) their commit, which runs
  // also when the event asked to stop.
  auto run_hooks = [&](HookEvent event) {
    return execute_event_and_commit(call, static_cast<std::int64_t>(event));
  };

  if (context) context->tick = call.tick;
  set_phase(PhaseCursor::FirstHooks);
  VESSA_ASSIGN(const std::int32_t first_code, run_hooks(HookEvent::first));
  if (first_code != 0) return first_code;

  set_phase(PhaseCursor::Reproduction);
  VESSA_TRY(stages.reproduction(call, stage_ecology_view(context, view)));
  if (stages.eggs_not_finite()) return counts_not_finite("reproduction", call.tick);
  VESSA_TRY(check_counts_finite(call, "reproduction"));

  set_phase(PhaseCursor::EarlyHooks);
  VESSA_ASSIGN(const std::int32_t early_code, run_hooks(HookEvent::early));
  if (early_code != 0) return early_code;

  set_phase(PhaseCursor::Survival);
  VESSA_TRY(stages.survival(call, stage_ecology_view(context, view)));
  VESSA_TRY(check_counts_finite(call, "survival"));

  set_phase(PhaseCursor::LateHooks);
  VESSA_ASSIGN(const std::int32_t late_code, run_hooks(HookEvent::late));
  if (late_code != 0) return late_code;

  set_phase(PhaseCursor::Aging);
  stages.aging(call);
  return std::int32_t{0};
}

}  // namespace vessa
