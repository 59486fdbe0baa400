// One deme's call into the tick kernels and the hook interpreter.
//
// Every tick kernel (age-structured, discrete-generation, the fused
// Wright-Fisher tick's `first` event), every explicit event and every callback
// step works on the same things: the hook program, the deme's random stream,
// its state slices and their sizes, the sampling mode, the tick, the deme
// index the hooks see, the deme's five settable scalars and the context that
// receives commits. The caller builds one `DemeCall` per tick (or per explicit
// event) with designated initializers, so that no two of these can be
// swapped without the compiler noticing, and hands it on by reference.
//
// The record itself is fixed for the call; what it refers to (stream, state,
// scratch, context, the program's queues) is the deme's own and changes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "hooks/hook_program.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "kernels/stage_vector.h"

namespace vessa {

struct DemeCall {
  // Hooks, callables and the phase and callback queues (which lock
  // themselves, so a shared program serves every deme of a spatial tick).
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
