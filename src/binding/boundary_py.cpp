#include "binding/boundary_py.h"
#include "binding/pass_on_py.h"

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
// Dropping references

namespace {

// Frees this thread's list buffer when the thread ends. Made the first time
// the buffer grows, so threads that never keep anything register nothing.
struct ThreadDropsBuffer {
  ~ThreadDropsBuffer() {
    std::free(this_thread_drops.items);
    this_thread_drops.items = nullptr;
    this_thread_drops.size = this_thread_drops.capacity = 0;
  }
};

bool grow(ThreadDrops& t) noexcept {
  thread_local ThreadDropsBuffer owner;
  (void)owner;
  const std::size_t capacity = t.capacity ? 2 * t.capacity : 64;
  void* items = std::realloc(t.items, capacity * sizeof(PyObject*));
  if (!items) return false;
  t.items = static_cast<PyObject**>(items);
  t.capacity = capacity;
  return true;
}

std::mutex g_unlocked_mutex;
std::vector<PyObject*>* g_unlocked = nullptr;  // the unlocked threads' list, made on first need

}  // namespace

void keep_for_release(ThreadDrops& t, PyObject* obj) noexcept {
  if (t.size == t.capacity && !grow(t)) {
    Py_DECREF(obj);  // see the declaration: out of memory only
    return;
  }
  t.items[t.size++] = obj;
}

void drop_reference_slowly(PyObject* p) {
  if (Py_IsFinalizing() && !PyThreadState_GetUnchecked()) return;  // the thread is being ended
  ThreadDrops& t = this_thread_drops;
  if (Py_REFCNT(p) > 1 || is_plain_value(p) || t.nesting <= 0) {
    Py_DECREF(p);
    return;
  }
  keep_for_release(t, p);
}

// The interpreter's ending of a thread in a finaliser run here unwinds past
// this frame without running its epilogue. Under AddressSanitizer a frame
// skipped that way keeps its redzones poisoned, and the next landing pad's
// unpoisoning (in GCC 12's runtime) trips over them; so this frame keeps no
// addressable local and is not instrumented.
[[gnu::no_sanitize_address]] void release_after_mark(ThreadDrops& t) {
  t.releasing = true;
  // Read anew each time: the Python code a release runs may grow the list
  // (moving its buffer) and open scopes that use and truncate the part after
  // this one's end, never this part.
  for (std::size_t i = t.mark; i < t.size;) Py_DECREF(t.items[i++]);
  t.size = t.mark;
  t.releasing = false;
}

void drop_from_any_thread(PyObject* obj) {
  if (!obj) return;
  if (PyThreadState_GetUnchecked()) {
    drop_reference(obj);
    return;
  }
  std::lock_guard<std::mutex> lock(g_unlocked_mutex);
  if (!g_unlocked) g_unlocked = new std::vector<PyObject*>();
  g_unlocked->push_back(obj);
  unlocked_drops_waiting.store(true, std::memory_order_release);
}

void release_unlocked_drops_now() {
  std::vector<PyObject*> pending;
  {
    std::lock_guard<std::mutex> lock(g_unlocked_mutex);
    if (g_unlocked) pending.swap(*g_unlocked);
    unlocked_drops_waiting.store(false, std::memory_order_release);
  }
  for (PyObject* o : pending) Py_DECREF(o);
}

// ---------------------------------------------------------------------------
// The pending callback exception

namespace {

// Drops what this thread's pending slot still holds when the thread ends.
// Made the first time the slot is filled, so threads that never keep an
// exception register nothing.
struct PendingSlotOwner {
  ~PendingSlotOwner() {
    PyObject* exception = std::exchange(this_thread_drops.pending, nullptr);
    if (exception && Py_IsInitialized()) drop_from_any_thread(exception);
  }
};

}  // namespace

void store_pending_exception() {
  PyObject* raised = PyErr_GetRaisedException();
  if (!raised) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    raised = PyErr_GetRaisedException();
  }
  thread_local PendingSlotOwner owner;
  (void)owner;
  PyObject*& slot = this_thread_drops.pending;
  // An interrupt, an exit or a MemoryError in the slot outranks an ordinary
  // exception that comes later: the later one is the one dropped.
  if (slot && must_pass_on(slot) && !must_pass_on(raised)) {
    drop_reference(raised);
    return;
  }
  if (PyObject* replaced = std::exchange(slot, raised)) drop_reference(replaced);
}

Error take_pending_exception(Error error) {
  if (PyObject* exception = std::exchange(this_thread_drops.pending, nullptr)) {
    PyErr_SetRaisedException(exception);
    return Error::python();
  }
  return Error::runtime(std::move(error.message));
}

void settle_pending(ThreadDrops& t, PyObject* outer) {
  if (PyObject* unraised = std::exchange(t.pending, outer)) drop_reference(unraised);
}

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
Status pending_signals() {
  release_scope_drops(this_thread_drops);
  if (PyErr_CheckSignals() < 0) return Error::python();
  return {};
}

}  // namespace vessa::py
