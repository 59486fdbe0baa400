#include "sessions/age_structured.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// What a stage alone can change of the session: the counts, the stored sperm
// and the stream words. They are kept when the stage starts and put back
// unless the stage and its finiteness check succeeded (`keep()`), after an
// error and after a throw alike, so that a refused stage changes nothing; a
// half-run stage is of no use to any caller. The stage's scratch holds only
// caches and is left as the stage left it. A tick takes no such copy: a failed
// tick ends Failed, its state as far as it got.
class StageRollback {
 public:
  explicit StageRollback(AgeStructuredSession& s)
      : s_(s), counts_(s.individual_count), sperm_(s.sperm_storage), rng_(s.rng) {}
  StageRollback(const StageRollback&) = delete;
  StageRollback& operator=(const StageRollback&) = delete;
  ~StageRollback() {
    if (kept_) return;
    // The stages write in place and never resize: copied back into the same
    // buffers, which nothing here can make throw.
    std::copy(counts_.begin(), counts_.end(), s_.individual_count.begin());
    std::copy(sperm_.begin(), sperm_.end(), s_.sperm_storage.begin());
    s_.rng = rng_;
  }

  // The stage succeeded: what it did stays.
  Status keep(Status st) {
    kept_ = st.ok();
    return st;
  }

 private:
  AgeStructuredSession& s_;
  std::vector<double> counts_;
  std::vector<double> sperm_;
  RngStream rng_;
  bool kept_ = false;
};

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

namespace {

Status run_reproduction(AgeStructuredSession& s) {
  VESSA_TRY(as_kernel_failure(reproduction_stage(s.rng, s.blueprint, s.ecology_params, s.genetics, 0,
                            s.individual_count, s.sperm_storage, s.stage_work)));
  if (s.stage_work.reproduction.eggs_not_finite)
    return as_kernel_failure(counts_not_finite("reproduction", s.state_tick));
  return as_kernel_failure(
      check_counts_finite(s.individual_count, s.sperm_storage, "reproduction", s.state_tick));
}

Status run_survival(AgeStructuredSession& s) {
  VESSA_TRY(as_kernel_failure(sample_survival_with_sperm_storage(s.rng, s.blueprint, s.ecology_params,
                                            s.genetics.viability_fitness, 0, s.individual_count,
                                            s.sperm_storage, s.stage_work.survival)));
  return as_kernel_failure(
      check_counts_finite(s.individual_count, s.sperm_storage, "survival", s.state_tick));
}

}  // namespace

Status reproduction_session(AgeStructuredSession& s) {
  StageRollback rollback(s);
  return rollback.keep(run_reproduction(s));
}

Status survival_session(AgeStructuredSession& s) {
  StageRollback rollback(s);
  return rollback.keep(run_survival(s));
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
