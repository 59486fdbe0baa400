// Python-facing access to the history store behind a `HistoryStore` handle.
#pragma once

#include <memory>

#include "output/history.h"
#include "binding/boundary_py.h"

namespace vessa::py {

// The shared store behind a Python `HistoryStore` instance, for a session's
// `bind_history` (the session keeps the store alive, not the Python object).
// The instance is taken for shared use while the reference is copied. Any
// other object gives the conversion TypeError "'{}' object cannot be converted
// to 'HistoryStore'" as the pending Python error (`Error::python()`), so
// `arg(a, i, history_store_of)` reports it under the argument's name.
Result<std::shared_ptr<HistoryStore>> history_store_of(PyObject* obj);

// The HistoryStore class, created on first need.
Result<PyTypeObject*> history_store_type();

}  // namespace vessa::py
