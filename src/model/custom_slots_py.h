// Conversion between Python dicts and CustomSlots, and of single values.
#pragma once

#include <optional>

#include "model/custom_slots.h"
#include "binding/boundary_py.h"

namespace vessa::py {

// A dict (or subclass) with str keys; values bool -> Bool, int -> Int,
// float (or subclass) -> Float, float64 ndarray of any layout -> Tensor.
Result<CustomSlots> custom_slots_from_dict(PyObject* value);
// A new dict of fresh objects (tensors as new C-ordered float64 arrays).
PyResult custom_slots_to_dict(const CustomSlots& slots);
// The `custom_slots` attribute of `source` through custom_slots_from_dict.
Result<CustomSlots> read_custom_slots_attr(PyObject* source);

// One value by the same rules as a dict value (no None handling).
Result<TypedValue> typed_value_from_py(PyObject* value);
// A fresh Python object for one value.
PyResult typed_value_to_py(const TypedValue& value);

}  // namespace vessa::py
