// Which Python exceptions the engine may drop. Some contracts drop an
// ordinary exception and go on another way (a reader tries `.item()`, a
// callable without a readable flag is plain, a later failing deme's
// exception is raised); an interrupt (Ctrl-C), an exit, any other exception
// that is not an `Exception`, and a `MemoryError` are never dropped or
// replaced there: they end the call as they were raised.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vessa::py {

// True for an exception (an instance) that no contract may drop: not an
// instance of `Exception` (KeyboardInterrupt, SystemExit, GeneratorExit, the
// engine's fatal class), or an instance of `MemoryError`.
inline bool must_pass_on(PyObject* exc) {
  return !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
         PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError));
}

}  // namespace vessa::py
