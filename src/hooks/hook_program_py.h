// Python side of the hook program: its import from a Python `HookProgram`
// contract object, and the owned handles through which the record keeps
// Python callables.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/boundary_py.h"
#include "binding/classes_py.h"
#include "hooks/hook_program.h"

namespace vessa::py {

// A new record from the object's 33 attributes in their fixed order (no
// callables), or the exception of the first failing step. The object is only
// read; nothing of it lives on in the record.
Result<HookProgram> import_hook_program(PyObject* program);

// One integer column: a 1-D int64 array copied, or a 1-D int32 array widened;
// anything else is ValueError "{name} must be an int32 or int64 array"; an
// accepted array that is not contiguous is TypeError "The given array is not
// contiguous".
Result<std::vector<std::int64_t>> read_int_column(PyObject* program, const char* name);
// A 1-D float64 array; anything else is the conversion TypeError.
Result<std::vector<double>> read_f64_column(PyObject* program, const char* name);
// `sex_masks_data`: a 1-D bool array, or a 1-D float64 array read as x != 0.
Result<std::vector<std::uint8_t>> read_sex_masks(PyObject* program);

// Each callable the program keeps handed to the cycle collector's `visit`
// (its first nonzero answer returned, as Py_VISIT does).
int visit_callables(const HookProgram& program, visitproc visit, void* arg);

// What the cycle collector sees of a session (a record with a
// `hook_program`): its program's callables. `Clear` takes them out and
// leaves the session as its `clear_python_callbacks` does; the clear slot
// releases them after that (see `collected`).
template <class S>
int visit_session_callables(const S& s, visitproc visit, void* arg) {
  return visit_callables(s.hook_program, visit, arg);
}

template <class S, void (*Clear)(S&)>
inline constexpr Collector session_collector = collected<S, visit_session_callables<S>, Clear>;

// Takes over `object` as an owned handle of the record; the handle drops it
// with `drop_from_any_thread` (into the unlocked threads' list on a thread
// without the interpreter lock).
ObjectHandle object_handle(Ref object);

}  // namespace vessa::py
