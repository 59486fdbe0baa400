// Python callbacks in hook programs: the Python part of the callback step
// (the plain and the transactional conventions; a failed callback leaves its
// exception in the binding base's pending slot, `store_pending_exception`),
// and the conversion of the callable lists that `set_python_callbacks`
// receives.
#pragma once

#include <cstdint>
#include <vector>

#include "hooks/hook_program.h"
#include "binding/arguments_py.h"

namespace vessa::py {

// The error text of an event whose callback failed; the exception itself
// waits in the thread's pending slot.
inline constexpr const char* kCallbackFailedText = "python callback transaction failed";

// A callable's return value as the event's stop code: the interpreter's
// integer conversion (None or a float: TypeError) into the signed 32-bit
// range (outside it: OverflowError). True is 1.
Result<std::int32_t> stop_code_from(PyObject* result);

// The four callable lists of `set_python_callbacks(first, early, late,
// finish=None)`, converted in order from arguments 0 to 3 of `a` (a str or a
// non-sequence is refused under the argument's name; `finish` absent or None
// is an empty list). Installs the callback runner of the interpreter.
Result<std::vector<CallableList>> callable_lists_from_args(const Args& a);

// Makes the interpreter run callback hooks through this module (idempotent).
void install_callback_runner();

// The docstrings of the two session methods (the same in both population
// sessions).
inline constexpr const char* kSetPythonCallbacksDoc =
    "Register Python callbacks interleaved with the CSR hooks in the event's\n"
    "cross-type priority order.\n\n"
    "The program's python_callback_slots column marks the slots; callables beyond an\n"
    "event's slots get callback-only hooks at the end of the event. A callable whose\n"
    "__vessa_transaction__ is True receives (None, None, tick, deme_id, transaction);\n"
    "any other receives (counts, sperm, tick, deme_id) as fresh 1-D float64 copies,\n"
    "written back after the call. The return value is the stop code: 0 continues.";
inline constexpr const char* kClearPythonCallbacksDoc = "Clear all Python callbacks.";

}  // namespace vessa::py
