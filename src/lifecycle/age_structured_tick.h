// One complete tick of the age-structured lifecycle for one deme: the phases
// of lifecycle/lifecycle.h (the hook event `first`, reproduction, `early`,
// survival, `late`, aging) over the age-structured stages, with stored sperm.
// `finish` is never run by a tick.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"

namespace vessa {

// Runs one tick on the call's deme in place: `run_lifecycle` over the
// age-structured stages, so the phase cursor, the commits, the stops and the
// rules with and without a context are those of lifecycle/lifecycle.h.
//
// `call` carries the program, the stream, the deme's counts and stored sperm
// (2 x A x Z and A x Z x Z values), the sampling mode, the tick the hook
// conditions see, the deme the hook interpreter sees (deme selectors,
// callback deme ids, queued candidates), the settable scalars and the
// context. The stages take their dimensions and switches from `blueprint`,
// and read the context's parameters (without a context: `view`, which must
// carry its ecology).
//
// Returns 0 for a completed tick, the nonzero stop code of the boundary that
// stopped it, or the first error of an event, a commit or a stage, marked as
// a kernel failure (see `kernel_failure`). Whatever ran before a stop or an
// error stays in the state, the stream and the context's journal.
Result<std::int32_t> age_structured_tick(const DemeCall& call, const Blueprint& blueprint,
                                         const DemeParamsView& view, AgeStructuredScratch& work);

}  // namespace vessa
