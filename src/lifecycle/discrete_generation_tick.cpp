#include "lifecycle/discrete_generation_tick.h"

#include "hooks/interpreter.h"

namespace vessa {

namespace {

void set_phase(EcoContext* context, PhaseCursor phase) {
  if (context) context->phase_cursor = static_cast<std::uint64_t>(phase);
}

Result<std::int32_t> run_discrete_tick(const DemeCall& call, const Blueprint& blueprint,
                                       const DemeParamsView& view, DiscreteScratch& work) {
  EcoContext* context = call.context;
  const std::span<double> individual_count = call.individual_count;
  if (call.has_sperm() || call.n_ages != kDiscreteAges)
    invariant_failure("a discrete tick keeps no sperm storage and two age classes");

  // The hooks of one event on the counts alone, then (with a context) their
  // commit, which runs also when the event asked to stop.
  auto run_hooks = [&](HookEvent event) {
    return execute_event_and_commit(call, static_cast<std::int64_t>(event));
  };

  if (context) {
    context->tick = call.tick;
    context->phase_cursor = static_cast<std::uint64_t>(PhaseCursor::FirstHooks);
  }
  VESSA_ASSIGN(const std::int32_t first_code, run_hooks(HookEvent::first));
  if (first_code != 0) return first_code;

  set_phase(context, PhaseCursor::Reproduction);
  {
    const DemeParamsView p = stage_ecology_view(context, view);
    discrete_reproduction(call.rng, blueprint, *p.ecology, *p.genetics, p.deme, individual_count,
                          work);
  }
  if (work.reproduction.eggs_not_finite) return counts_not_finite("reproduction", call.tick);
  VESSA_TRY(check_counts_finite(call, "reproduction"));

  set_phase(context, PhaseCursor::EarlyHooks);
  VESSA_ASSIGN(const std::int32_t early_code, run_hooks(HookEvent::early));
  if (early_code != 0) return early_code;

  set_phase(context, PhaseCursor::Survival);
  {
    const DemeParamsView p = stage_ecology_view(context, view);
    VESSA_TRY(discrete_survival(call.rng, blueprint, *p.ecology, p.genetics->viability_fitness,
                                p.deme, individual_count, work.survival));
  }
  VESSA_TRY(check_counts_finite(call, "survival"));

  set_phase(context, PhaseCursor::LateHooks);
  VESSA_ASSIGN(const std::int32_t late_code, run_hooks(HookEvent::late));
  if (late_code != 0) return late_code;

  set_phase(context, PhaseCursor::Aging);
  discrete_aging(call.n_ztypes, individual_count);
  return std::int32_t{0};
}

}  // namespace

Result<std::int32_t> discrete_tick(const DemeCall& call, const Blueprint& blueprint,
                                   const DemeParamsView& view, DiscreteScratch& work) {
  return as_kernel_failure(run_discrete_tick(call, blueprint, view, work));
}

}  // namespace vessa
