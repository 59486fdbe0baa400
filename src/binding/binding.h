// The binding layer between CPython and the engine.
//
// Every way into the engine goes through `boundary()` (or one of its siblings
// for setters and length queries): it keeps the per-thread interpreter-lock
// nesting count, releases Python objects that were dropped on threads without
// the interpreter lock, runs the body, translates its `Error` into a Python
// exception and turns a broken internal invariant (a C++ exception) into the
// fatal BaseException subclass. Nothing unwinds into the interpreter.
//
// Callables are declared once, as tables: a `Signature` (display name, and
// each parameter's name with the default shown in the text signature) plus a
// body that receives the bound arguments and converts them in declaration
// order with the `arg_*` helpers. The class builder composes each docstring's
// text signature line from the Signature, so a parameter's name, whether it
// is required and its default are written in one place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
  ~Ref() { Py_XDECREF(p_); }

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

template <class R, class F, class Ok>
R guarded_entry(F&& body, Ok&& on_ok, R failed) noexcept {
  EntryScope scope;
  if (entry_too_deep()) return failed;
  try {
    try {
      auto r = body();
      if (r.ok()) return on_ok(r);
      raise_error(r.error());
      return failed;
    } catch (const std::exception& e) {
      report_internal_failure(&e);
      raise_fatal(e.what());
      return failed;
    } catch (...) {
      report_internal_failure(nullptr);
      raise_fatal(nullptr);
      return failed;
    }
  } catch (...) {
    abort_at_boundary();
  }
}

template <class F>
PyObject* boundary(F&& body) noexcept {
  return guarded_entry<PyObject*>(
      std::forward<F>(body), [](PyResult& r) { return std::move(r).value().release(); },
      nullptr);
}

// For setters and other int-status slots.
template <class F>
int boundary_status(F&& body) noexcept {
  return guarded_entry<int>(std::forward<F>(body), [](Status&) { return 0; }, -1);
}

template <class F>
Py_ssize_t boundary_len(F&& body) noexcept {
  return guarded_entry<Py_ssize_t>(
      std::forward<F>(body), [](Result<Py_ssize_t>& r) { return r.value(); }, -1);
}

// Deallocation and other void slots.
template <class F>
void boundary_void(F&& body) noexcept {
  EntryScope scope;
  try {
    try {
      body();
    } catch (const std::exception& e) {
      report_internal_failure(&e);
      PyErr_WriteUnraisable(nullptr);
    } catch (...) {
      report_internal_failure(nullptr);
    }
  } catch (...) {
    abort_at_boundary();
  }
}

// ---------------------------------------------------------------------------
// Argument binding

inline constexpr std::size_t kMaxParams = 16;

// One parameter: its name and, for an optional one, its default as the text
// signature shows it ("0", "None", "False"). Required parameters come first.
struct Param {
  const char* name;
  const char* default_text = nullptr;  // null: required

  constexpr bool required() const { return default_text == nullptr; }
};

struct Signature {
  const char* name;  // as shown in messages: "f()" or "Class.method()"
  std::span<const Param> params;

  // The leading parameters without a default.
  constexpr std::size_t required() const {
    std::size_t n = 0;
    while (n < params.size() && params[n].required()) ++n;
    return n;
  }
};

struct Array;

// The bound arguments of one call. Arrays converted through `arg()` are
// watched until the call ends: the conversion of a later argument can run
// Python code (`__index__`, `__float__`, `__iter__`, ...) that resizes an
// array already converted, or sets its shape, strides or dtype, and the work
// would then read freed or reinterpreted memory. Each `arg()` re-checks the
// arrays converted before it, so after the last conversion every borrowed
// array is known to be as it was captured.
class Args {
 public:
  const Signature* sig = nullptr;
  std::array<PyObject*, kMaxParams> slot{};  // borrowed; null when absent

  Args();
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  PyObject* operator[](std::size_t i) const { return slot[i]; }
  // Absent or None.
  bool absent(std::size_t i) const { return slot[i] == nullptr || slot[i] == Py_None; }
  const char* name(std::size_t i) const { return sig->params[i].name; }

  // Starts watching `arr`, the converted argument i.
  void watch(std::size_t i, const Array& arr) const;
  // ValueError "argument '{name}': the array was changed while the arguments
  // were converted" for the first watched array whose buffer, shape,
  // strides, dtype or flags differ from their state at conversion.
  Status check_watched() const;

 private:
  std::size_t watch_base_;  // this call's first entry in the thread's watch list
};

Status bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Args& out);
// The slots borrow from `args` and `kwargs`, which the caller holds.
Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out);

// A conversion failed with the pending Python error: an exact TypeError is
// replaced by "argument '{name}': {message}" (keeping its cause); any other
// exception passes unchanged.
Error argument_error(const char* name);

// ---------------------------------------------------------------------------
// Conversions (each returns the pending Python error on failure)

Error downcast_error(PyObject* obj, const char* target);

Result<double> extract_f64(PyObject* obj);
Result<std::int64_t> extract_i64(PyObject* obj);
Result<std::uint64_t> extract_u64(PyObject* obj);
Result<bool> extract_bool(PyObject* obj);
Result<std::string> extract_str(PyObject* obj);
Result<std::vector<std::uint64_t>> extract_u64_list(PyObject* obj);
Result<std::vector<std::string>> extract_str_list(PyObject* obj);
Result<std::vector<Ref>> extract_object_list(PyObject* obj);
Result<std::vector<double>> extract_f64_sequence(PyObject* obj);
// A sequence of numbers read as `extract_f64_sequence` does, but keeping at
// most `limit` + 1 values: a caller that knows how many values it can take
// refuses an over-long sequence without reading it whole. `length` is the
// number of items the sequence holds (its stated length once that exceeds
// the limit); it equals values.size() when the whole sequence was kept.
struct SequencePrefix {
  std::vector<double> values;
  std::uint64_t length = 0;
  bool complete() const { return values.size() == length; }
};
Result<SequencePrefix> extract_f64_sequence_prefix(PyObject* obj, std::uint64_t limit);
inline auto f64_sequence_prefix(std::uint64_t limit) {
  return [limit](PyObject* o) { return extract_f64_sequence_prefix(o, limit); };
}
Result<std::vector<std::pair<std::string, double>>> extract_f64_dict(PyObject* obj);
Result<std::vector<std::uint64_t>> extract_u64_fixed(PyObject* obj, std::size_t n);
inline Result<std::array<std::uint64_t, 4>> extract_four_u64(PyObject* obj) {
  VESSA_ASSIGN(auto v, extract_u64_fixed(obj, 4));
  return std::array<std::uint64_t, 4>{v[0], v[1], v[2], v[3]};
}

// Convert argument i with `conv`, applying the prefix rule on failure. The
// arrays converted before are re-checked afterwards (see `Args`), and an
// array result is watched from now on.
template <class Conv>
auto arg(const Args& a, std::size_t i, Conv conv) -> decltype(conv(a[i])) {
  auto r = conv(a[i]);
  if (!r.ok()) {
    if (r.error().kind == ErrorKind::Python) return argument_error(a.name(i));
    return r;
  }
  VESSA_TRY(a.check_watched());
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, Result<Array>>)
    a.watch(i, r.value());
  return r;
}

// Optional argument: absent or None gives std::nullopt.
template <class T, class Conv>
Result<std::optional<T>> arg_optional(const Args& a, std::size_t i, Conv conv) {
  if (a.absent(i)) return std::optional<T>{};
  auto r = arg(a, i, conv);
  if (!r.ok()) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// An optional argument with a default: absent takes the default, anything
// given (None included) goes through the conversion.
template <class T, class Conv>
Result<T> arg_or(const Args& a, std::size_t i, Conv conv, T dflt) {
  if (!a[i]) return dflt;
  return arg(a, i, conv);
}

// An optional boolean argument: absent takes the default; None is refused
// like any other non-boolean.
inline Result<bool> bool_or(const Args& a, std::size_t i, bool dflt) {
  return arg_or<bool>(a, i, extract_bool, dflt);
}

// The value type of a converter's `Result`.
template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
template <class Conv>
using converted_t = typename result_value<std::invoke_result_t<Conv&, PyObject*>>::type;

// A tuple (or subclass) of exactly `n` items. Anything else gives the
// conversion TypeError naming 'tuple'; another length gives ValueError
// "expected tuple of length {}, but got tuple of length {}" (which carries no
// argument prefix).
Status check_tuple(PyObject* obj, std::size_t n);

namespace detail {
template <class Conv, class T>
bool convert_item(PyObject* item, Conv& conv, std::optional<T>& slot, Error& err) {
  auto r = conv(item);
  if (!r.ok()) {
    err = std::move(r).error();
    return false;
  }
  slot.emplace(std::move(r).value());
  return true;
}

template <class Tuple, std::size_t... I, class... Conv>
Result<Tuple> tuple_items(PyObject* obj, std::index_sequence<I...>, Conv&... conv) {
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> parts;
  Error err;
  bool ok = true;
  // Left to right; the first failure stops the rest.
  ((ok = ok && convert_item(PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(I)), conv,
                            std::get<I>(parts), err)),
   ...);
  if (!ok) return err;
  return Tuple(std::move(*std::get<I>(parts))...);
}
}  // namespace detail

// A tuple of exactly sizeof...(conv) items, item i converted by conv[i], in
// order. Item failures are the items' own pending Python errors, so `arg()`
// reports an item's TypeError under the argument's name:
//   arg(a, 0, [](PyObject* o) { return extract_tuple(o, extract_i64, extract_str); })
template <class... Conv>
Result<std::tuple<converted_t<Conv>...>> extract_tuple(PyObject* obj, Conv... conv) {
  VESSA_TRY(check_tuple(obj, sizeof...(Conv)));
  return detail::tuple_items<std::tuple<converted_t<Conv>...>>(
      obj, std::index_sequence_for<Conv...>{}, conv...);
}

// ---------------------------------------------------------------------------
// NumPy arrays

enum class Dtype : std::uint8_t { F64, I64, I32, Bool };

// A borrowed NumPy array argument, read in place. `data` points at the first
// element in memory; for a C- or Fortran-contiguous array `flat()` is the
// whole buffer in memory order.
struct Array {
  Ref obj;
  int ndim = 0;
  const Py_ssize_t* shape = nullptr;
  const Py_ssize_t* strides = nullptr;
  char* data = nullptr;
  std::size_t size = 0;  // number of elements
  Dtype dtype = Dtype::F64;
  // Aligned copy of a contiguous buffer that NumPy holds at a misaligned
  // address (a view at an odd byte offset); `data` then points into it.
  std::shared_ptr<std::uint64_t[]> aligned_copy;
  // The shape and strides (ndim each) as they were at conversion; `shape`
  // and `strides` point into it. NumPy's own arrays would not do: Python code
  // run by a later argument's conversion can set the array's shape, strides
  // or dtype in place, which frees them.
  std::shared_ptr<Py_ssize_t[]> layout_copy;
  // Contiguity at conversion, read together with the shape above.
  bool c_contig = false;
  bool f_contig = false;
  // The array's own buffer, element type and flags at conversion, against
  // which `Args::check_watched` compares it.
  const void* source_data = nullptr;
  const void* source_descr = nullptr;
  int source_flags = 0;

  bool c_contiguous() const;
  bool f_contiguous() const;
  bool contiguous() const { return c_contiguous() || f_contiguous(); }
  std::vector<std::size_t> shape_vec() const {
    return std::vector<std::size_t>(shape, shape + ndim);
  }
  template <class T>
  std::span<const T> flat() const {
    return {reinterpret_cast<const T*>(data), size};
  }
  std::span<const double> f64() const { return flat<double>(); }
  std::span<const std::int64_t> i64() const { return flat<std::int64_t>(); }
  // Copy out in row-major (logical) order, whatever the strides.
  template <class T>
  std::vector<T> gather() const;
};

// ndim < 0 accepts any number of dimensions.
Result<Array> extract_array(PyObject* obj, Dtype dtype, int ndim);
inline auto f64_array(int ndim) {
  return [ndim](PyObject* o) { return extract_array(o, Dtype::F64, ndim); };
}
inline auto i64_array(int ndim) {
  return [ndim](PyObject* o) { return extract_array(o, Dtype::I64, ndim); };
}
// The array kinds by name: exact number of dimensions (or any, zero
// included, for `_dyn`), element type equivalent to float64 / int64, neither
// cast nor copied, any strides (contiguity is the caller's test).
inline Result<Array> extract_f64_array_1d(PyObject* o) { return extract_array(o, Dtype::F64, 1); }
inline Result<Array> extract_f64_array_2d(PyObject* o) { return extract_array(o, Dtype::F64, 2); }
inline Result<Array> extract_f64_array_4d(PyObject* o) { return extract_array(o, Dtype::F64, 4); }
inline Result<Array> extract_f64_array_dyn(PyObject* o) { return extract_array(o, Dtype::F64, -1); }
inline Result<Array> extract_i64_array_1d(PyObject* o) { return extract_array(o, Dtype::I64, 1); }
inline Result<Array> extract_i64_array_dyn(PyObject* o) { return extract_array(o, Dtype::I64, -1); }
// Row-major copy of any strided array.
void gather_bytes(const Array& a, std::size_t itemsize, char* out);
template <class T>
std::vector<T> Array::gather() const {
  std::vector<T> out(size);
  if (size) gather_bytes(*this, sizeof(T), reinterpret_cast<char*>(out.data()));
  return out;
}

bool is_ndarray(PyObject* obj);
// The array's dtype equals `dtype` under NumPy's equivalence test.
bool array_has_dtype(PyObject* arr, Dtype dtype);
const char* dtype_name(Dtype dtype);

Error not_contiguous_error();       // ValueError
Error not_contiguous_type_error();  // TypeError

// OverflowError "an array of shape {} does not fit in memory" when the
// element count or byte count of `shape` exceeds the interpreter's size type.
Status check_array_bytes(std::span<const std::size_t> shape, std::size_t itemsize);

// New C-ordered zero-filled float64 array; `out` points at its buffer. A
// shape too large for the interpreter's size type: `check_array_bytes`.
PyResult new_f64_array(std::span<const std::size_t> shape, double** out);
PyResult new_f64_array(std::initializer_list<std::size_t> shape, double** out);
// A 1-D float64 array copied from `values`.
PyResult f64_array_from(std::span<const double> values);
// A 1-D float64 array that takes over `values` without copying.
PyResult vector_to_array(std::vector<double>&& values);
// A C-ordered float64 array of `shape` that takes over `values` (whose length
// must be the product of `shape`) without copying.
PyResult vector_to_array(std::vector<double>&& values, std::span<const std::size_t> shape);
PyResult i64_array_from(std::span<const std::int64_t> values);

// ---------------------------------------------------------------------------
// Python values

inline PyResult to_py(double v) { return checked(PyFloat_FromDouble(v)); }
inline PyResult to_py(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
inline PyResult to_py(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
inline PyResult to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline PyResult to_py(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline PyResult none() { return Ref::borrow(Py_None); }

// Build a tuple from already-made items (any failure propagates).
PyResult make_tuple(std::initializer_list<PyResult> items);
PyResult tuple_from(std::vector<Ref>&& items);
PyResult list_from(std::vector<Ref>&& items);

// Format helpers.
std::string type_name(PyObject* obj);  // the object's type's __name__
std::string shape_list(std::span<const std::size_t> shape);  // "[3, 4, 2]"

// Checked size arithmetic: false on overflow.
inline bool mul_size(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_size(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
bool product_size(std::span<const std::size_t> dims, std::size_t& out);

// ---------------------------------------------------------------------------
// Exposed classes

// Every instance of an exposed class has this layout: the access flag and a
// type-erased record owned by the instance.
struct Object {
  PyObject_HEAD
  std::int64_t access;  // 0 free, >0 shared by that many, -1 exclusive
  void* record;
  void (*drop)(void*);
};

enum class Access : std::uint8_t { Shared, Exclusive };

class Borrow {
 public:
  static Result<Borrow> take(Object* obj, Access mode);
  Borrow(Borrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), mode_(o.mode_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();

 private:
  Borrow(Object* o, Access m) : obj_(o), mode_(m) {}
  Object* obj_;
  Access mode_;
};

template <class Rec>
Rec& record_of(PyObject* self) {
  auto* o = reinterpret_cast<Object*>(self);
  if (!o->record) invariant_failure("instance has no record");
  return *static_cast<Rec*>(o->record);
}

// One entry of a method table or one module function: the CPython
// definition, whose ml_doc holds only the text after the signature line, and
// its Signature (null for a method without parameters besides self).
struct MethodDecl {
  PyMethodDef def;
  const Signature* signature;
};

// A file's share of a class's method table, in table order.
using MethodSlice = std::span<const MethodDecl>;

struct ClassDef {
  const char* name;                 // Python name, e.g. "HistoryStore"
  const Signature* ctor_signature;  // the class's text signature; null: none
  const char* doc;                  // description after the signature
  PyGetSetDef* getset;              // may be null
  newfunc ctor;                     // null: refuse with "No constructor defined for ..."
  lenfunc length;                   // may be null
};

// Once-only cell holding a class's type object and the method table and
// docstrings composed for it.
struct TypeCell {
  PyTypeObject* type = nullptr;
  std::string docstring;
  std::string qualname;
  std::vector<std::string> method_docs;
  std::vector<PyMethodDef> methods;
};

// "name(p1, p2=default)\n--\n\n" for a function, "name($self, ...)" for a
// method (`self` true); an absent Signature has no parameters.
std::string text_signature_line(const char* name, const Signature* sig, bool self);

// The class's type, created on first use with the method table made of
// `slices` in order; each method's docstring is its text signature line
// followed by its description.
Result<PyTypeObject*> get_type(TypeCell& cell, const ClassDef& def,
                               std::initializer_list<MethodSlice> slices);

// A module function's definition with its composed docstring, kept for the
// life of the process.
PyMethodDef* function_def(const MethodDecl& decl);

// A new instance of `type` owning `rec`.
template <class Rec>
PyResult create_instance(PyTypeObject* type, Rec&& rec) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return fetch_error();
  auto* o = reinterpret_cast<Object*>(self);
  o->access = 0;
  o->record = new Rec(std::forward<Rec>(rec));
  o->drop = [](void* p) { delete static_cast<std::remove_cvref_t<Rec>*>(p); };
  return Ref::steal(self);
}

// An argument that must be an instance of an exposed class (or of a
// subclass), held for shared use until this value is dropped: the caller may
// read its record and keep a new reference to what the record shares.
class SharedInstance {
 public:
  SharedInstance(SharedInstance&&) noexcept = default;
  SharedInstance(const SharedInstance&) = delete;
  SharedInstance& operator=(const SharedInstance&) = delete;
  SharedInstance& operator=(SharedInstance&&) = delete;

  PyObject* get() const { return obj_.get(); }
  template <class Rec>
  Rec& record() const {
    return record_of<Rec>(obj_.get());
  }

 private:
  friend Result<SharedInstance> extract_instance(PyObject* obj, PyTypeObject* type);
  SharedInstance(Ref obj, Borrow borrow) : obj_(std::move(obj)), borrow_(std::move(borrow)) {}
  Ref obj_;
  Borrow borrow_;  // released before obj_ is dropped
};

// Another object gives the conversion TypeError "'{}' object cannot be
// converted to '{class name}'" (so `arg()` prefixes it); an instance held
// exclusively gives RuntimeError "Already mutably borrowed" (not prefixed).
Result<SharedInstance> extract_instance(PyObject* obj, PyTypeObject* type);
// The same, the class given by its type getter (`history_store_type`, ...).
Result<SharedInstance> extract_instance(PyObject* obj, Result<PyTypeObject*> (*type_of)());
// Any sequence but a str, item by item in order with `extract_instance`.
Result<std::vector<SharedInstance>> extract_instance_list(PyObject* obj,
                                                          Result<PyTypeObject*> (*type_of)());

// Converters for `arg()`: arg(a, 0, instance_of(history_store_type)).
inline auto instance_of(Result<PyTypeObject*> (*type_of)()) {
  return [type_of](PyObject* o) { return extract_instance(o, type_of); };
}
inline auto instance_list_of(Result<PyTypeObject*> (*type_of)()) {
  return [type_of](PyObject* o) { return extract_instance_list(o, type_of); };
}

// Entry points for method tables.
using MethodBody = PyResult (*)(PyObject* self, Args& args);
using NoArgBody = PyResult (*)(PyObject* self);

PyResult check_instance(PyObject* self, PyTypeObject* type);

template <const Signature& S, TypeCell& Cell, Access A, MethodBody Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return boundary([&]() -> PyResult {
    Args a;
    VESSA_TRY(bind_fastcall(S, args, nargs, kwnames, a));
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self, a);
  });
}

template <TypeCell& Cell, Access A, NoArgBody Body>
PyObject* noarg_entry(PyObject* self, PyObject*) {
  return boundary([&]() -> PyResult {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self);
  });
}

template <const Signature& S, PyResult (*Body)(Args&)>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyResult {
    Args a;
    VESSA_TRY(bind_fastcall(S, args, nargs, kwnames, a));
    return Body(a);
  });
}

// Constructor slot: binds the tuple/dict arguments, then runs Body(type, args).
template <const Signature& S, PyResult (*Body)(PyTypeObject*, Args&)>
PyObject* ctor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyResult {
    Args a;
    VESSA_TRY(bind_tuple(S, args, kwargs, a));
    return Body(type, a);
  });
}

// Property slots: the instance is checked and taken for `A` before the body.
using GetterBody = PyResult (*)(PyObject* self);
using SetterBody = Status (*)(PyObject* self, PyObject* value);  // value null: delete
using LengthBody = Result<Py_ssize_t> (*)(PyObject* self);

template <TypeCell& Cell, Access A, GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) {
  return boundary([&]() -> PyResult {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self);
  });
}

template <TypeCell& Cell, Access A, SetterBody Body>
int setter_entry(PyObject* self, PyObject* value, void*) {
  return boundary_status([&]() -> Status {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self, value);
  });
}

template <TypeCell& Cell, Access A, LengthBody Body>
Py_ssize_t length_entry(PyObject* self) {
  return boundary_len([&]() -> Result<Py_ssize_t> {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self);
  });
}

#define VESSA_METHOD(pyname, sig, cell, access, body, doc)                                   \
  ::vessa::py::MethodDecl {                                                                   \
    {pyname,                                                                                  \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(                          \
         &::vessa::py::method_entry<sig, cell, access, body>)),                               \
     METH_FASTCALL | METH_KEYWORDS, doc},                                                     \
        &sig                                                                                  \
  }
#define VESSA_NOARG_METHOD(pyname, cell, access, body, doc)                                    \
  ::vessa::py::MethodDecl {                                                                    \
    {pyname, &::vessa::py::noarg_entry<cell, access, body>, METH_NOARGS, doc}, nullptr         \
  }
#define VESSA_FUNCTION(pyname, sig, body, doc)                                           \
  ::vessa::py::MethodDecl {                                                               \
    {pyname,                                                                              \
     reinterpret_cast<PyCFunction>(                                                       \
         reinterpret_cast<void (*)(void)>(&::vessa::py::function_entry<sig, body>)),     \
     METH_FASTCALL | METH_KEYWORDS, doc},                                                 \
        &sig                                                                              \
  }

// The pending signals of the process handled now (Ctrl-C raises
// KeyboardInterrupt here): the error when a handler raised. Long native
// loops ask this between units of work so that they can be interrupted.
Status pending_signals();

// Bound self of a module function is the module.
Status add_to_module(PyObject* module, const char* name, PyObject* obj);

}  // namespace vessa::py
