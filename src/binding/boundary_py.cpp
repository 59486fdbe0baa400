#include "binding/boundary_py.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vessa::py {

void raise_too_deep() {
  PyErr_SetString(PyExc_RecursionError, "maximum nesting depth of engine calls exceeded");
}

namespace {

// The C++ exception `broken` holds, when it is a std::exception. The object
// stays alive as long as `broken` does.
const std::exception* broken_failure(const std::exception_ptr& broken) {
  try {
    std::rethrow_exception(broken);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

// A failure while reporting one (the memory for its text) ends the process
// as a failure in the boundary's own handlers does; the thread's end passes.
void raise_broken_invariant(const std::exception_ptr& broken) {
  try {
    const std::exception* failure = broken_failure(broken);
    report_internal_failure(failure);
    raise_fatal(failure ? failure->what() : nullptr);
  } catch (...) {
    pass_thread_end();
    abort_at_boundary();
  }
}

void report_broken_invariant(const std::exception_ptr& broken) {
  try {
    const std::exception* failure = broken_failure(broken);
    report_internal_failure(failure);
    // A Python error the body left behind goes to sys.unraisablehook (one in
    // flight before the body began is set aside by `boundary_void`).
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    pass_thread_end();
    abort_at_boundary();
  }
}

void report_internal_failure(const std::exception* failure) {
  // The thread that failed: the one that threw, when the failure says so
  // (a worker's failure is carried to the calling thread before it is seen
  // here), else this one.
  std::thread::id thread = std::this_thread::get_id();
  std::string where = "an unknown location";
  const auto* broken = dynamic_cast<const InvariantFailure*>(failure);
  if (broken) {
    thread = broken->thread();
    std::string_view file = broken->where().file_name();
    // Relative to the source tree, as the code refers to its files.
    if (const std::size_t src = file.rfind("/src/"); src != std::string_view::npos)
      file.remove_prefix(src + 1);
    where = std::string(file) + ":" + std::to_string(broken->where().line());
  }
  std::ostringstream id;
  id << thread;
  const char* text = failure ? failure->what() : nullptr;
  std::fprintf(stderr, "vessa: thread %s failed at %s: internal failure in native code: %s\n",
               id.str().c_str(), where.c_str(), text && *text ? text : "native code failed");
}

void abort_at_boundary() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// Created on first use and kept for the process.
static PyObject* g_fatal_exception_type = nullptr;

PyObject* fatal_exception_type() {
  PyObject*& type = g_fatal_exception_type;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_vessa_core.PanicException",
        "A broken internal invariant of the native engine (not an ordinary error).",
        PyExc_BaseException, nullptr);
    if (!type) abort_at_boundary();
  }
  return type;
}

void raise_fatal(const char* text) {
  // A Python error may still be pending (a C-API call failed just before the
  // invariant broke). Creating the class while it is set fails, and that
  // would abort the process, so it is taken off first and kept as context.
  PyObject* pending = PyErr_GetRaisedException();
  PyErr_SetString(fatal_exception_type(), text ? text : "native code failed");
  if (pending) {
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetContext(exc, pending);  // steals `pending`
    PyErr_SetRaisedException(exc);
  }
}

bool fatal_exception_pending() {
  PyObject* t = PyErr_Occurred();
  // Before the class exists no instance of it can be pending; creating it
  // here would run with an exception set, which CPython does not allow.
  if (!t || !g_fatal_exception_type) return false;
  return PyErr_GivenExceptionMatches(t, g_fatal_exception_type);
}

PyResult checked(PyObject* p) {
  if (!p) return fetch_error();
  return Ref::steal(p);
}

Error fetch_error() {
  if (PyErr_Occurred()) return Error::python();
  return {ErrorKind::System, "attempted to fetch exception but none was set"};
}

void raise_error(const Error& err) {
  PyObject* type = nullptr;
  switch (err.kind) {
    case ErrorKind::Python:
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return;
    // The one place where a kernel failure becomes its exception: a Python
    // callback that failed inside the kernel leaves its own exception to be
    // raised instead of the text.
    case ErrorKind::Kernel:
      if (take_pending_exception(err).kind == ErrorKind::Python) return;
      type = PyExc_RuntimeError;
      break;
    case ErrorKind::Value: type = PyExc_ValueError; break;
    case ErrorKind::Key: type = PyExc_KeyError; break;
    case ErrorKind::Type: type = PyExc_TypeError; break;
    case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
    case ErrorKind::Overflow: type = PyExc_OverflowError; break;
    case ErrorKind::Attribute: type = PyExc_AttributeError; break;
    case ErrorKind::Import: type = PyExc_ImportError; break;
    case ErrorKind::System: type = PyExc_SystemError; break;
  }
  PyObject* msg = PyUnicode_DecodeUTF8(err.message.data(),
                                       static_cast<Py_ssize_t>(err.message.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

}  // namespace vessa::py
