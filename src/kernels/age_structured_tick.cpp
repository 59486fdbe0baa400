/*
 * Advances one deme of the age-structured model by one tick, in a fixed order: first hooks,
 * reproduction, early hooks, survival with sperm storage, late hooks, then aging. When a context
 * is present, each stage first writes its phase into it. A nonzero code from any hook event ends
 * the tick there and is returned as is, so the later stages and aging do not run. Counts are
 * checked for finiteness after reproduction and after survival. The public entry passes the whole
 * run through as_kernel_failure.
 */
#include "kernels/age_structured_tick.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "hooks/interpreter.h"
#include "common/format.h"

namespace vessa {
namespace {

// Without a context (the spatial hook-free path) no phase is recorded.
void set_phase(EcoContext* context, PhaseCursor phase) {
  if (context) context->phase_cursor = static_cast<std::uint64_t>(phase);
}

Result<std::int32_t> run_tick(const DemeCall& call, const Blueprint& blueprint,
                              const DemeParamsView& view, AgeStructuredScratch& work) {
  EcoContext* context = call.context;
  const std::span<double> individual_count = call.individual_count;
  const std::span<double> sperm_storage = call.sperm_storage;
  // The binding is held for the whole tick, so every stage below draws through this scratch's
  // binomial cache.
  const BinomialCacheBinding cached(call.rng, work.binomial_cache);

  // The hooks of one event, then (with a context) their commit, which runs
  // also when the event asked to stop.
  auto run_hooks = [&](HookEvent event) {
    return execute_event_and_commit(call, static_cast<std::int64_t>(event));
  };

  // The tick is stored before the first hooks run, so their conditions and commits see the current
  // tick.
  if (context) {
    context->tick = call.tick;
    context->phase_cursor = static_cast<std::uint64_t>(PhaseCursor::FirstHooks);
  }
  VESSA_ASSIGN(const std::int32_t first_code, run_hooks(HookEvent::first));
  if (first_code != 0) return first_code;

  set_phase(context, PhaseCursor::Reproduction);
  {
    // The view is taken again for each stage rather than once per tick, after the preceding hooks
    // have committed.
    const DemeParamsView p = stage_ecology_view(context, view);
    VESSA_TRY(reproduction_stage(call.rng, blueprint, *p.ecology, *p.genetics, p.deme,
                                        individual_count, sperm_storage, work.reproduction));
  }
  // Non-finite eggs are reported under the same reproduction message before the general scan of
  // counts and sperm.
  if (work.reproduction.eggs_not_finite) return counts_not_finite("reproduction", call.tick);
  VESSA_TRY(check_counts_finite(call, "reproduction"));

  set_phase(context, PhaseCursor::EarlyHooks);
  VESSA_ASSIGN(const std::int32_t early_code, run_hooks(HookEvent::early));
  if (early_code != 0) return early_code;

  set_phase(context, PhaseCursor::Survival);
  {
    const DemeParamsView p = stage_ecology_view(context, view);
    VESSA_TRY(sample_survival_with_sperm_storage(call.rng, blueprint, *p.ecology,
                                                        p.genetics->viability_fitness, p.deme,
                                                        individual_count, sperm_storage,
                                                        work.survival));
  }
  VESSA_TRY(check_counts_finite(call, "survival"));

  set_phase(context, PhaseCursor::LateHooks);
  VESSA_ASSIGN(const std::int32_t late_code, run_hooks(HookEvent::late));
  if (late_code != 0) return late_code;

  set_phase(context, PhaseCursor::Aging);
  aging_stage(call.n_ages, call.n_ztypes, individual_count, sperm_storage);
  // Zero means every stage ran, including aging.
  return std::int32_t{0};
}

}  // namespace

Error counts_not_finite(const char* stage, std::int64_t tick) {
  return Error::runtime(std::string("population counts are no longer finite after ") + stage +
                        " at tick " + std::to_string(tick));
}

Result<std::int32_t> age_structured_tick(const DemeCall& call, const Blueprint& blueprint,
                                         const DemeParamsView& view, AgeStructuredScratch& work) {
  return as_kernel_failure(run_tick(call, blueprint, view, work));
}

void aging_stage(std::uint64_t n_ages, std::uint64_t n_ztypes, std::span<double> individual_count,
                 std::span<double> sperm_storage) {
  // An empty dimension leaves no cells to shift.
  if (n_ages == 0 || n_ztypes == 0) return;
  // The products saturate instead of wrapping, so huge dimensions fail the size check below. For
  // example, 3 ages and 2 ztypes give a plane of 6, which needs at least 12 counts, and a block of
  // 4, which needs at least 12 sperm values.
  const std::uint64_t plane = saturating_mul(n_ages, n_ztypes);  // one sex: A x Z
  const std::uint64_t block = saturating_mul(n_ztypes, n_ztypes);  // one age of sperm: Z x Z
  if (saturating_mul(2, plane) > individual_count.size() ||
      saturating_mul(n_ages, block) > sperm_storage.size())
    invariant_failure("aging_stage: state arrays are shorter than the blueprint's dimensions");

  const auto A = static_cast<std::size_t>(n_ages);
  const auto Z = static_cast<std::size_t>(n_ztypes);
  const auto P = static_cast<std::size_t>(plane);
  const auto B = static_cast<std::size_t>(block);
  double* counts = individual_count.data();
  double* sperm = sperm_storage.data();

  // From the top down, so that every source is read before it is overwritten.
  for (std::size_t t = A - 1; t >= 1; --t) {
    for (std::size_t sex = 0; sex < 2; ++sex) {
      double* base = counts + sex * P;
      // Age t-1 of this sex moves into age t, and the oldest age's previous contents are
      // overwritten. With Z=2, t=2 copies offsets 2..3 to 4..5 within the plane. With one age the
      // loop does not run and only age 0 is cleared.
      std::copy(base + (t - 1) * Z, base + t * Z, base + t * Z);
    }
    std::copy(sperm + (t - 1) * B, sperm + t * B, sperm + t * B);
  }
  // After the shift, age 0 of both sexes starts empty.
  for (std::size_t sex = 0; sex < 2; ++sex) std::fill(counts + sex * P, counts + sex * P + Z, 0.0);
  // Stored sperm of age-0 females is cleared to match.
  std::fill(sperm, sperm + B, 0.0);
}

}  // namespace vessa
