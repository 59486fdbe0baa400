/*
 * Runs one discrete-generation tick for a deme through run_lifecycle, with stages that act on the
 * counts alone and never pass stored sperm. The shape check runs before any phase, the binomial
 * cache binding is held for the whole tick, and errors come back marked as kernel failures.
 */
#include "lifecycle/discrete_generation_tick.h"

#include "lifecycle/lifecycle.h"

namespace vessa {
namespace {

// The discrete-generation model's stages, on the counts alone: the hook
// events see an empty sperm storage.
struct DiscreteStages {
  const Blueprint& blueprint;
  DiscreteScratch& work;

  Status reproduction(const DemeCall& call, const DemeParamsView& p) {
    discrete_reproduction(call.rng, blueprint, *p.ecology, *p.genetics, p.deme,
                          call.individual_count, work);
    // discrete_reproduction returns nothing, so this stage always succeeds; an overflowed egg
    // number is reported through eggs_not_finite instead.
    return {};
  }
  bool eggs_not_finite() const { return work.reproduction.eggs_not_finite; }
  Status survival(const DemeCall& call, const DemeParamsView& p) {
    return discrete_survival(call.rng, blueprint, *p.ecology, p.genetics->viability_fitness,
                             p.deme, call.individual_count, work.survival);
  }
  void aging(const DemeCall& call) { discrete_aging(call.n_ztypes, call.individual_count); }
};

}  // namespace

Result<std::int32_t> discrete_tick(const DemeCall& call, const Blueprint& blueprint,
                                   const DemeParamsView& view, DiscreteScratch& work) {
  if (call.has_sperm() || call.n_ages != kDiscreteAges)
    invariant_failure("a discrete tick keeps no sperm storage and two age classes");
  const BinomialCacheBinding cached(call.rng, work.binomial_cache);
  DiscreteStages stages{blueprint, work};
  return as_kernel_failure(run_lifecycle(call, view, stages));
}

}  // namespace vessa
