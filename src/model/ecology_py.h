// Python side of the parameter model: imports from a Params object, the
// directed refresh, and the tensor reads that return new NumPy arrays.
#pragma once

#include <span>
#include <string>

#include "model/ecology.h"
#include "binding/boundary_py.h"

namespace vessa::py {

// A one-deme EcologyParams; attributes in their fixed order, nothing validated.
Result<EcologyParams> import_ecology_params(PyObject* source);
// The eight members in member order as float64 arrays; no length checks.
Result<GeneticsTensors> import_genetics_tensors(PyObject* source);

// Pulls exactly the named fields of `source` into deme `deme` of `params`
// (and into `genetics` when given). All-or-nothing.
Status refresh_named_fields(EcologyParams& params, const Blueprint& bp, std::uint64_t deme,
                            std::span<const std::string> names, PyObject* source,
                            GeneticsTensors* genetics);

// New 1-D float64 arrays copying the named tensor.
PyResult ecology_tensor_array(const EcologyParams& params, std::string_view name);
PyResult tensor_to_array(const EcologyParams& params, const GeneticsTensors& genetics,
                         std::string_view name);

}  // namespace vessa::py
