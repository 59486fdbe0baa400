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

#include "common/error.h"
#include "common/thread_end.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Dropping references
//
// Releasing an object's last reference can run Python code (a finaliser, a
// weakref callback), and that code may let the interpreter lock go. At exit
// CPython ends a daemon thread that asks for the lock again by unwinding its
// stack (see `pass_thread_end`), and an unwind that reaches a destructor or
// any other noexcept frame terminates the process. So the engine never
// releases a last reference in such a frame: inside an entry it keeps the
// object in this thread's list of dropped objects, which `release_dropped`
// empties in a frame the unwind passes (the end of every entry, after each
// callback, between the units of work of a long loop). Finalisers still run
// before the call returns.
//
// On a thread without a thread state no reference count is touched at all:
// there the thread is being ended by the interpreter (or never held the
// lock), and the objects of its frames are left, as CPython leaves those of
// an ended thread's own frames.

// Keeps `obj` (a last reference, the lock held) for `release_dropped`.
// Without the memory to keep it, it is released at once.
void keep_dropped(PyObject* obj) noexcept;
// Releases every object this thread dropped, in the order they were dropped.
// Python code it runs may drop more, or drain the list itself (a finaliser
// that calls the engine); both are handled.
void release_dropped();
bool has_dropped() noexcept;
// True while a `release_dropped` loop runs on this thread.
bool releasing_dropped() noexcept;

// Number of boundary entries active on this thread (all hold the interpreter
// lock). Zero on threads that never entered the engine from Python.
std::int64_t& interpreter_nesting();

// Objects whose release runs no Python code and releases nothing else: a
// last reference to one is released at once.
inline bool is_plain_value(PyObject* p) {
  PyTypeObject* t = Py_TYPE(p);
  return t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBytes_Type;
}

// A reference given up on a thread that holds the lock. One that is not the
// last, or one to a plain value, runs no Python code and is released at
// once; so is any outside every entry, where nothing would empty the list
// (no such release runs where the interpreter can end the thread).
inline void drop_held_reference(PyObject* p) {
  if (Py_REFCNT(p) > 1 || is_plain_value(p) || interpreter_nesting() <= 0) {
    Py_DECREF(p);
    return;
  }
  keep_dropped(p);
}

// The one way a reference held by the engine is given up. In the default
// build a thread has a thread state exactly while it holds the lock.
inline void drop_reference(PyObject* p) {
  if (PyThreadState_GetUnchecked()) drop_held_reference(p);
}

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

// Drop a reference from any thread. With the interpreter lock it is
// `drop_reference`; without it the object waits in a process-wide list until
// the next boundary entry releases it.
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

// The entries are not noexcept: the interpreter's ending of a thread at exit
// (`pass_thread_end`) is the one exception that leaves them. Everything the
// body dropped is released before the entry returns, also when it failed.
template <class R, class F, class Ok>
[[gnu::always_inline]] inline R guarded_entry(F&& body, Ok&& on_ok, R failed) {
  EntryScope scope;
  if (entry_too_deep()) return failed;
  R out = failed;
  try {
    try {
      auto r = body();
      if (r.ok())
        out = on_ok(r);
      else
        raise_error(r.error());
    } catch (const std::exception& e) {
      report_internal_failure(&e);
      raise_fatal(e.what());
    } catch (...) {
      pass_thread_end();
      report_internal_failure(nullptr);
      raise_fatal(nullptr);
    }
  } catch (...) {
    pass_thread_end();
    abort_at_boundary();
  }
  if (has_dropped()) release_dropped();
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
// at the end, unless a release loop already runs on this thread (the
// deallocation is one of its releases): that loop releases it next. A chain
// of sessions each holding the next one through a callback is then freed
// one after the other, on a stack of constant depth.
template <class F>
void boundary_void(F&& body) {
  EntryScope scope;
  try {
    try {
      body();
    } catch (const std::exception& e) {
      report_internal_failure(&e);
      PyErr_WriteUnraisable(nullptr);
    } catch (...) {
      pass_thread_end();
      report_internal_failure(nullptr);
    }
  } catch (...) {
    pass_thread_end();
    abort_at_boundary();
  }
  if (has_dropped() && !releasing_dropped()) release_dropped();
}

// The pending signals of the process handled now (Ctrl-C raises
// KeyboardInterrupt here): the error when a handler raised. Long native
// loops ask this between units of work so that they can be interrupted; the
// objects dropped so far are released here too, so that a long loop keeps
// no more of them than one unit of work drops.
Status pending_signals();

}  // namespace vessa::py
