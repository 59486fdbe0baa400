// This thread's list of drops, the unlocked threads' list and the pending
// callback exception: how the engine gives up the Python references it holds
// without releasing a last one where the thread's end could not pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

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
// ended thread's own frames. `drop_reference`, the way every `Ref` drops,
// happens only with the interpreter lock held otherwise: the engine never
// lets the lock go while a `Ref` lives (debug and sanitized builds assert
// it). The one drop made on threads that never hold the lock (a worker's) is
// `drop_from_any_thread`, which there changes no reference count either: it
// only appends the object to the unlocked threads' list, under that list's
// mutex.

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

// The capacity the list keeps: a release that leaves the list holding at
// most half of it gives a larger buffer back down to this, so one call that
// kept millions of objects leaves no buffer of that size for the thread's
// life, and a loop that keeps fewer per unit of work allocates nothing.
inline constexpr std::size_t kKeptDropCapacity = 1024;

// Keeps a last reference (the lock held, inside a scope) for the scope's
// release point. Without the memory to keep it, it is released at once,
// here, in a noexcept frame: the one release that can run Python code where
// the thread's end cannot pass, and only when memory has run out, which
// beats never freeing it.
void keep_for_release(ThreadDrops& t, PyObject* obj) noexcept;

// The release loop: releases t.items[t.mark, t.size) in order and truncates
// the list to the mark (see kKeptDropCapacity for its buffer). Python code it
// runs may open scopes of their own (which release their own part and leave
// the list as they found it) or drop more objects into this part (released
// by this loop).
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

// The scope of a long native loop inside an entry (the ticks of a run): a
// part of the list of its own, released between the loop's units of work by
// its interrupt poll. The poll is had only from this scope, so no loop can
// poll without one: a poll in the entry's own part would release what the
// entry's argument conversions pulled from Python (an `__index__` result)
// while the call still holds its session, where those objects must wait for
// the entry's release point, after the session is given back.
class LoopScope {
 public:
  // The pending signals of the process handled now (Ctrl-C raises
  // KeyboardInterrupt there): the error when a handler raised. What the
  // loop's scope dropped so far is released first, so that a long loop keeps
  // no more of it than one unit of work drops. Ask it only while this scope
  // lives.
  using InterruptPoll = Status (*)();

  LoopScope() noexcept : drops_(this_thread_drops, /*inside_loop=*/false) {}
  InterruptPoll interrupt_poll() const { return &poll; }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  static Status poll();
  DropScope drops_;
};

// Types whose instances run no Python code when freed and release nothing
// that could: beside the few `is_plain_value` names itself, the exact types
// a binding file registers once (NumPy's numeric scalars, whose types are
// known only once NumPy's API is loaded), and None and bool (immortal: their
// last reference is never dropped). A small open-addressed table, so that
// finding a type, or finding that it is not there, takes a compare or two.
struct PlainTypes {
  static constexpr std::size_t kSlots = 64;
  PyTypeObject* slots[kSlots] = {};
  static std::size_t slot_of(const PyTypeObject* t) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(t) * 0x9E3779B97F4A7C15ull) >>
                                    58);
  }
};
inline constinit PlainTypes registered_plain_types{};
// At most this many: the table stays at most half full.
inline constexpr std::size_t kMaxPlainTypes = PlainTypes::kSlots / 2 - 2;
// Registers `types` (the lock held), replacing what was registered before;
// types past kMaxPlainTypes are left out (kept as any other object is).
void register_plain_types(std::span<PyTypeObject* const> types);

[[gnu::always_inline]] inline bool is_registered_plain_type(const PyTypeObject* t) {
  const PlainTypes& table = registered_plain_types;
  for (std::size_t i = PlainTypes::slot_of(t);; i = (i + 1) % PlainTypes::kSlots) {
    const PyTypeObject* in_slot = table.slots[i];
    if (in_slot == t) return true;
    if (!in_slot) return false;
  }
}

// Objects whose release runs no Python code and releases nothing else: a
// last reference to one is released at once. Plain floats and ints come
// first, so that the conversions' own results cost as little as before.
[[gnu::always_inline]] inline bool is_plain_value(PyObject* p) {
  PyTypeObject* t = Py_TYPE(p);
  if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBytes_Type)
    return true;
  return is_registered_plain_type(t);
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
// The pending callback exception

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
// interrupt, an exit, a MemoryError), and is dropped itself instead. One
// still in the slot when the thread ends is dropped then (`drop_from_any_thread`: into the
// unlocked threads' list when the thread does not hold the interpreter lock),
// and leaked after the interpreter is gone.
void store_pending_exception();
// The Python exception to raise for a failed kernel: the exception in this
// thread's slot (the slot is emptied and the exception set, kind Python), or
// else RuntimeError carrying the error's text. The boundary raises every
// kernel failure (ErrorKind::Kernel) through it, on the thread of the session
// call that saw the kernel fail.
Error take_pending_exception(Error error);

// An entry's own pending slot. What the slot held when the entry began (the
// exception of an outer call's failed callback, not yet raised) is set aside
// and put back by `end()`; an exception the entry left there unraised (a
// callback of this call failed, and the call ended another way) is this
// call's and is dropped, so that no later call raises it. When the
// interpreter ends the thread inside the entry, the outer call is ended too
// and will raise nothing: its exception is left with the objects of the
// thread's frames. (No destructor does it: the entries stay free of
// clean-ups that cost on every call.)
void settle_pending(ThreadDrops& t, PyObject* outer);
class PendingAside {
 public:
  explicit PendingAside(ThreadDrops& t) noexcept : outer_(t.pending) { t.pending = nullptr; }
  PendingAside(const PendingAside&) = delete;
  PendingAside& operator=(const PendingAside&) = delete;

 private:
  // Its place is after the entry's body and before the entry's release
  // point, and `EntryEnd` (boundary_py.h), its one caller, keeps it there:
  // the unraised exception it drops is then released by this entry's release
  // point, with the entry's other drops, instead of waiting in the list for
  // an outer scope's (or, after an outermost entry, for the thread's next
  // call).
  friend struct EntryEnd;
  // One test on the way out of every call: either word set.
  [[gnu::always_inline]] void end(ThreadDrops& t) {
    const auto either = reinterpret_cast<std::uintptr_t>(outer_) |
                        reinterpret_cast<std::uintptr_t>(t.pending);
    if (either != 0) [[unlikely]]
      settle_pending(t, outer_);
  }
  PyObject* outer_;
};

}  // namespace vessa::py
