// Python side of the parameter model: imports from a Params object, the
// directed refresh, the tensor reads that return new NumPy arrays and the
// reading of a whole-tensor write's values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/ecology.h"
#include "binding/boundary_py.h"
#include "binding/buffer_reader_py.h"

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

// The values of a whole-tensor write of `name` that takes at most `limit` of
// them, as a converter for `arg()` (see `bounded_f64_values`). The write
// checks every value before the name and the length, so a native vector too
// long to be copied has its values checked where it is read: after `first`,
// the call's own test between converting the values and testing them.
template <class First>
auto tensor_write_values(std::string_view name, std::uint64_t limit, First first) {
  return bounded_f64_values(limit, [name, first](const NativeVector& unread) -> Status {
    VESSA_TRY(first());
    return unread.check_items(
        [name](std::span<const double> values) { return check_finite_nonnegative(name, values); });
  });
}
// The same for a call that tests nothing of its own there.
inline auto tensor_write_values(std::string_view name, std::uint64_t limit) {
  return tensor_write_values(name, limit, [] { return Status{}; });
}

}  // namespace vessa::py
