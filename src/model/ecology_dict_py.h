// The 15-key ecology dict of one deme's parameters, as the population
// sessions' snapshots and the hook transactions exchange it: deme 0's seven
// scalars as floats, the seven tensor columns as new 1-D float64 arrays, then
// `custom_slots` as a dict.
#pragma once

#include <cstdint>

#include "model/ecology.h"
#include "binding/boundary_py.h"

namespace vessa::py {

PyResult export_ecology_dict(const EcologyParams& params);
// Every key required (the mapping's own KeyError), extra keys ignored; works
// on a copy that replaces `params` only on success.
Status import_ecology_dict(EcologyParams& params, std::int64_t n_ages, PyObject* ecology);

}  // namespace vessa::py
