#include "sessions/age_structured.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "hooks/interpreter.h"
#include "lifecycle/age_structured_tick.h"
#include "kernels/state_reduce.h"
#include "sessions/population.h"
#include "sessions/settlement.h"
#include "common/format.h"
#include "output/parameter_log.h"

namespace vessa {
namespace {

std::uint64_t n_ages_of(const AgeStructuredSession& s) { return dim_count(s.blueprint.n_ages); }
std::uint64_t n_ztypes_of(const AgeStructuredSession& s) {
  return dim_count(s.blueprint.n_ztypes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the execution state

Result<AgeStructuredSession> make_age_structured_session(Blueprint blueprint,
                                                         EcologyParams ecology,
                                                         GeneticsTensors genetics,
                                                         std::uint64_t seed) {
  VESSA_TRY(validate_blueprint(blueprint));
  VESSA_TRY(validate_ecology_params(ecology, blueprint.n_ages));
  VESSA_TRY(validate_genetics_tensors(genetics, blueprint));
  // The stages index the age classes from new_adult_age up; the blueprint
  // validation does not bound it, so the session refuses a value outside
  // [0, n_ages] here, after every other check.
  VESSA_TRY(check_new_adult_age(blueprint));

  const std::uint64_t n_sperm = saturating_mul(dim_count(blueprint.n_ages),
                                               dim_count(blueprint.n_ztypes),
                                               dim_count(blueprint.n_ztypes));
  AgeStructuredSession s;
  init_population_core(s, std::move(blueprint), std::move(ecology), std::move(genetics), seed);
  if (s.blueprint.initial_sperm_storage.size() == n_sperm)
    s.sperm_storage = s.blueprint.initial_sperm_storage;
  else
    s.sperm_storage.assign(static_cast<std::size_t>(n_sperm), 0.0);
  return s;
}

// ---------------------------------------------------------------------------
// Ticks, stages, explicit events

Result<std::int32_t> tick_session(AgeStructuredSession& s, std::int64_t deme_id) {
  // A completed tick could not be counted: refused before anything runs.
  VESSA_TRY(ready_guard(s, s.state_tick, TickCheck::AtEntry));
  ScalarScratch scratch = read_scalar_scratch(s.ecology_params, 0);
  EcoContext context = session_context(s, 0);
  const DemeCall call = session_call(s, static_cast<std::uint64_t>(deme_id), scratch, context);
  Result<std::int32_t> result = fail_on_throw(
      s, [&] { return age_structured_tick(call, s.blueprint, DemeParamsView{}, s.stage_work); },
      [&] { settle_call(s, context, kTickSettlement, CallEnd::Failed); });
  settle_call(s, context, kTickSettlement, call_end(result));
  if (result.ok() && result.value() == 0) s.state_tick += 1;
  return result;
}

Result<std::int32_t> session_run_tick(AgeStructuredSession& s, const DemeCall& call,
                                      const RunPlan&) {
  return age_structured_tick(call, s.blueprint, DemeParamsView{}, s.stage_work);
}

Status reproduction_session(AgeStructuredSession& s) {
  VESSA_TRY(as_kernel_failure(reproduction_stage(s.rng, s.blueprint, s.ecology_params, s.genetics, 0,
                            s.individual_count, s.sperm_storage, s.stage_work)));
  if (s.stage_work.reproduction.eggs_not_finite)
    return as_kernel_failure(counts_not_finite("reproduction", s.state_tick));
  return as_kernel_failure(
      check_counts_finite(s.individual_count, s.sperm_storage, "reproduction", s.state_tick));
}

Status survival_session(AgeStructuredSession& s) {
  VESSA_TRY(as_kernel_failure(sample_survival_with_sperm_storage(s.rng, s.blueprint, s.ecology_params,
                                            s.genetics.viability_fitness, 0, s.individual_count,
                                            s.sperm_storage, s.stage_work.survival)));
  return as_kernel_failure(
      check_counts_finite(s.individual_count, s.sperm_storage, "survival", s.state_tick));
}

void aging_session(AgeStructuredSession& s) {
  aging_stage(n_ages_of(s), n_ztypes_of(s), s.individual_count, s.sperm_storage);
}

SexTotals session_adult_counts(const AgeStructuredSession& s) {
  const std::span<const double> all = s.individual_count;
  const std::size_t plane = all.size() / 2;  // A*Z
  const std::uint64_t first_adult =
      std::min<std::uint64_t>(saturating_mul(n_ztypes_of(s), dim_count(s.blueprint.new_adult_age)),
                              plane);
  const auto a = static_cast<std::size_t>(first_adult);
  SexTotals t;
  t.female = pairwise_sum(all.subspan(a, plane - a));
  t.male = pairwise_sum(all.subspan(plane + a, plane - a));
  t.total = t.female + t.male;
  return t;
}

}  // namespace vessa
