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

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "common/error.h"
#include "common/thread_end.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Dropping references
//
// Three words, one act each: the engine *drops* a reference it holds; a last
// reference dropped inside a scope (an entry, a callback step) is *kept* in
// this thread's list of drops; a release point *releases* what its own scope
// kept, in the order it was dropped.
//
// Releasing an object's last reference can run Python code (a finaliser, a
// weakref callback), and that code may let the interpreter lock go. At exit
// CPython ends a daemon thread that asks for the lock again by unwinding its
// stack (see `pass_thread_end`), and an unwind that reaches a destructor or
// any other noexcept frame terminates the process. So the engine never
// releases a last reference in such a frame: it keeps the object, and the
// scope's release point, a frame the unwind passes, releases it.
//
// Each scope releases only what was appended to the list after its mark (the
// list's length when it began), so a finaliser that calls the engine runs one
// level deep however many objects the outer call dropped, and a call it makes
// never releases the outer call's objects. (CPython's trashcan, by contrast,
// empties its list once the stack has unwound to a level shallower than the
// one that filled it, whichever call that level belongs to.) A deallocation
// or the collector's clear that runs as one of the releases of a running
// loop leaves its drops to that loop, so a chain of sessions is freed one
// after another on a stack of constant depth.
//
// A drop on a thread that the interpreter is ending at exit (it is finalizing
// and the thread has no thread state) changes no reference count: the
// objects of the thread's frames are left, as CPython leaves those of an
// ended thread's own frames. Every other drop happens with the interpreter
// lock held: the engine never lets the lock go while a `Ref` lives (debug
// and sanitized builds assert it).

// This thread's part: its scopes, its list of drops and its pending callback
// exception. Trivially built and destroyed, so reading it costs one
// thread-local access; the list's buffer is freed at the thread's end (what
// is still in it belongs to a thread the interpreter ended, and is left), and
// the pending exception dropped then (see `store_pending_exception`).
struct ThreadDrops {
  // Entries and callback steps active on this thread (each holds the
  // interpreter lock).
  std::int64_t nesting = 0;
  PyObject** items = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  // Where the innermost scope's part of the list begins.
  std::size_t mark = 0;
  // The innermost scope is a running release loop's (a deallocation inside
  // it leaves its drops to the loop).
  bool releasing = false;
  // The exception of a Python callback that failed inside a kernel, waiting
  // for the call that ran the kernel to raise it (the pending slot).
  PyObject* pending = nullptr;
};

inline thread_local constinit ThreadDrops this_thread_drops{};

// Keeps a last reference (the lock held, inside a scope) for the scope's
// release point. Without the memory to keep it, it is released at once,
// here, in a noexcept frame: the one release that can run Python code where
// the thread's end cannot pass, and only when memory has run out, which
// beats never freeing it.
void keep_for_release(ThreadDrops& t, PyObject* obj) noexcept;

// The release loop: releases t.items[t.mark, t.size) in order and truncates
// the list to the mark. Python code it runs may open scopes of their own
// (which release their own part and leave the list as they found it) or drop
// more objects into this part (released by this loop).
void release_after_mark(ThreadDrops& t);

// The one release point rule, used at the end of every entry and callback
// step, and between a long loop's units of work: what this scope kept is
// released now, unless the scope runs directly inside a release loop that
// will release it next.
[[gnu::always_inline]] inline void release_scope_drops(ThreadDrops& t) {
  if (t.size > t.mark && !t.releasing) release_after_mark(t);
}

// A scope of the list: opens a part at the list's end and gives the outer
// scope its part back when it ends. `inside_loop` keeps the outer scope's
// `releasing` (a deallocation or clear); an entry or a callback step starts
// a scope of its own that always releases its part.
class DropScope {
 public:
  DropScope(ThreadDrops& t, bool inside_loop) noexcept
      : t_(t), mark_(t.mark), releasing_(t.releasing) {
    t.mark = t.size;
    if (!inside_loop) t.releasing = false;
  }
  ~DropScope() {
    t_.mark = mark_;
    t_.releasing = releasing_;
  }
  DropScope(const DropScope&) = delete;
  DropScope& operator=(const DropScope&) = delete;

 private:
  ThreadDrops& t_;
  std::size_t mark_;
  bool releasing_;
};

// Objects whose release runs no Python code and releases nothing else: a
// last reference to one is released at once.
inline bool is_plain_value(PyObject* p) {
  PyTypeObject* t = Py_TYPE(p);
  return t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBytes_Type;
}

// The way a `Ref` (and everything else that lives only on threads holding
// the interpreter lock) gives up its reference. Such a thread can be without
// its thread state only while the interpreter ends it at exit, which it does
// only once it is finalizing: that cheap question comes first, and only then
// is the thread state asked for. A reference that is not the last, or one to
// a plain value, runs no Python code and is released at once; so is one
// dropped outside every scope, where no release point would come.
void drop_reference_slowly(PyObject* p);
[[gnu::always_inline]] inline void drop_reference(PyObject* p) {
  // Only with the lock held, or on a thread being ended at exit.
  assert(Py_IsFinalizing() || PyGILState_Check());
  if (Py_REFCNT(p) > 1 && !Py_IsFinalizing()) [[likely]] {
    Py_DECREF(p);
    return;
  }
  drop_reference_slowly(p);
}

// Drops a reference from any thread, also one that never holds the lock (a
// worker). With a thread state it is `drop_reference`; without one the object
// goes to the unlocked threads' list, a process-wide list that the next entry
// or callback step of any thread releases.
void drop_from_any_thread(PyObject* obj);

// Set while the unlocked threads' list holds objects.
inline std::atomic<bool> unlocked_drops_waiting{false};
void release_unlocked_drops_now();
// Releases the unlocked threads' list (the lock held).
inline void release_unlocked_drops() {
  if (unlocked_drops_waiting.load(std::memory_order_acquire)) [[unlikely]]
    release_unlocked_drops_now();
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
// its thread (`ThreadDrops::pending`) until the session call that saw the
// kernel fail raises it. The callback fills the slot; `raise_error` empties
// it. The slot belongs to the innermost entry: an entry that begins while it
// holds an exception sets that aside and puts it back when it ends
// (`PendingAside`), so a nested call raises only its own.
//
// Moves the raised Python exception into this thread's slot (SystemError
// when none is set). The exception it replaces (an earlier failing deme's) is
// dropped, to be released at the step's release point; but an ordinary
// exception never replaces one that must pass on (`must_pass_on`: an
// interrupt, an exit, a MemoryError), and is dropped itself instead. One still in the slot
// when the thread ends is dropped then (`drop_from_any_thread`: into the
// unlocked threads' list when the thread does not hold the interpreter lock),
// and leaked after the interpreter is gone.
void store_pending_exception();
// The Python exception to raise for a failed kernel: the exception in this
// thread's slot (the slot is emptied and the exception set, kind Python), or
// else RuntimeError carrying the error's text. The boundary raises every
// kernel failure (ErrorKind::Kernel) through it, on the thread of the session
// call that saw the kernel fail.
Error take_pending_exception(Error error);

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

// An entry's own pending slot. What the slot held when the entry began (the
// exception of an outer call's failed callback, not yet raised) is set aside
// and put back by `end()`, before the entry's release point; an exception
// the entry left there unraised (a callback of this call failed, and the
// call ended another way) is this call's and is dropped, so that no later
// call raises it. When the interpreter ends the thread inside the entry, the
// outer call is ended too and will raise nothing: its exception is left with
// the objects of the thread's frames. (No destructor does it: the entries
// stay free of clean-ups that cost on every call.)
void settle_pending(ThreadDrops& t, PyObject* outer);
class PendingAside {
 public:
  explicit PendingAside(ThreadDrops& t) noexcept : outer_(t.pending) { t.pending = nullptr; }
  // One test on the way out of every call: either word set.
  [[gnu::always_inline]] void end(ThreadDrops& t) {
    const auto either = reinterpret_cast<std::uintptr_t>(outer_) |
                        reinterpret_cast<std::uintptr_t>(t.pending);
    if (either != 0) [[unlikely]]
      settle_pending(t, outer_);
  }
  PendingAside(const PendingAside&) = delete;
  PendingAside& operator=(const PendingAside&) = delete;

 private:
  PyObject* outer_;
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
  if (broken) [[unlikely]]
    raise_broken_invariant(broken);
  pending.end(scope.drops());
  release_scope_drops(scope.drops());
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
// this thread: that loop releases it next (see "Dropping references").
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
  if (broken) report_broken_invariant(broken);
  if (in_flight) PyErr_SetRaisedException(in_flight);
  pending.end(scope.drops());
  release_scope_drops(scope.drops());
}

// The pending signals of the process handled now (Ctrl-C raises
// KeyboardInterrupt here): the error when a handler raised. Long native
// loops ask this between units of work so that they can be interrupted; what
// the loop's scope dropped so far is released here too, so that a long loop
// keeps no more of it than one unit of work drops.
Status pending_signals();

}  // namespace vessa::py
