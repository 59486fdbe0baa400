// Python-facing access to the store behind a `ParameterLog` handle, and the
// conversions of one typed log value.
#pragma once

#include <memory>
#include <optional>

#include "model/custom_slots.h"
#include "output/parameter_log.h"
#include "binding/boundary_py.h"

namespace vessa::py {

// The shared store behind a Python `ParameterLog` instance (taken for shared
// use while the reference is copied). Any other object gives the conversion
// TypeError "'{}' object cannot be converted to 'ParameterLog'" as the pending
// Python error, so `arg()` prefixes it with the argument's name.
Result<std::shared_ptr<ParameterLogStore>> parameter_log_of(PyObject* obj);

// The ParameterLog class, created on first need.
Result<PyTypeObject*> parameter_log_type();

// One side of a typed log value: None -> absent; a float subclass through
// the float protocol; anything else as a custom-slot value (bool, int, float,
// float64 NumPy array of any shape and layout). A refusal is the pending
// Python error of that conversion.
Result<std::optional<TypedValue>> log_value_from_py(PyObject* obj);

// absent -> None; otherwise exactly as a custom slot holding the value.
PyResult log_value_to_py(const std::optional<TypedValue>& value);

}  // namespace vessa::py
