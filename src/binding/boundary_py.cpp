#include "binding/boundary_py.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <atomic>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vessa::py {

// ---------------------------------------------------------------------------
// Boundary bookkeeping

std::int64_t& interpreter_nesting() {
  thread_local std::int64_t count = 0;
  return count;
}

namespace {
std::mutex g_deferred_mutex;
std::vector<PyObject*>* g_deferred = nullptr;  // created on first need
std::atomic<bool> g_has_deferred{false};
}  // namespace

namespace {

// Objects a thread dropped inside an entry, released in order from `next`.
// Plain pointers: the list's own destruction at the thread's end releases
// nothing (what is left there belongs to a thread the interpreter ended).
struct DroppedList {
  std::vector<PyObject*> objects;
  std::size_t next = 0;
  bool releasing = false;  // a `release_dropped` loop runs on this thread
};

DroppedList& dropped_list() {
  thread_local DroppedList list;
  return list;
}

}  // namespace

void keep_dropped(PyObject* obj) noexcept {
  try {
    dropped_list().objects.push_back(obj);
    return;
  } catch (const std::bad_alloc&) {
  }
  // No memory to remember it: released here rather than never.
  Py_DECREF(obj);
}

bool has_dropped() noexcept { return !dropped_list().objects.empty(); }

bool releasing_dropped() noexcept { return dropped_list().releasing; }

// The interpreter's ending of a thread in a finaliser run here unwinds past
// this frame without running its epilogue. Under AddressSanitizer a frame
// skipped that way keeps its redzones poisoned, and the next landing pad's
// unpoisoning (in GCC 12's runtime) trips over them; so this frame keeps no
// addressable local and is not instrumented.
[[gnu::no_sanitize_address]] void release_dropped() {
  DroppedList& list = dropped_list();
  const bool outer = list.releasing;
  list.releasing = true;
  // A finaliser run here may drop more objects (appended, released by this
  // loop) or empty the list itself through a nested entry (then `next` is 0
  // and the loop ends).
  while (list.next < list.objects.size()) {
    PyObject* obj = list.objects[list.next++];
    Py_DECREF(obj);
  }
  list.objects.clear();
  list.next = 0;
  list.releasing = outer;
}

void release_object(PyObject* obj) {
  if (!obj) return;
  if (PyThreadState_GetUnchecked()) {
    drop_held_reference(obj);
    return;
  }
  std::lock_guard<std::mutex> lock(g_deferred_mutex);
  if (!g_deferred) g_deferred = new std::vector<PyObject*>();
  g_deferred->push_back(obj);
  g_has_deferred.store(true, std::memory_order_release);
}

void release_deferred() {
  if (!g_has_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    if (g_deferred) pending.swap(*g_deferred);
    g_has_deferred.store(false, std::memory_order_release);
  }
  for (PyObject* o : pending) Py_DECREF(o);
}

// ---------------------------------------------------------------------------
// The pending callback exception

namespace {

// At most one exception per thread. Normally emptied at once by the session
// call that saw its event fail; one left behind when the thread ends is
// released then (deferred when the thread does not hold the interpreter lock,
// and leaked after the interpreter is gone).
struct PendingSlot {
  PyObject* exception = nullptr;
  ~PendingSlot() {
    if (exception && Py_IsInitialized()) release_object(exception);
  }
};

PendingSlot& pending_slot() {
  thread_local PendingSlot slot;
  return slot;
}

}  // namespace

void store_pending_exception() {
  PyObject* raised = PyErr_GetRaisedException();
  if (!raised) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    raised = PyErr_GetRaisedException();
  }
  PyObject* old = std::exchange(pending_slot().exception, raised);
  Py_XDECREF(old);
}

Error take_pending_exception(Error error) {
  if (PyObject* exception = std::exchange(pending_slot().exception, nullptr)) {
    PyErr_SetRaisedException(exception);
    return Error::python();
  }
  return Error::runtime(std::move(error.message));
}

EntryScope::EntryScope() {
  std::int64_t& n = interpreter_nesting();
  if (n < 0) {
    std::fputs("vessa: the interpreter may not be used on this thread\n", stderr);
    abort_at_boundary();
  }
  ++n;
  release_deferred();
}

EntryScope::~EntryScope() { --interpreter_nesting(); }

bool entry_too_deep() {
  if (interpreter_nesting() <= kMaxEntryNesting) return false;
  PyErr_SetString(PyExc_RecursionError,
                  "maximum nesting depth of engine calls exceeded");
  return true;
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
Status pending_signals() {
  if (has_dropped()) release_dropped();
  if (PyErr_CheckSignals() < 0) return Error::python();
  return {};
}

}  // namespace vessa::py
