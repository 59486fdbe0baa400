// Provides the boundary between the engine and CPython: per-thread entry counting with deferred
// reference releases, translation of engine errors into Python exceptions, binding of positional
// and keyword arguments to fixed signatures, conversions of Python values and NumPy arrays, and
// building heap types for exposed classes. Arguments flow from bind_fastcall or bind_tuple into
// the slots of an Args, are converted by the extract_ functions, and failures travel back as Error
// values until raise_error sets the Python exception. Arrays converted for a call are recorded in
// a per-thread watch list so check_watched can detect changes made while later arguments ran
// Python code. ensure_numpy loads NumPy's C API table lazily before any array call, under the
// table name defined here.
#define PY_ARRAY_UNIQUE_SYMBOL vessa_ARRAY_API
#include "python/binding.h"

#include "hooks/callbacks_py.h"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/format.h"
#include "common/messages.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Boundary bookkeeping

std::int64_t& interpreter_nesting() {
  // The depth of active engine entries on this thread; a negative value marks a thread barred from
  // using the interpreter, which EntryScope refuses.
  thread_local std::int64_t count = 0;
  return count;
}

namespace {
std::mutex g_deferred_mutex;
std::vector<PyObject*>* g_deferred = nullptr;  // created on first need
// Lets release_deferred skip the mutex when nothing is queued; it is stored with release order
// after the push, so a reader that sees true also sees the queued object.
std::atomic<bool> g_has_deferred{false};
}  // namespace

// Drops the reference at once when this thread holds the interpreter; otherwise it is queued,
// because Py_DECREF without the interpreter lock is not allowed. A null object is ignored.
void release_object(PyObject* obj) {
  if (!obj) return;
  if (holds_interpreter_here() || PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard<std::mutex> lock(g_deferred_mutex);
  if (!g_deferred) g_deferred = new std::vector<PyObject*>();
  g_deferred->push_back(obj);
  g_has_deferred.store(true, std::memory_order_release);
}

// Called at each EntryScope start, with the interpreter held. The queue is swapped out under the
// mutex and the references are dropped only after the mutex is released, since a dealloc can run
// Python code that calls release_object, which takes the same non-recursive mutex.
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

// Counts one more entry on this thread and flushes deferred releases; on a thread whose count is
// negative the process is aborted instead.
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

// Sets a RecursionError and returns true only once the count exceeds kMaxEntryNesting; a depth
// equal to the limit is still allowed.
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
  // A null failure or an empty message prints the fallback text instead.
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

// Created once and never released; failing to create it aborts, since this class is how broken
// invariants reach Python.
PyObject* fatal_exception_type() {
  PyObject*& type = g_fatal_exception_type;
  if (!type) {
    // Derived from BaseException rather than Exception, so an ordinary "except Exception" clause
    // does not catch it.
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

// Turns a new-reference C-API result into a PyResult: null means the call failed and its pending
// exception is taken.
PyResult checked(PyObject* p) {
  if (!p) return fetch_error();
  return Ref::steal(p);
}

// With nothing pending the result is a System-kind error carrying its own message, so raise_error
// raises a SystemError instead of finding an empty exception slot.
Error fetch_error() {
  if (PyErr_Occurred()) return Error::python();
  return {ErrorKind::System, "attempted to fetch exception but none was set"};
}

// For the Python kind the exception is already pending and is only checked; every other kind sets
// a new exception from the message, decoded as UTF-8 with invalid bytes replaced. If even that
// decoding fails, its own exception is left pending.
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
      // When the hook's pending error is a Python exception it stays set and is raised as it is;
      // otherwise a RuntimeError with the kernel message is raised.
      if (take_pending_hook_error(err).kind == ErrorKind::Python) return;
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

// ---------------------------------------------------------------------------
// Argument binding

namespace {

Error type_error(std::string msg) { return Error::type(std::move(msg)); }

// Joins names the way CPython does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (i + 1 == names.size())
        out += names.size() > 2 ? ", and " : " and ";
      else
        out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// CPython's wording: with every parameter required, "f takes 2 positional arguments but 3 were
// given"; with optional ones, "f takes from 1 to 3 positional arguments but 4 were given".
Error too_many_positional(const Signature& sig, std::size_t given) {
  const std::size_t n = sig.params.size();
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required() == n)
    return type_error(std::string(sig.name) + " takes " + std::to_string(n) +
                      " positional arguments but " + std::to_string(given) + " " + verb +
                      " given");
  return type_error(std::string(sig.name) + " takes from " + std::to_string(sig.required()) +
                    " to " + std::to_string(n) + " positional arguments but " +
                    std::to_string(given) + " " + verb + " given");
}

// Matches the keyword by exact name; a slot already filled by a positional or an earlier keyword
// gives "got multiple values", and a name matching no parameter gives "unexpected keyword
// argument".
Status place_keyword(const Signature& sig, PyObject* key, PyObject* value, Args& out) {
  Py_ssize_t len = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key, &len);
  if (!name) return fetch_error();
  std::string_view k(name, static_cast<std::size_t>(len));
  for (std::size_t j = 0; j < sig.params.size(); ++j) {
    if (k == sig.params[j].name) {
      if (out.slot[j])
        return type_error(std::string(sig.name) + " got multiple values for argument '" +
                          std::string(k) + "'");
      out.slot[j] = value;
      return {};
    }
  }
  return type_error(std::string(sig.name) + " got an unexpected keyword argument '" +
                    std::string(k) + "'");
}

// Only the first required() slots are checked, so a Signature has to list its required parameters
// before the optional ones; all missing names are reported in one message.
Status check_missing(const Signature& sig, const Args& out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required(); ++i)
    if (!out.slot[i]) missing.push_back(sig.params[i].name);
  if (missing.empty()) return {};
  return type_error(std::string(sig.name) + " missing " + std::to_string(missing.size()) +
                    " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                    ": " + quoted_list(missing));
}

}  // namespace

// Vectorcall layout: the first npos entries of args are positional and the keyword values follow
// them in kwnames order; PyVectorcall_NARGS strips the offset flag from nargs. The slots hold
// borrowed references for the call's duration.
Status bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Args& out) {
  // The slot array is bounded by kMaxParams, so a larger Signature is a programming error rather
  // than bad input.
  if (sig.params.size() > kMaxParams) invariant_failure("too many parameters in a Signature");
  out.sig = &sig;
  const auto npos = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (npos > sig.params.size()) return too_many_positional(sig, npos);
  for (std::size_t i = 0; i < npos; ++i) out.slot[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      VESSA_TRY(place_keyword(sig, PyTuple_GET_ITEM(kwnames, k),
                              args[static_cast<Py_ssize_t>(npos) + k], out));
  }
  return check_missing(sig, out);
}

// The tp_call layout: a positional tuple, which may be null, and an optional keyword dict whose
// non-string keys are refused before matching.
Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out) {
  if (sig.params.size() > kMaxParams) invariant_failure("too many parameters in a Signature");
  out.sig = &sig;
  const auto npos = static_cast<std::size_t>(args ? PyTuple_GET_SIZE(args) : 0);
  if (npos > sig.params.size()) return too_many_positional(sig, npos);
  for (std::size_t i = 0; i < npos; ++i) out.slot[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return type_error(std::string(sig.name) + " keywords must be strings");
      VESSA_TRY(place_keyword(sig, key, value, out));
    }
  }
  return check_missing(sig, out);
}

// ---------------------------------------------------------------------------
// Watched array arguments

namespace {

// What an array showed at conversion time; check_watched compares it with the live array to detect
// one that was reshaped or rebound while later arguments ran Python code.
struct ArrayWatch {
  Ref obj;  // kept alive: the body may drop its own Array early
  const void* data;
  const void* descr;
  int flags;
  int ndim;
  std::shared_ptr<Py_ssize_t[]> layout;  // shape then strides, as converted
  const char* name;
};

// One list per thread; each call's `Args` owns the entries from its base on,
// and calls nest, so the list behaves as a stack.
std::vector<ArrayWatch>& watch_list() {
  thread_local std::vector<ArrayWatch> list;
  return list;
}

}  // namespace

// Records where this call's entries begin in the thread's watch list.
Args::Args() : watch_base_(watch_list().size()) {}

// Removes only the entries this call added, leaving those of outer calls that are still
// converting.
Args::~Args() {
  std::vector<ArrayWatch>& list = watch_list();
  if (list.size() > watch_base_)
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(watch_base_), list.end());
}

// layout_copy holds the shape and strides copied at extraction, so later changes to the array do
// not alter the snapshot.
void Args::watch(std::size_t i, const Array& arr) const {
  watch_list().push_back(ArrayWatch{arr.obj, arr.source_data, arr.source_descr,
                                    arr.source_flags, arr.ndim, arr.layout_copy, name(i)});
}

// Prefixes a pending exception of exactly type TypeError with the argument name, e.g. "argument
// 'row': 'int' object cannot be converted to 'tuple'"; a subclass or any other exception is
// restored unchanged. The replacement is a new TypeError whose args hold the new text; it keeps
// the original's cause but not its context or traceback.
Error argument_error(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return fetch_error();
  if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyObject* text = PyObject_Str(exc);
    if (!text) {
      Py_DECREF(exc);
      return fetch_error();
    }
    PyObject* replaced = PyObject_CallFunction(PyExc_TypeError, "s", "");
    PyObject* msg = PyUnicode_FromFormat("argument '%s': %U", name, text);
    Py_DECREF(text);
    if (!replaced || !msg) {
      Py_XDECREF(replaced);
      Py_XDECREF(msg);
      Py_DECREF(exc);
      return fetch_error();
    }
    PyObject* argtuple = PyTuple_Pack(1, msg);
    Py_DECREF(msg);
    if (!argtuple) {
      Py_DECREF(replaced);
      Py_DECREF(exc);
      return fetch_error();
    }
    PyException_SetArgs(replaced, argtuple);
    Py_DECREF(argtuple);
    PyObject* cause = PyException_GetCause(exc);  // new reference or null
    if (cause) PyException_SetCause(replaced, cause);  // steals
    Py_DECREF(exc);
    PyErr_SetRaisedException(replaced);
  } else {
    PyErr_SetRaisedException(exc);
  }
  return Error::python();
}

// ---------------------------------------------------------------------------
// Conversions

std::string type_name(PyObject* obj) {
  // Falls back to tp_name whenever the short name cannot be read, clearing the error of that
  // attempt.
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  if (!n) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  const char* s = PyUnicode_AsUTF8(n);
  std::string out = s ? s : Py_TYPE(obj)->tp_name;
  if (!s) PyErr_Clear();
  Py_DECREF(n);
  return out;
}

// Leaves the TypeError pending and returns the Python kind, so arg() can prefix it with the
// argument name.
Error downcast_error(PyObject* obj, const char* target) {
  std::string msg;
  msg.append("'").append(type_name(obj)).append("' object cannot be converted to '");
  msg.append(target).append("'");
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return Error::python();
}

// Exact floats are read directly; other objects go through the float protocol, and -1.0 counts as
// an error only with an exception pending, since it is also a valid value.
Result<double> extract_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return Error::python();
  return v;
}

// Non-int objects go through __index__, so a float is refused; values outside int64 raise
// OverflowError, and -1 marks an error only with an exception pending.
Result<std::int64_t> extract_i64(PyObject* obj) {
  long long v;
  if (PyLong_Check(obj)) {
    v = PyLong_AsLongLong(obj);
  } else {
    PyObject* idx = PyNumber_Index(obj);
    if (!idx) return Error::python();
    v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
  }
  if (v == -1 && PyErr_Occurred()) return Error::python();
  return static_cast<std::int64_t>(v);
}

// Negative numbers and values above 2**64 - 1 raise OverflowError; the all-ones result marks an
// error only with an exception pending.
Result<std::uint64_t> extract_u64(PyObject* obj) {
  unsigned long long v;
  if (PyLong_Check(obj)) {
    v = PyLong_AsUnsignedLongLong(obj);
  } else {
    PyObject* idx = PyNumber_Index(obj);
    if (!idx) return Error::python();
    v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error::python();
  return static_cast<std::uint64_t>(v);
}

namespace {
// Recognises NumPy's boolean scalar by its module being exactly "numpy" and its name "bool_" or
// "bool", without importing NumPy; any lookup failure counts as not a NumPy bool.
bool is_numpy_bool_type(PyTypeObject* t) {
  PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  bool from_numpy = PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "numpy") == 0;
  Py_DECREF(mod);
  if (!from_numpy) return false;
  PyObject* name = PyType_GetName(t);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  bool ok = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name, "bool") == 0;
  Py_DECREF(name);
  return ok;
}
}  // namespace

// Only Python bools and NumPy bool scalars are accepted; an int such as 1 is refused with the
// conversion TypeError.
Result<bool> extract_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (PyBool_Check(obj)) return PyObject_IsTrue(obj) == 1;
  if (is_numpy_bool_type(Py_TYPE(obj))) {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_bool) {
      std::string msg = "object of type '" + type_name(obj) + "' does not define a '__bool__' conversion";
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return Error::python();
    }
    // PyObject_IsTrue gives -1 on error, so only 1 reads as true.
    int t = PyObject_IsTrue(obj);
    if (t < 0) return Error::python();
    return t == 1;
  }
  return downcast_error(obj, "bool");
}

// Only str is accepted; its UTF-8 form is copied, and a str that cannot be encoded, such as one
// with lone surrogates, fails with the pending error.
Result<std::string> extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return downcast_error(obj, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) return Error::python();
  return std::string(s, static_cast<std::size_t>(len));
}

namespace {
// A sequence other than str, or the matching TypeError.
Status check_sequence(PyObject* obj, const char* what) {
  // A str is refused before the sequence check, since it would otherwise iterate as its
  // characters.
  if (PyUnicode_Check(obj)) {
    std::string msg = std::string("a str cannot be taken as ") + what;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return Error::python();
  }
  if (!PySequence_Check(obj)) return downcast_error(obj, "Sequence");
  return {};
}

// The sequence's length, or -1 when it has none. Only a TypeError (no
// length defined) is taken as "none"; any other exception raised by
// `__len__` (KeyboardInterrupt, MemoryError, ...) is the caller's to see.
Result<Py_ssize_t> length_hint(PyObject* obj) {
  const Py_ssize_t n = PySequence_Size(obj);
  if (n >= 0) return n;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Error::python();
  PyErr_Clear();
  return Py_ssize_t{-1};
}

// Items in iteration order, each converted by `conv`. With `limit`, at most
// limit + 1 items are kept; `length` receives the number of items the
// sequence holds (its own length when that exceeds the limit, else the
// items counted to the end without converting them).
template <class T, class Conv>
Result<std::vector<T>> iterate(PyObject* obj, Conv conv,
                               std::size_t limit = static_cast<std::size_t>(-1),
                               std::uint64_t* length = nullptr) {
  std::vector<T> out;
  VESSA_ASSIGN(const Py_ssize_t hint, length_hint(obj));
  if (hint >= 0)  // a length is only a hint: a sequence may claim more items than it yields
    out.reserve(std::min({static_cast<std::size_t>(hint), limit, std::size_t{4096}}));
  PyObject* it = PyObject_GetIter(obj);
  if (!it) return Error::python();
  std::uint64_t count = 0;
  while (PyObject* item = PyIter_Next(it)) {
    ++count;
    // After limit + 1 items are kept, later ones are only counted: with limit 2 and an unsized
    // iterable of 5, items one to three are converted and kept and count ends at 5.
    if (out.size() > limit) {
      // Over the limit and no stated length beyond it: the rest is only
      // counted, not kept.
      Py_DECREF(item);
      continue;
    }
    auto r = conv(item);
    Py_DECREF(item);
    if (!r.ok()) {
      Py_DECREF(it);
      // The iterator is released on a failed conversion; the items already kept are dropped with
      // out.
      return std::move(r).error();
    }
    out.push_back(std::move(r).value());
    // With a stated length above the limit the loop stops at once and reports that length: limit 2
    // and length 10 stop after three items with length 10, and the rest are never iterated.
    if (out.size() > limit && hint >= 0 && static_cast<std::uint64_t>(hint) > limit) {
      count = static_cast<std::uint64_t>(hint);
      break;
    }
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on error, so a pending exception here is an
  // iteration failure.
  if (PyErr_Occurred()) return Error::python();
  if (length) *length = count;
  return out;
}
}  // namespace

Result<std::vector<std::uint64_t>> extract_u64_list(PyObject* obj) {
  VESSA_TRY(check_sequence(obj, "a list"));
  return iterate<std::uint64_t>(obj, extract_u64);
}

Result<std::vector<std::string>> extract_str_list(PyObject* obj) {
  VESSA_TRY(check_sequence(obj, "a list"));
  return iterate<std::string>(obj, extract_str);
}

Result<std::vector<Ref>> extract_object_list(PyObject* obj) {
  VESSA_TRY(check_sequence(obj, "a list"));
  return iterate<Ref>(obj, [](PyObject* o) -> Result<Ref> { return Ref::borrow(o); });
}

Result<std::vector<double>> extract_f64_sequence(PyObject* obj) {
  VESSA_TRY(check_sequence(obj, "a list"));
  return iterate<double>(obj, extract_f64);
}

Result<SequencePrefix> extract_f64_sequence_prefix(PyObject* obj, std::uint64_t limit) {
  VESSA_TRY(check_sequence(obj, "a list"));
  SequencePrefix out;
  // The limit is clamped below SIZE_MAX so it fits size_t; with a huge limit every item is kept.
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));
  VESSA_ASSIGN(out.values, iterate<double>(obj, extract_f64, keep, &out.length));
  return out;
}

// Pairs come in dict order; the first key that is not a str, or value that is not
// float-convertible, stops the conversion with its error.
Result<std::vector<std::pair<std::string, double>>> extract_f64_dict(PyObject* obj) {
  if (!PyDict_Check(obj)) return downcast_error(obj, "dict");
  std::vector<std::pair<std::string, double>> out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    VESSA_ASSIGN(std::string k, extract_str(key));
    VESSA_ASSIGN(double v, extract_f64(value));
    out.emplace_back(std::move(k), v);
  }
  return out;
}

// The length must equal n exactly, else a ValueError such as "expected a sequence of length 3 (got
// 2)"; items are then read by index rather than by iteration.
Result<std::vector<std::uint64_t>> extract_u64_fixed(PyObject* obj, std::size_t n) {
  if (!PySequence_Check(obj)) return downcast_error(obj, "Sequence");
  Py_ssize_t len = PySequence_Size(obj);
  if (len < 0) return Error::python();
  if (static_cast<std::size_t>(len) != n) {
    std::string msg = "expected a sequence of length " + std::to_string(n) + " (got " +
                      std::to_string(len) + ")";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return Error::python();
  }
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, static_cast<Py_ssize_t>(i));
    if (!item) return Error::python();
    auto r = extract_u64(item);
    Py_DECREF(item);
    if (!r.ok()) return std::move(r).error();
    out[i] = *r;
  }
  return out;
}

// Only tuples are accepted: a list of four items fails with the conversion TypeError, and a tuple
// of another length with a ValueError.
Status check_tuple(PyObject* obj, std::size_t n) {
  if (!PyTuple_Check(obj)) return downcast_error(obj, "tuple");
  const auto len = static_cast<std::size_t>(PyTuple_GET_SIZE(obj));
  if (len != n) {
    const std::string msg = "expected tuple of length " + std::to_string(n) +
                            ", but got tuple of length " + std::to_string(len);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return Error::python();
  }
  return {};
}

// ---------------------------------------------------------------------------
// NumPy

namespace {

// Loads NumPy's C API table on first use, a non-null PyArray_API marking it done; any failure to
// reach the table is an invariant failure rather than a Python error.
void ensure_numpy() {
  if (PyArray_API) return;
  // NumPy 2 moved its core package; read the major version to pick the path.
  int major = 2;
  if (PyObject* np = PyImport_ImportModule("numpy")) {
    if (PyObject* ver = PyObject_GetAttrString(np, "__version__")) {
      // atoi reads only the leading digits, the major number; if numpy or its version cannot be
      // read, 2 is assumed and the error is cleared.
      if (const char* s = PyUnicode_AsUTF8(ver)) major = std::atoi(s);
      Py_DECREF(ver);
    }
    Py_DECREF(np);
  }
  PyErr_Clear();
  const char* path = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  PyObject* mod = PyImport_ImportModule(path);
  PyObject* cap = mod ? PyObject_GetAttrString(mod, "_ARRAY_API") : nullptr;
  Py_XDECREF(mod);
  void* table = cap && PyCapsule_CheckExact(cap) ? PyCapsule_GetPointer(cap, nullptr) : nullptr;
  Py_XDECREF(cap);
  if (!table) {
    PyErr_Clear();
    invariant_failure("Failed to access NumPy array API capsule");
  }
  PyArray_API = static_cast<void**>(table);
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

int npy_type(Dtype d) {
  switch (d) {
    case Dtype::F64: return NPY_FLOAT64;
    case Dtype::I64: return NPY_INT64;
    case Dtype::I32: return NPY_INT32;
    case Dtype::Bool: return NPY_BOOL;
  }
  return NPY_FLOAT64;
}

// Each descriptor is created once per Dtype and kept; the cache has room for four Dtype values,
// indexed by the enum's value.
PyArray_Descr* descr_of(Dtype d) {
  static PyArray_Descr* cache[4] = {nullptr, nullptr, nullptr, nullptr};
  auto i = static_cast<std::size_t>(d);
  if (!cache[i]) cache[i] = PyArray_DescrFromType(npy_type(d));  // kept for the process
  return cache[i];
}

// A negative ndim means any rank and is left out, giving e.g. "ndarray[float64, ndim=2]" or
// "ndarray[int64]".
std::string array_type_label(Dtype d, int ndim) {
  std::string s = std::string("ndarray[") + dtype_name(d);
  if (ndim >= 0) s += ", ndim=" + std::to_string(ndim);
  return s + "]";
}

}  // namespace

const char* dtype_name(Dtype d) {
  switch (d) {
    case Dtype::F64: return "float64";
    case Dtype::I64: return "int64";
    case Dtype::I32: return "int32";
    case Dtype::Bool: return "bool";
  }
  return "?";
}

bool is_ndarray(PyObject* obj) {
  ensure_numpy();
  return PyArray_Check(obj);
}

// Compares descriptors by equivalence rather than identity.
bool array_has_dtype(PyObject* arr, Dtype dtype) {
  ensure_numpy();
  if (!PyArray_Check(arr)) return false;
  return PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(arr)), descr_of(dtype));
}

bool Array::c_contiguous() const { return c_contig; }
bool Array::f_contiguous() const { return f_contig; }

// A negative ndim accepts any rank. The result keeps the array alive and copies its shape and
// strides, so the layout it reads stays fixed; data still points into the array's buffer unless an
// aligned copy is made.
Result<Array> extract_array(PyObject* obj, Dtype dtype, int ndim) {
  ensure_numpy();
  if (!PyArray_Check(obj)) return downcast_error(obj, array_type_label(dtype, ndim).c_str());
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if ((ndim >= 0 && PyArray_NDIM(a) != ndim) || !PyArray_EquivTypes(PyArray_DESCR(a), descr_of(dtype)))
    return downcast_error(obj, array_type_label(dtype, ndim).c_str());
  Array out;
  out.obj = Ref::borrow(obj);
  out.ndim = PyArray_NDIM(a);
  const auto nd = static_cast<std::size_t>(out.ndim);
  // One buffer: shape in the first nd slots and strides in the next nd; the extra slot keeps the
  // allocation non-empty for a 0-d array.
  out.layout_copy = std::make_shared<Py_ssize_t[]>(2 * nd + 1);
  std::copy_n(PyArray_SHAPE(a), nd, out.layout_copy.get());
  std::copy_n(PyArray_STRIDES(a), nd, out.layout_copy.get() + nd);
  out.shape = out.layout_copy.get();
  out.strides = out.layout_copy.get() + nd;
  out.c_contig = PyArray_IS_C_CONTIGUOUS(a);
  out.f_contig = PyArray_IS_F_CONTIGUOUS(a);
  out.data = static_cast<char*>(PyArray_DATA(a));
  // The source_ fields keep what the array itself showed, for watch(), even after data is
  // redirected to an aligned copy.
  out.source_data = out.data;
  out.source_descr = PyArray_DESCR(a);
  out.source_flags = PyArray_FLAGS(a);
  out.size = static_cast<std::size_t>(PyArray_SIZE(a));
  out.dtype = dtype;
  // Typed reads of a misaligned buffer are undefined behaviour. Such arrays
  // are rare (views at odd byte offsets into raw buffers); a contiguous one
  // is read from an aligned copy instead, so every user of the flat span
  // sees the same values. Strided ones are only read by `gather`, byte-wise.
  const auto item = static_cast<std::size_t>(PyArray_ITEMSIZE(a));
  if (out.size > 0 && reinterpret_cast<std::uintptr_t>(out.data) % item != 0 &&
      out.contiguous()) {
    const std::size_t bytes = out.size * item;
    // Rounded up to whole 8-byte words, e.g. 5 int32 items are 20 bytes, giving 3 words.
    out.aligned_copy = std::make_shared<std::uint64_t[]>((bytes + 7) / 8);
    std::memcpy(out.aligned_copy.get(), out.data, bytes);
    out.data = reinterpret_cast<char*>(out.aligned_copy.get());
  }
  return out;
}

// Compares each array watched by this call, from watch_base_ on, with its snapshot; a changed
// buffer, descriptor, flags, rank, shape or strides fails with a ValueError naming the argument.
Status Args::check_watched() const {
  const std::vector<ArrayWatch>& list = watch_list();
  for (std::size_t k = watch_base_; k < list.size(); ++k) {
    const ArrayWatch& w = list[k];
    auto* a = reinterpret_cast<PyArrayObject*>(w.obj.get());
    const auto nd = static_cast<std::size_t>(w.ndim);
    const bool same = PyArray_DATA(a) == w.data && PyArray_DESCR(a) == w.descr &&
                      PyArray_FLAGS(a) == w.flags && PyArray_NDIM(a) == w.ndim &&
                      std::equal(PyArray_SHAPE(a), PyArray_SHAPE(a) + nd, w.layout.get()) &&
                      std::equal(PyArray_STRIDES(a), PyArray_STRIDES(a) + nd, w.layout.get() + nd);
    if (!same)
      return Error::value(std::string("argument '") + w.name +
                          "': the array was changed while the arguments were converted");
  }
  return {};
}

// Copies items into out in C order; out needs size * itemsize bytes. For other layouts the index
// vector counts like an odometer, last axis fastest: shape (2, 3) visits (0,0), (0,1), (0,2),
// (1,0) and so on, each at offset index times stride summed over axes, copied byte-wise.
void gather_bytes(const Array& a, std::size_t itemsize, char* out) {
  if (a.c_contiguous()) {
    std::memcpy(out, a.data, a.size * itemsize);
    return;
  }
  const int nd = a.ndim;
  std::vector<Py_ssize_t> idx(static_cast<std::size_t>(nd), 0);
  for (std::size_t n = 0; n < a.size; ++n) {
    Py_ssize_t off = 0;
    for (int d = 0; d < nd; ++d) off += idx[d] * a.strides[d];
    std::memcpy(out + n * itemsize, a.data + off, itemsize);
    for (int d = nd - 1; d >= 0; --d) {
      if (++idx[d] < a.shape[d]) break;
      idx[d] = 0;
    }
  }
}

Error not_contiguous_error() { return Error::value(kNotContiguousMessage); }
Error not_contiguous_type_error() { return Error::type(kNotContiguousMessage); }

// Fails with OverflowError when the element count or byte size overflows size_t or exceeds
// PY_SSIZE_T_MAX, e.g. a float64 shape (2**40, 2**30).
Status check_array_bytes(std::span<const std::size_t> shape, std::size_t itemsize) {
  std::size_t n = 0, bytes = 0;
  if (!product_size(shape, n) || !mul_size(n, itemsize, bytes) ||
      bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX))
    return Error::overflow("an array of shape " + shape_list(shape) +
                           " does not fit in memory");
  return {};
}

// The array is zero-filled, and out, when given, receives its data pointer so the caller can fill
// it.
PyResult new_f64_array(std::span<const std::size_t> shape, double** out) {
  ensure_numpy();
  // NumPy takes the lengths as signed; a length or byte count beyond its
  // range would read as negative.
  VESSA_TRY(check_array_bytes(shape, sizeof(double)));
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  PyObject* arr = PyArray_ZEROS(static_cast<int>(dims.size()), dims.data(), NPY_FLOAT64, 0);
  if (!arr) return fetch_error();
  if (out) *out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
  return Ref::steal(arr);
}

PyResult new_f64_array(std::initializer_list<std::size_t> shape, double** out) {
  return new_f64_array(std::span<const std::size_t>(shape.begin(), shape.size()), out);
}

PyResult f64_array_from(std::span<const double> values) {
  double* p = nullptr;
  VESSA_ASSIGN(Ref arr, new_f64_array({values.size()}, &p));
  if (!values.empty()) std::memcpy(p, values.data(), values.size() * sizeof(double));
  return arr;
}

// The values are copied into a new zeroed int64 array; an empty span gives a length-0 array.
PyResult i64_array_from(std::span<const std::int64_t> values) {
  ensure_numpy();
  npy_intp dim = static_cast<npy_intp>(values.size());
  PyObject* arr = PyArray_ZEROS(1, &dim, NPY_INT64, 0);
  if (!arr) return fetch_error();
  if (!values.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), values.data(),
                values.size() * sizeof(std::int64_t));
  return Ref::steal(arr);
}

PyResult vector_to_array(std::vector<double>&& values) {
  const std::size_t shape[] = {values.size()};
  return vector_to_array(std::move(values), shape);
}

// Hands the vector's buffer to NumPy without copying the values: the vector moves to the heap, a
// capsule owns it, and the capsule becomes the array's base, so the buffer is freed with the
// array. An empty vector gets a fresh zero-size array instead.
PyResult vector_to_array(std::vector<double>&& values, std::span<const std::size_t> shape) {
  std::size_t n = 0;
  // A shape whose product is not the value count is a programming error.
  if (!product_size(shape, n) || n != values.size())
    invariant_failure("vector_to_array: shape does not describe the values");
  if (values.empty()) return new_f64_array(shape, nullptr);
  ensure_numpy();
  auto* owned = new std::vector<double>(std::move(values));
  PyObject* cap = PyCapsule_New(owned, nullptr, [](PyObject* c) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (!cap) {
    delete owned;
    return fetch_error();
  }
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  PyObject* arr = PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(),
                                            NPY_FLOAT64, owned->data());
  if (!arr) {
    // The capsule's destructor frees owned here.
    Py_DECREF(cap);
    return fetch_error();
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), cap) < 0) {  // steals cap
    // The base was stolen even though setting it failed, so dropping arr is the only cleanup left.
    Py_DECREF(arr);
    return fetch_error();
  }
  return Ref::steal(arr);
}

// ---------------------------------------------------------------------------
// Python values

PyResult make_tuple(std::initializer_list<PyResult> items) {
  std::vector<Ref> refs;
  refs.reserve(items.size());
  for (const PyResult& r : items) {
    if (!r.ok()) return r.error();
    refs.push_back(r.value());
  }
  return tuple_from(std::move(refs));
}

// Each Ref is released into the tuple because PyTuple_SET_ITEM steals the reference.
PyResult tuple_from(std::vector<Ref>&& items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (!t) return fetch_error();
  for (std::size_t i = 0; i < items.size(); ++i)
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i].release());
  return Ref::steal(t);
}

// As with tuples, PyList_SET_ITEM steals each released reference.
PyResult list_from(std::vector<Ref>&& items) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!l) return fetch_error();
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), items[i].release());
  return Ref::steal(l);
}

std::string shape_list(std::span<const std::size_t> shape) { return format_u64_list(shape); }

// An empty shape gives 1 and a zero dimension gives 0; on overflow false is returned and out is
// left unchanged.
bool product_size(std::span<const std::size_t> dims, std::size_t& out) {
  std::size_t p = 1;
  for (std::size_t d : dims)
    if (!mul_size(p, d, p)) return false;
  out = p;
  return true;
}

// ---------------------------------------------------------------------------
// Exposed classes

Result<Borrow> Borrow::take(Object* obj, Access mode) {
  if (mode == Access::Shared) {
    if (obj->access < 0) return Error::runtime("Already mutably borrowed");
    ++obj->access;
  } else {
    if (obj->access != 0) return Error::runtime("Already borrowed");
    obj->access = -1;
  }
  return Borrow(obj, mode);
}

// A Borrow with no object releases nothing.
Borrow::~Borrow() {
  if (!obj_) return;
  if (mode_ == Access::Shared)
    --obj_->access;
  else
    obj_->access = 0;
}

// Returns an empty Ref on success; a null type also fails the check.
PyResult check_instance(PyObject* self, PyTypeObject* type) {
  if (!type || !PyObject_TypeCheck(self, type)) {
    std::string msg = "'" + type_name(self) + "' object cannot be converted to '" +
                      (type ? std::string(_PyType_Name(type)) : std::string("?")) + "'";
    return Error::type(msg);
  }
  return Ref();
}

// The shared borrow taken here lasts as long as the returned SharedInstance, so the instance
// cannot be exclusively borrowed meanwhile.
Result<SharedInstance> extract_instance(PyObject* obj, PyTypeObject* type) {
  if (!type) invariant_failure("extract_instance: no type object");
  if (!PyObject_TypeCheck(obj, type)) return downcast_error(obj, _PyType_Name(type));
  VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(obj), Access::Shared));
  return SharedInstance(Ref::borrow(obj), std::move(b));
}

Result<SharedInstance> extract_instance(PyObject* obj, Result<PyTypeObject*> (*type_of)()) {
  VESSA_ASSIGN(PyTypeObject * type, type_of());
  return extract_instance(obj, type);
}

Result<std::vector<SharedInstance>> extract_instance_list(PyObject* obj,
                                                          Result<PyTypeObject*> (*type_of)()) {
  VESSA_ASSIGN(PyTypeObject * type, type_of());
  VESSA_TRY(check_sequence(obj, "a list"));
  // The type is resolved once before iterating; each item is checked and borrowed in turn, and the
  // first failure drops the borrows already taken.
  return iterate<SharedInstance>(obj, [type](PyObject* o) { return extract_instance(o, type); });
}

namespace {

// The record is cleared, then dropped through its own drop function inside boundary_void, so a C++
// exception cannot reach CPython; the type's reference is released last, as each instance of a
// heap type holds one.
void generic_dealloc(PyObject* self) {
  boundary_void([&] {
    auto* o = reinterpret_cast<Object*>(self);
    if (o->record) {
      void* rec = std::exchange(o->record, nullptr);
      o->drop(rec);
    }
  });
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Installed as tp_new for classes without a constructor, so calling such a class raises TypeError
// "No constructor defined for X".
PyObject* refuse_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return boundary([&]() -> PyResult {
    return Error::type(std::string("No constructor defined for ") + _PyType_Name(type));
  });
}

}  // namespace

namespace {

// "p1, p2=default" (with "$self, " in front for a method).
std::string parameter_list(const Signature* sig, bool self) {
  // e.g. parameters a and b, with b defaulting to "0", give "$self, a, b=0" for a method.
  std::string out = self ? "$self" : "";
  if (!sig) return out;
  for (const Param& p : sig->params) {
    if (!out.empty()) out += ", ";
    out += p.name;
    if (p.default_text) {
      out += '=';
      out += p.default_text;
    }
  }
  return out;
}

}  // namespace

// The prefix CPython reads as the text signature: "name(args)" on the first line, then a line "--"
// and a blank line, before the doc text.
std::string text_signature_line(const char* name, const Signature* sig, bool self) {
  return std::string(name) + "(" + parameter_list(sig, self) + ")\n--\n\n";
}

// Builds the heap type once per cell and returns the cached one afterwards; the cell owns the
// qualname, docstrings and method table, which the type points into and which therefore have to
// outlive it.
Result<PyTypeObject*> get_type(TypeCell& cell, const ClassDef& def,
                               std::initializer_list<MethodSlice> slices) {
  if (cell.type) return cell.type;
  cell.qualname = std::string("builtins.") + def.name;
  if (def.ctor_signature)
    cell.docstring = std::string(def.name) + "(" + parameter_list(def.ctor_signature, false) +
                     ")\n--\n\n" + def.doc;
  else
    cell.docstring = def.doc;
  // The docstrings first: the table points into them.
  cell.method_docs.clear();
  cell.methods.clear();
  for (const MethodSlice& slice : slices)
    for (const MethodDecl& m : slice)
      cell.method_docs.push_back(text_signature_line(m.def.ml_name, m.signature, true) +
                                 (m.def.ml_doc ? m.def.ml_doc : ""));
  std::size_t k = 0;
  for (const MethodSlice& slice : slices)
    for (const MethodDecl& m : slice) {
      PyMethodDef d = m.def;
      d.ml_doc = cell.method_docs[k++].c_str();
      cell.methods.push_back(d);
    }
  // The all-null entry ends CPython's method table.
  cell.methods.push_back({nullptr, nullptr, 0, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(cell.docstring.c_str())});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&generic_dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.ctor ? def.ctor : &refuse_constructor)});
  // The table is installed only when it holds a method besides the sentinel.
  if (cell.methods.size() > 1) slots.push_back({Py_tp_methods, cell.methods.data()});
  if (def.getset) slots.push_back({Py_tp_getset, def.getset});
  if (def.length) slots.push_back({Py_mp_length, reinterpret_cast<void*>(def.length)});
  slots.push_back({0, nullptr});
  // Instances are plain Object records; Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting
  // attributes on the class.
  PyType_Spec type_def{cell.qualname.c_str(), static_cast<int>(sizeof(Object)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  PyObject* t = PyType_FromSpec(&type_def);
  if (!t) return fetch_error();
  cell.type = reinterpret_cast<PyTypeObject*>(t);
  return cell.type;
}

PyMethodDef* function_def(const MethodDecl& decl) {
  // The module is made once per process, so each function is composed once;
  // a list keeps every element where it was made.
  struct Composed {
    std::string doc;
    PyMethodDef def;
  };
  static std::list<Composed> composed;
  Composed& c = composed.emplace_back();
  c.doc = text_signature_line(decl.def.ml_name, decl.signature, false) +
          (decl.def.ml_doc ? decl.def.ml_doc : "");
  c.def = decl.def;
  c.def.ml_doc = c.doc.c_str();
  return &c.def;
}

// Runs pending signal handlers; an exception they raise, such as KeyboardInterrupt, comes back as
// a Python error for the caller to return.
Status pending_signals() {
  if (PyErr_CheckSignals() < 0) return Error::python();
  return {};
}

// Appends the name to __all__, creating an empty list when the attribute is missing, then sets the
// attribute; a non-list __all__ or a failed append is an invariant failure.
Status add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return fetch_error();
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return fetch_error();
    }
  }
  PyObject* pyname = PyUnicode_FromString(name);
  if (!pyname) {
    Py_DECREF(all);
    return fetch_error();
  }
  int rc = PyList_Check(all) ? PyList_Append(all, pyname) : -1;
  Py_DECREF(all);
  if (rc < 0) {
    Py_DECREF(pyname);
    PyErr_Clear();
    invariant_failure(std::string("could not append __name__ to __all__: ") + name);
  }
  rc = PyObject_SetAttr(module, pyname, obj);
  Py_DECREF(pyname);
  if (rc < 0) return fetch_error();
  return {};
}

}  // namespace vessa::py
