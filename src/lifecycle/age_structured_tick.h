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

// Runs one tick on the call's deme in place.
//
// `call` carries the program, the stream, the deme's counts and stored sperm
// (2 x A x Z and A x Z x Z values), the sampling mode, the tick the hook
// conditions see, the deme the hook interpreter sees (deme selectors,
// callback deme ids, queued candidates), the settable scalars and the
// context. The stages take their dimensions and switches from `blueprint`.
//
// With a context: its tick is set to call.tick and its phase cursor follows
// the tick (0 `first`, 1 reproduction, 2 `early`, 3 survival, 4 `late`, 5
// aging), so afterwards it names the phase the tick ended in: 5 after a
// completed tick, the boundary (0, 2, 4) after a stop, the failing step after
// an error. The stages read the context's parameters; `view` is not used.
//
// Without a context: no phase or tick is written, nothing is committed, and
// the stages read `view`, which must carry its ecology.
//
// Returns 0 for a completed tick, the nonzero stop code of the boundary that
// stopped it, or the first error of an event, a commit or a stage, marked as
// a kernel failure (see `kernel_failure`). Whatever ran before a stop or an
// error stays in the state, the stream and the context's journal.
Result<std::int32_t> age_structured_tick(const DemeCall& call, const Blueprint& blueprint,
                                         const DemeParamsView& view, AgeStructuredScratch& work);

}  // namespace vessa
