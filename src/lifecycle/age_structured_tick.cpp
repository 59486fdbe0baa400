/*
 * Runs one age-structured tick for a deme by adapting the model's kernels to run_lifecycle: a
 * local stages object binds the blueprint and the scratch, and each stage passes on the call's
 * stream, counts and stored sperm along with the parameters run_lifecycle gives it. The binomial
 * cache binding is held for the whole tick, and an error result is marked as a kernel failure.
 */
#include "lifecycle/age_structured_tick.h"

#include "lifecycle/lifecycle.h"

namespace vessa {
namespace {

// The age-structured model's stages: with stored sperm, which survives with
// its female and ages with her.
struct AgeStructuredStages {
  const Blueprint& blueprint;
  AgeStructuredScratch& work;

  Status reproduction(const DemeCall& call, const DemeParamsView& p) {
    return reproduction_stage(call.rng, blueprint, *p.ecology, *p.genetics, p.deme,
                              call.individual_count, call.sperm_storage, work);
  }
  bool eggs_not_finite() const { return work.reproduction.eggs_not_finite; }
  Status survival(const DemeCall& call, const DemeParamsView& p) {
    return sample_survival_with_sperm_storage(call.rng, blueprint, *p.ecology,
                                              p.genetics->viability_fitness, p.deme,
                                              call.individual_count, call.sperm_storage,
                                              work.survival);
  }
  void aging(const DemeCall& call) {
    aging_stage(call.n_ages, call.n_ztypes, call.individual_count, call.sperm_storage);
  }
};

}  // namespace

Result<std::int32_t> age_structured_tick(const DemeCall& call, const Blueprint& blueprint,
                                         const DemeParamsView& view, AgeStructuredScratch& work) {
  // Declared before the stages run, so the binding covers every stage and ends only when the tick
  // returns.
  const BinomialCacheBinding cached(call.rng, work.binomial_cache);
  AgeStructuredStages stages{blueprint, work};
  return as_kernel_failure(run_lifecycle(call, view, stages));
}

}  // namespace vessa
