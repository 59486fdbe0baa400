#include "sessions/discrete_generation.h"

#include "lifecycle/discrete_generation_tick.h"
#include "lifecycle/wright_fisher.h"
#include "sessions/run_plan.h"

namespace vessa {

Result<DiscreteGenerationSession> make_discrete_generation_session(Blueprint blueprint,
                                                                   EcologyParams ecology,
                                                                   GeneticsTensors genetics,
                                                                   std::uint64_t seed) {
  VESSA_TRY(validate_blueprint(blueprint));
  VESSA_TRY(validate_ecology_params(ecology, blueprint.n_ages));
  VESSA_TRY(validate_genetics_tensors(genetics, blueprint));
  VESSA_TRY(check_discrete_blueprint(blueprint));
  // The calibration of growth modes 2 to 4 indexes the age classes from
  // new_adult_age; inside a tick it must not fail, so a value outside
  // [0, 2] is refused here, as the age-structured session refuses it.
  VESSA_TRY(check_new_adult_age(blueprint));

  DiscreteGenerationSession s;
  init_population_core(s, std::move(blueprint), std::move(ecology), std::move(genetics), seed);
  return s;
}

Result<std::int32_t> session_run_tick(DiscreteGenerationSession& s, const DemeCall& call,
                                      const RunPlan& plan) {
  if (!plan.wright_fisher) return discrete_tick(call, s.blueprint, DemeParamsView{}, s.stage_work);
  // Both ticks of the session draw through the one cache of its stage scratch.
  return wright_fisher_tick(call, s.blueprint, s.wright_fisher_work,
                            s.stage_work.binomial_cache);
}

}  // namespace vessa
