// Direct reads of float64 NumPy buffers for the state-exchange methods.
//
// Reading an array item by item through the sequence protocol makes a
// Python float per value (tens of nanoseconds each); for an array whose
// elements are plain native doubles the same values can be copied straight
// out of its buffer. Only inputs whose item-by-item reading is known to give
// exactly these values, without running any Python code or raising, take the
// direct path; every other object keeps the general reader.
#pragma once

#include <optional>
#include <vector>

#include "binding/arrays_py.h"

namespace vessa::py {

// The values of `obj` when it is an exact `numpy.ndarray` (no subclass) of
// one dimension with native-order float64 elements, copied in index order
// whatever its strides (negative, zero, any step) or alignment: the values
// its iteration would yield, bit for bit. Nothing for any other object; no
// Python error is ever left set.
std::optional<std::vector<double>> read_native_f64_vector(PyObject* obj);

// Row-major copy of a float64 `Array` of any number of dimensions, strides
// and alignment (the values `Array::gather<double>()` gives), walking the
// last dimension as a strided row instead of recomputing every offset.
std::vector<double> gather_f64_rows(const Array& a);

}  // namespace vessa::py
