#include "hooks/callbacks_py.h"

#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "binding/arrays_py.h"
#include "binding/classes_py.h"
#include "hooks/hook_program_py.h"
#include "hooks/interpreter.h"
#include "hooks/transaction.h"
#include "hooks/transaction_py.h"

namespace vessa::py {
namespace {

// ---------------------------------------------------------------------------
// The interpreter lock around a callback

// The step is an entry into Python code on this thread, as a boundary entry
// is (`EntryScope`: the nesting, the unlocked threads' list, the step's scope
// of this thread's list of drops), taking the interpreter lock first when the
// thread does not hold it already. Everything that refers to a Python object
// must be released before this scope ends.
class CallbackLockScope {
 public:
  // A step that takes the lock is this thread's outermost scope, and its
  // part is then the whole list: what an earlier outermost step left there
  // when it ended by a throw (a broken invariant) before its release point is
  // released by this one rather than never. Inside an entry, what a throwing
  // step leaves is in the entry's part, released at its end.
  CallbackLockScope() : lock_(this_thread_drops.nesting < 1) {
    if (lock_.taken) this_thread_drops.mark = 0;
  }

  ThreadDrops& drops() const { return entry_.drops(); }

 private:
  struct InterpreterLock {
    explicit InterpreterLock(bool take) : taken(take) {
      if (taken) state = PyGILState_Ensure();
    }
    ~InterpreterLock() {
      if (taken) PyGILState_Release(state);
    }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;
    bool taken;
    PyGILState_STATE state{};
  };
  // Taken before the entry begins and given back after it ends.
  InterpreterLock lock_;
  EntryScope entry_;
};

// The engine's internal-failure exception raised inside Python code that a
// callback ran is not an ordinary callback error: it is reported with its
// traceback and continued as the internal failure it is, to be raised again
// at the boundary of the outer call.
void continue_if_fatal() {
  if (!fatal_exception_pending()) return;
  PyObject* exc = PyErr_GetRaisedException();
  std::string text = "native code failed";
  if (PyObject* s = PyObject_Str(exc)) {
    if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
    Py_DECREF(s);
  }
  PyErr_Clear();
  std::fputs("vessa: a Python callback let the engine's internal-failure exception through;\n"
             "continuing the failure:\n",
             stderr);
  PyErr_DisplayException(exc);
  Py_DECREF(exc);
  invariant_failure(text);
}

// ---------------------------------------------------------------------------
// The callback step

// The callable is transactional when its `__vessa_transaction__` is True (a
// Python or NumPy boolean); a lookup that fails with an ordinary exception,
// or any other value, selects the plain convention and leaves no error
// behind. An exception that must pass on (an interrupt, an exit, the
// engine's fatal class) fails the step as the callable's own would.
Result<bool> is_transactional(PyObject* callable) {
  PyObject* value = nullptr;
  const int found = PyObject_GetOptionalAttrString(callable, "__vessa_transaction__", &value);
  if (found < 0) {
    if (!discard_error()) return Error::python();
    return false;
  }
  if (found == 0) return false;
  Ref held = Ref::steal(value);
  Result<bool> flag = extract_bool(value);
  if (!flag.ok()) {
    if (!discard_error()) return Error::python();
    return false;
  }
  return flag.value();
}

// Fresh 1-D copies in, the callable's changes read back and written into the
// live state after a successful call (also when it returns a stop code).
Result<std::int32_t> plain_call(const DemeCall& c, PyObject* callable) {
  VESSA_ASSIGN(Ref counts, f64_array_from(c.individual_count));
  VESSA_ASSIGN(Ref sperm, f64_array_from(c.sperm_storage));
  VESSA_ASSIGN(Ref tick, to_py(c.tick));
  VESSA_ASSIGN(Ref deme, to_py(c.deme));
  PyObject* args[] = {counts.get(), sperm.get(), tick.get(), deme.get()};
  VESSA_ASSIGN(Ref result, checked(PyObject_Vectorcall(callable, args, 4, nullptr)));
  VESSA_ASSIGN(const std::int32_t code, stop_code_from(result.get()));
  // The step reads the objects it passed, whatever names the callable rebound.
  VESSA_ASSIGN(CandidateState state, read_hook_state(counts.get(), sperm.get(),
                                                     c.individual_count.size(),
                                                     c.sperm_storage.size()));
  std::copy(state.individual_count.begin(), state.individual_count.end(),
            c.individual_count.begin());
  std::copy(state.sperm_storage.begin(), state.sperm_storage.end(), c.sperm_storage.begin());
  return code;
}

// A HookTransaction over copies; committed only when the call and everything
// after it succeed.
Result<std::int32_t> transactional_call(const DemeCall& c, PyObject* callable) {
  if (!c.context) return Error::runtime("callback requires a session transaction");
  VESSA_ASSIGN(Ref txn, new_hook_transaction(make_transaction_payload(
                            *c.context, c.individual_count, c.sperm_storage, c.rng)));
  VESSA_ASSIGN(Ref tick, to_py(c.tick));
  VESSA_ASSIGN(Ref deme, to_py(c.deme));
  PyObject* args[] = {Py_None, Py_None, tick.get(), deme.get(), txn.get()};
  Ref result = Ref::steal(PyObject_Vectorcall(callable, args, 5, nullptr));

  // Whatever the call did, the transaction expires now. Only a method still
  // running on another Python thread can hold it; the flag is cleared anyway
  // (methods test it first), and the callback fails.
  auto* obj = reinterpret_cast<Object*>(txn.get());
  HookTransactionRecord& r = record_of<HookTransactionRecord>(txn.get());
  Result<Borrow> exclusive = Borrow::take(obj, Access::Exclusive);
  r.payload.live = false;
  if (!result) return fetch_error();
  if (!exclusive.ok()) return std::move(exclusive).error();
  { Borrow released = std::move(exclusive).value(); }

  VESSA_ASSIGN(const std::int32_t code, stop_code_from(result.get()));
  VESSA_ASSIGN(Borrow shared, Borrow::take(obj, Access::Shared));
  VESSA_ASSIGN(std::optional<CandidateState> state, check_candidate_state(r));
  VESSA_TRY(commit_transaction(r.payload, state, c));
  return code;
}

Result<std::int32_t> call_with_convention(const DemeCall& c, void* held) {
  // The program holds the callable; the call holds it too, for its length.
  Ref callable = Ref::borrow(static_cast<PyObject*>(held));
  VESSA_ASSIGN(const bool transactional, is_transactional(callable.get()));
  if (transactional) return transactional_call(c, callable.get());
  return plain_call(c, callable.get());
}

Result<std::int32_t> run_python_callback(const DemeCall& c, std::int64_t, std::uint64_t,
                                         void* callable) {
  CallbackLockScope lock;
  Result<std::int32_t> outcome = call_with_convention(c, callable);
  // Every failure of the step travels as one Python exception in the pending
  // slot; the event itself fails with the fixed text. A later failing deme's
  // step replaces an earlier one's exception (the last is raised), unless
  // the earlier one must pass on and the later one is ordinary, and the
  // exception given up is released with this step's drops. What their finalisers
  // do cannot take the exception's place: a call they make sets the slot
  // aside while it runs.
  if (!outcome.ok()) {
    Error error = std::move(outcome).error();
    if (error.kind != ErrorKind::Python) raise_error(error);
    continue_if_fatal();
    store_pending_exception();
    outcome = Error::runtime(kCallbackFailedText);
  }
  // What the step dropped (its arrays, the callable's result) is released
  // after each callback, so that a long run keeps none of it.
  release_scope_drops(lock.drops());
  return outcome;
}

}  // namespace

Result<std::int32_t> stop_code_from(PyObject* result) {
  // An `__index__` result is held as every conversion holds it.
  VESSA_ASSIGN(const std::int64_t v, extract_i64(result));
  if (v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return Error::python();
  }
  if (v < std::numeric_limits<std::int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return Error::python();
  }
  return static_cast<std::int32_t>(v);
}

void install_callback_runner() { set_callback_runner(&run_python_callback); }

Result<std::vector<CallableList>> callable_lists_from_args(const Args& a) {
  std::vector<CallableList> lists(kNumHookEvents);
  for (std::size_t i = 0; i < kNumHookEvents; ++i) {
    if (i == kNumHookEvents - 1 && a.absent(i)) break;  // finish=None: no callables
    VESSA_ASSIGN(std::vector<Ref> objects, arg(a, i, extract_object_list));
    lists[i].reserve(objects.size());
    for (Ref& o : objects) lists[i].push_back(object_handle(std::move(o)));
  }
  install_callback_runner();
  return lists;
}

}  // namespace vessa::py
