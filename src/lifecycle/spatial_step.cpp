#include "lifecycle/spatial_step.h"

#include <utility>

#include "common/format.h"
#include "hooks/deme_call.h"
#include "lifecycle/age_structured_tick.h"
#include "lifecycle/discrete_generation_tick.h"

namespace vessa {
namespace {

const GeneticsTensors& deme_variant(const DemeStepShared& shared, std::uint64_t deme) {
  // Construction and every writer of the ids keep these in range.
  if (deme >= shared.deme_variant_ids.size())
    invariant_failure("deme step: deme beyond the variant ids");
  const std::uint64_t v = shared.deme_variant_ids[deme];
  if (v >= shared.tensor_bank.size()) invariant_failure("deme step: variant id beyond the bank");
  return shared.tensor_bank[v];
}

void set_result(DemeStepOutcome& out, Result<std::int32_t>&& result) {
  if (result.ok()) {
    out.error.reset();
    out.stop_code = result.value();
  } else {
    out.error = std::move(result).error();
    out.stop_code = 0;
  }
}

// After a context-path kernel call, whatever it returned: the scratch row,
// the phase, the rows and the candidate. The ecology copy and the context
// end with the step, so the candidate takes them over.
void finish_context_step(std::uint64_t deme, EcoContext& context, EcologyParams& deme_ecology,
                         std::span<double> scratch, DemeStepOutcome& out) {
  fill_scalar_scratch(scratch, deme_ecology, 0);
  if (out.error || out.stop_code != 0) out.phase = context.phase_cursor;
  out.rows.assign(context.journal.begin(), context.journal.end());
  if (context.genetics_candidate)
    out.candidate = std::make_unique<DemeCandidate>(
        DemeCandidate{std::move(deme_ecology), deme, std::move(*context.genetics_candidate)});
}

// Both models: `kernel(call, view, work)` is the model's tick kernel.
template <class Kernel>
void deme_step(const DemeStepShared& shared, std::uint64_t deme, DemeSlices slices,
               DemeStepOutcome& out, Kernel&& kernel) {
  out.rows.clear();
  out.phase.reset();
  out.candidate.reset();
  const GeneticsTensors& genetics = deme_variant(shared, deme);
  const HookProgram& program = shared.hook_program;
  const Blueprint& bp = shared.blueprint;
  // No callback queue: the candidate of a callback comes back in the
  // outcome.
  DemeCall call = deme_call(program, bp, slices, {.tick = shared.tick, .deme = deme});

  if (program.hook_free()) {
    const DemeParamsView columns{&shared.ecology_columns, &genetics, deme};
    set_result(out, kernel(call, columns));
    return;
  }

  EcologyParams deme_ecology = extract_deme_ecology(shared.ecology_columns, deme);
  EcoContext context(bp, deme_ecology, genetics, 0, 0, shared.tick);
  call.context = &context;
  set_result(out, kernel(call, DemeParamsView{}));
  finish_context_step(deme, context, deme_ecology, slices.scratch, out);
}

}  // namespace

void deme_step_age(const DemeStepShared& shared, std::uint64_t deme, DemeSlices slices,
                   AgeStructuredScratch& work, DemeStepOutcome& out) {
  deme_step(shared, deme, slices, out,
            [&](const DemeCall& call, const DemeParamsView& view) {
              return age_structured_tick(call, shared.blueprint, view, work);
            });
}

void deme_step_discrete(const DemeStepShared& shared, std::uint64_t deme, DemeSlices slices,
                        DiscreteScratch& work, DemeStepOutcome& out) {
  // The discrete model keeps no sperm storage in its step; construction
  // guarantees its two age classes.
  slices.sperm_storage = {};
  deme_step(shared, deme, slices, out,
            [&](const DemeCall& call, const DemeParamsView& view) {
              return discrete_tick(call, shared.blueprint, view, work);
            });
}

}  // namespace vessa
