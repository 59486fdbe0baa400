// The call boundary between CPython and the engine.
//
// Every way into the engine goes through `boundary()` (or one of its siblings
// for setters and length queries): it keeps the per-thread interpreter-lock
// nesting count, releases Python objects that were dropped on threads without
// the interpreter lock, runs the body, translates its `Error` into a Python
// exception and turns a broken internal invariant (a C++ exception) into the
// fatal BaseException subclass. Nothing unwinds into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "common/error.h"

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
  // Freeing an object needs the interpreter, which a thread without a thread
  // state does not hold. Ours get there only while the interpreter ends the
  // thread at exit and it unwinds through our frames (see `guarded_entry`):
  // an object whose last reference such a frame holds is left, as the
  // interpreter leaves the objects of that thread's own frames. Asked only
  // of a last reference, so other drops pay nothing for it.
  ~Ref() {
    if (!p_) return;
    if (Py_REFCNT(p_) == 1 && !PyThreadState_GetUnchecked()) return;
    Py_DECREF(p_);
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

// Number of boundary entries active on this thread (all hold the interpreter
// lock). Zero on threads that never entered the engine from Python.
std::int64_t& interpreter_nesting();
inline bool holds_interpreter_here() { return interpreter_nesting() > 0; }

// Drop a reference from any thread. Without the interpreter lock the object
// waits in a process-wide list until the next boundary entry releases it.
void release_object(PyObject* obj);
void release_deferred();

// Raise `err` as the current Python exception (kind Python: already set).
void raise_error(const Error& err);
// The pending Python error as an `Error`; SystemError when none is set.
Error fetch_error();
// The fatal exception class (derived from BaseException, created once).
PyObject* fatal_exception_type();
void raise_fatal(const char* text);
// True when the pending Python exception is the fatal class.
bool fatal_exception_pending();

// The exception of a Python callback that failed inside a kernel, kept on
// its thread until the session call that saw the kernel fail raises it. The
// callback fills the slot; `raise_error` empties it.
//
// Moves the raised Python exception into this thread's slot, dropping what
// was there (SystemError when none is set).
void store_pending_exception();
// The Python exception to raise for a failed kernel: the exception in this
// thread's slot (the slot is emptied and the exception set, kind Python), or
// else RuntimeError carrying the error's text. The boundary raises every
// kernel failure (ErrorKind::Kernel) through it, on the thread of the session
// call that saw the kernel fail.
Error take_pending_exception(Error error);

class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Writes the failure report to the standard error stream: the thread, the
// source location (when the failure carries one) and the failure text.
void report_internal_failure(const std::exception* failure);
[[noreturn]] void abort_at_boundary();

// Runs `body` (returning Result<T> or Status) inside one boundary entry:
// success goes through `on_ok`, an error value is raised as its Python
// exception and a C++ exception as the fatal one; both give `failed`.
// Boundary entries allowed to nest on one thread. Python code run by an
// entry (an attribute read, a callback) may enter the engine again; each
// level costs a few kilobytes of C stack, and CPython's own recursion guard
// counts against a budget far larger than such frames allow. 200 levels fit
// comfortably in a 2 MiB thread stack.
inline constexpr std::int64_t kMaxEntryNesting = 200;

// RecursionError when this entry nests deeper than kMaxEntryNesting.
bool entry_too_deep();

// At interpreter exit CPython ends a daemon thread that asks for the
// interpreter lock (after a callback or an attribute read let it go) with
// pthread_exit, whose forced unwinding crosses our frames as glibc's
// `abi::__forced_unwind`. It has to go on: swallowing it aborts the process,
// and taking it for a broken invariant would call the interpreter without
// holding it. So these entries are not noexcept, and that one exception is
// the one thing that leaves them.
template <class R, class F, class Ok>
[[gnu::always_inline]] inline R guarded_entry(F&& body, Ok&& on_ok, R failed) {
  EntryScope scope;
  if (entry_too_deep()) return failed;
  try {
    try {
      auto r = body();
      if (r.ok()) return on_ok(r);
      raise_error(r.error());
      return failed;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      report_internal_failure(&e);
      raise_fatal(e.what());
      return failed;
    } catch (...) {
      report_internal_failure(nullptr);
      raise_fatal(nullptr);
      return failed;
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abort_at_boundary();
  }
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

// Deallocation and other void slots.
template <class F>
void boundary_void(F&& body) {
  EntryScope scope;
  try {
    try {
      body();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      report_internal_failure(&e);
      PyErr_WriteUnraisable(nullptr);
    } catch (...) {
      report_internal_failure(nullptr);
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abort_at_boundary();
  }
}

// The pending signals of the process handled now (Ctrl-C raises
// KeyboardInterrupt here): the error when a handler raised. Long native
// loops ask this between units of work so that they can be interrupted.
Status pending_signals();

}  // namespace vessa::py
