#include "binding/drops_py.h"
#include "binding/pass_on_py.h"

#include <cstdlib>
#include <mutex>
#include <utility>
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

// Gives a large buffer back down to the capacity the list keeps (see
// kKeptDropCapacity). The list holds at most half of that, so it fits; a
// failed realloc leaves the buffer as it was.
[[gnu::noinline]] void shrink(ThreadDrops& t) noexcept {
  void* items = std::realloc(t.items, kKeptDropCapacity * sizeof(PyObject*));
  if (!items) return;
  t.items = static_cast<PyObject**>(items);
  t.capacity = kKeptDropCapacity;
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
  // An outer release loop that this one ran inside reads its items anew, and
  // they all lie below the mark, which the smaller buffer keeps.
  if (t.capacity > kKeptDropCapacity && t.size <= kKeptDropCapacity / 2) [[unlikely]]
    shrink(t);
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

// ---------------------------------------------------------------------------
// Plain values and long loops

void register_plain_types(std::span<PyTypeObject* const> types) {
  PlainTypes& table = registered_plain_types;
  table = PlainTypes{};
  auto add = [&table](PyTypeObject* t) {
    std::size_t i = PlainTypes::slot_of(t);
    while (table.slots[i] && table.slots[i] != t) i = (i + 1) % PlainTypes::kSlots;
    table.slots[i] = t;
  };
  add(&PyBool_Type);
  add(Py_TYPE(Py_None));
  std::size_t added = 0;
  for (PyTypeObject* t : types)
    if (t && added++ < kMaxPlainTypes) add(t);
}

Status LoopScope::poll() {
  release_scope_drops(this_thread_drops);
  if (PyErr_CheckSignals() < 0) return Error::python();
  return {};
}

}  // namespace vessa::py
