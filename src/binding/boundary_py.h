// The call boundary between CPython and the engine.
//
// Every way into the engine goes through `boundary()` (or one of its siblings
// for setters and length queries): it keeps the per-thread interpreter-lock
// nesting count, releases Python objects that were dropped on threads without
// the interpreter lock, runs the body, translates its `Error` into a Python
// exception, turns a broken internal invariant (a C++ exception) into the
// fatal BaseException subclass and, at its end, releases the objects the
// call dropped. Nothing unwinds into the interpreter but the interpreter's
// own ending of the thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "binding/drops_py.h"
#include "common/error.h"
#include "common/thread_end.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Owned references

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // See `drop_reference`: no Python code runs here, as a destructor is no
  // place for it.
  ~Ref() {
    if (p_) drop_reference(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

using PyResult = Result<Ref>;

// A new reference from a CPython call, or the pending Python error.
PyResult checked(PyObject* p);

// ---------------------------------------------------------------------------
// Boundary bookkeeping

// Raise `err` as the current Python exception (kind Python: already set).
void raise_error(const Error& err);
// The pending Python error as an `Error`; SystemError when none is set.
Error fetch_error();
// The fatal exception class (derived from BaseException, created once).
PyObject* fatal_exception_type();
void raise_fatal(const char* text);
// True when the pending Python exception is the fatal class.
bool fatal_exception_pending();

// Writes the failure report to the standard error stream: the thread, the
// source location (when the failure carries one) and the failure text.
void report_internal_failure(const std::exception* failure);
[[noreturn]] void abort_at_boundary();
// A C++ exception that left an entry's body (a broken internal invariant):
// reported, then raised as the fatal exception. Called after the handler
// that caught it has ended, so that the Python code this runs is not inside
// a `catch`, where the thread's end could not pass.
void raise_broken_invariant(const std::exception_ptr& broken);
// The same for a deallocation or clear, where nothing can be raised: only
// reported, with the Python error the body itself left behind, which goes to
// `sys.unraisablehook` (an exception already in flight when the deallocation
// began is not the body's, and stays where it was: see `boundary_void`).
void report_broken_invariant(const std::exception_ptr& broken);

// Boundary entries allowed to nest on one thread. Python code run by an
// entry (an attribute read, a callback) may enter the engine again; each
// level costs a few kilobytes of C stack, and CPython's own recursion guard
// counts against a budget far larger than such frames allow. 200 levels fit
// comfortably in a 2 MiB thread stack.
inline constexpr std::int64_t kMaxEntryNesting = 200;

// RecursionError for an entry that nests deeper than kMaxEntryNesting.
[[gnu::cold]] void raise_too_deep();

// One boundary entry on this thread: counts it in the nesting, releases the
// unlocked threads' list and opens the entry's scope of this thread's list.
class EntryScope {
 public:
  explicit EntryScope(bool inside_loop = false) : t_(this_thread_drops), drops_(t_, inside_loop) {
    ++t_.nesting;
    release_unlocked_drops();
  }
  ~EntryScope() { --t_.nesting; }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

  ThreadDrops& drops() const { return t_; }
  bool too_deep() const { return t_.nesting > kMaxEntryNesting; }

 private:
  ThreadDrops& t_;
  DropScope drops_;
};

// What an entry does with a broken invariant its body threw: a call raises
// it as the fatal exception; a deallocation or clear, where nothing can be
// raised, only reports it.
enum class OnBroken : bool { Raise, Report };

// The ending steps of every entry, written once in the one order that
// holds, after the handler that caught a broken invariant has ended:
// 1. the broken invariant raised or reported; a report gives
//    `sys.unraisablehook` the Python error the body left, so it comes before
// 2. the Python exception in flight when a deallocation began is put back
//    (`in_flight`, null for a call);
// 3. the outer call's pending exception put back (see `PendingAside::end`
//    for why it precedes the release point);
// 4. the entry's release point, last, so that it releases what every step
//    before it dropped.
struct EntryEnd {
  template <OnBroken on_broken>
  [[gnu::always_inline]] static void steps(const EntryScope& scope, PendingAside& pending,
                                           const std::exception_ptr& broken,
                                           PyObject* in_flight) {
    if (broken) [[unlikely]] {
      if constexpr (on_broken == OnBroken::Raise)
        raise_broken_invariant(broken);
      else
        report_broken_invariant(broken);
    }
    if (in_flight) PyErr_SetRaisedException(in_flight);
    pending.end(scope.drops());
    release_scope_drops(scope.drops());
  }
};

// Runs `body` (returning Result<T> or Status) inside one boundary entry:
// success goes through `on_ok`, an error value is raised as its Python
// exception and a C++ exception as the fatal one; both give `failed`.
//
// The entries are not noexcept: the interpreter's ending of a thread at exit
// (`pass_thread_end`) is the one exception that leaves them. No Python code
// runs inside a handler: the handler only keeps the exception (copying an
// exception_ptr cannot throw) or rethrows the thread's end. Everything the
// body dropped is released before the entry returns, also when it failed.
template <class R, class F, class Ok>
[[gnu::always_inline]] inline R guarded_entry(F&& body, Ok&& on_ok, R failed) {
  EntryScope scope;
  if (scope.too_deep()) [[unlikely]] {
    raise_too_deep();
    return failed;
  }
  PendingAside pending(scope.drops());
  R out = failed;
  std::exception_ptr broken;
  try {
    auto r = body();
    if (r.ok())
      out = on_ok(r);
    else
      raise_error(r.error());
  } catch (...) {
    pass_thread_end();
    broken = std::current_exception();
  }
  EntryEnd::steps<OnBroken::Raise>(scope, pending, broken, /*in_flight=*/nullptr);
  return out;
}

template <class F>
[[gnu::always_inline]] inline PyObject* boundary(F&& body) {
  return guarded_entry<PyObject*>(
      std::forward<F>(body), [](PyResult& r) { return std::move(r).value().release(); },
      nullptr);
}

// For setters and other int-status slots.
template <class F>
[[gnu::always_inline]] inline int boundary_status(F&& body) {
  return guarded_entry<int>(std::forward<F>(body), [](Status&) { return 0; }, -1);
}

template <class F>
[[gnu::always_inline]] inline Py_ssize_t boundary_len(F&& body) {
  return guarded_entry<Py_ssize_t>(
      std::forward<F>(body), [](Result<Py_ssize_t>& r) { return r.value(); }, -1);
}

// Deallocation and the collector's clear. What the body dropped is released
// at the end, unless this runs as one of the releases of a running loop of
// this thread: that loop releases it next (see "Dropping references",
// drops_py.h).
// A Python exception in flight when it began (a deallocation runs while the
// code that freed the object is raising) is not the body's: it is set aside
// for the body and put back at the end, so a broken invariant reports only
// what the body itself left.
template <class F>
void boundary_void(F&& body) {
  EntryScope scope(/*inside_loop=*/true);
  PendingAside pending(scope.drops());
  PyObject* in_flight = PyErr_GetRaisedException();
  std::exception_ptr broken;
  try {
    body();
  } catch (...) {
    pass_thread_end();
    broken = std::current_exception();
  }
  EntryEnd::steps<OnBroken::Report>(scope, pending, broken, in_flight);
}

}  // namespace vessa::py
