// One complete tick of the discrete-generation lifecycle for one deme: the
// phases of lifecycle/lifecycle.h over the discrete-generation stages, with
// the same commits, stop rules and phase marks as the age-structured tick.
// The hook events see an empty sperm storage and two age classes.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "hooks/deme_call.h"
#include "kernels/age_structured.h"
#include "kernels/discrete_generation.h"
#include "model/blueprint.h"

namespace vessa {

// One complete tick on the call's deme in place. `call` means what it means
// for `age_structured_tick`, with an empty sperm storage and n_ages 2; the
// stages take their dimensions and switches from `blueprint`, and read the
// context's parameters (without a context: `view`, which must carry its
// ecology). Returns 0 for a completed tick (the context's phase cursor then
// at 5), the nonzero stop code of the boundary that stopped it (cursor 0, 2
// or 4), or the first error of an event or a commit, marked as a kernel
// failure. Whatever ran before stays.
Result<std::int32_t> discrete_tick(const DemeCall& call, const Blueprint& blueprint,
                                   const DemeParamsView& view, DiscreteScratch& work);

}  // namespace vessa
