// One deme's call into the tick kernels and the hook interpreter.
//
// Every tick kernel (age-structured, discrete-generation, the fused
// Wright-Fisher tick's `first` event), every explicit event and every callback
// step works on the same things: the hook program, the deme's random stream,
// its state slices and their sizes, the sampling mode, the tick, the deme
// index the hooks see, the deme's five settable scalars and the context that
// receives commits. Every caller builds one `DemeCall` per tick (or per
// explicit event) with `deme_call`, which takes the sizes and the sampling
// mode from the blueprint and the rest by name, and hands it on by reference.
//
// The record itself is fixed for the call; what it refers to (stream, state,
// scratch, context, the session's callback queue) is the deme's own and
// changes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "hooks/hook_program.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "kernels/stage_vector.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {

// One deme's candidate left by a successful transactional callback that
// changed its transaction.
struct DemeCandidate {
  EcologyParams ecology;  // exactly one deme
  std::uint64_t deme = 0;
  GeneticsTensors genetics;
};

// The candidates a population session's calls left, in the order their demes
// first committed, until the session settles them (sessions/settlement.h).
using CallbackQueue = std::vector<DemeCandidate>;

// Adds `candidate` to `queue`: overwrites the first queued candidate of the
// same deme in place, else appends.
void upsert_candidate(CallbackQueue& queue, DemeCandidate candidate);

struct DemeCall {
  // Hooks and callables; read only.
  const HookProgram& program;
  RngStream& rng;
  // 2 x n_ages x n_ztypes, index ztype + n_ztypes * (age + n_ages * sex), sex
  // 0 female.
  std::span<double> individual_count;
  // n_ages x n_ztypes x n_ztypes (female age, female ztype, male ztype); empty
  // when the model keeps no sperm storage (the discrete-generation model).
  std::span<double> sperm_storage;
  std::uint64_t n_ages = 0;
  std::uint64_t n_ztypes = 0;
  SamplingMode mode = SamplingMode::Expected;
  // The tick hook conditions, audit rows and callbacks see.
  std::int64_t tick = 0;
  // The deme hook selectors, callbacks and queued candidates see. In a
  // population session it need not be 0 (`tick(deme_id)`); the parameters
  // are always those of the context's own deme.
  std::uint64_t deme = 0;
  // The deme's settable scalars in param_id order (five); set_param writes
  // here and `commit_set_param` gates and writes them back.
  std::span<double> scratch;
  // Null only on the spatial hook-free path: then nothing is committed and no
  // phase is written.
  EcoContext* context = nullptr;
  // Where a committed callback candidate is also queued for the session's
  // settlement: the population session's own queue. Null on a spatial deme,
  // whose candidate is taken from the context when the call ends.
  CallbackQueue* callback_queue = nullptr;

  bool has_sperm() const { return !sperm_storage.empty(); }
  // Index of cell (sex, age, ztype) in `individual_count`.
  std::size_t cell(std::uint64_t sex, std::uint64_t age, std::uint64_t ztype) const {
    return static_cast<std::size_t>(ztype + n_ztypes * (age + n_ages * sex));
  }
  // First index of the stored-sperm row of female cell (age, ztype).
  std::size_t sperm_row(std::uint64_t age, std::uint64_t ztype) const {
    return static_cast<std::size_t>((age * n_ztypes + ztype) * n_ztypes);
  }
};

// What a call works on that belongs to its deme alone: the stream, the two
// state slices (the sperm slice empty in the discrete-generation model) and
// the row of five settable scalars.
struct DemeSlices {
  RngStream& rng;
  std::span<double> individual_count;
  std::span<double> sperm_storage;
  std::span<double> scratch;
};

// Where a call stands: the tick and the deme the hooks see, the context
// that receives commits (null only on the spatial hook-free path), and the
// queue a callback candidate also goes to (`DemeCall::callback_queue`).
struct DemePlace {
  std::int64_t tick = 0;
  std::uint64_t deme = 0;
  EcoContext* context = nullptr;
  CallbackQueue* callback_queue = nullptr;
};

// The one way a `DemeCall` is made: sizes and sampling mode from `bp`.
inline DemeCall deme_call(const HookProgram& program, const Blueprint& bp, DemeSlices slices,
                          DemePlace place) {
  return DemeCall{.program = program,
                  .rng = slices.rng,
                  .individual_count = slices.individual_count,
                  .sperm_storage = slices.sperm_storage,
                  .n_ages = dim_count(bp.n_ages),
                  .n_ztypes = dim_count(bp.n_ztypes),
                  .mode = sampling_mode(bp.stochastic, bp.continuous_sampling),
                  .tick = place.tick,
                  .deme = place.deme,
                  .scratch = slices.scratch,
                  .context = place.context,
                  .callback_queue = place.callback_queue};
}

// RuntimeError "population counts are no longer finite after {stage} at tick
// {tick}": a count or stored-sperm value is infinite or NaN. Unregulated
// growth overflows float64 in a few hundred ticks, and the next stage would
// either break a sampler's precondition or read inf - inf as an empty class;
// the tick kernels run this after each lifecycle stage. One vectorised pass
// over the deme's state.
Error counts_not_finite(const char* stage, std::int64_t tick);
inline Status check_counts_finite(std::span<const double> counts, std::span<const double> sperm,
                                  const char* stage, std::int64_t tick) {
  if (!all_finite(counts) || !all_finite(sperm)) return counts_not_finite(stage, tick);
  return {};
}
inline Status check_counts_finite(const DemeCall& call, const char* stage) {
  return check_counts_finite(call.individual_count, call.sperm_storage, stage, call.tick);
}

}  // namespace vessa
