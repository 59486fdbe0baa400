// Conversions between Python objects and plain values: the argument
// converters (each returns the pending Python error on failure), the reading
// of sequences item by item, and the making of Python values.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/boundary_py.h"
#include "binding/pass_on_py.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Conversions (each returns the pending Python error on failure)

Error downcast_error(PyObject* obj, const char* target);

// Where a contract drops an ordinary exception: takes the pending Python
// error off and drops it as any other object (its traceback's frames may hold
// objects whose finalisers call the engine), and gives true. An exception
// that must pass on (`must_pass_on`) stays pending and gives false, and the
// caller ends with it:
//   if (!discard_error()) return Error::python();
[[nodiscard]] bool discard_error();

// What Python code returns to a conversion (an `__index__`, `__float__` or
// `__len__` result, an iterator, an item) is held in a `Ref`, so that a last
// reference to it is released at its scope's release point rather than inside
// the conversion: its finaliser may call the engine. In an entry that is the
// entry's end, and the finaliser finds the call's instance given back; in a
// callback step (a hook state read back) it is the step's end, while the run
// that called the callback still holds its instance, so a call the finaliser
// makes on that session is refused as any nested call of it is. A plain
// value (`is_plain_value`: a float, an int, a NumPy scalar, ...) runs no
// Python code when released and goes at once. The types accepted, the
// messages and the warnings are CPython's own (`PyFloat_AsDouble`,
// `PyNumber_Index`, `PySequence_Size`).

// `obj` as an int: itself when it is one, else its `__index__` result (an
// int, or an instance of a subclass after the DeprecationWarning CPython
// gives); TypeError for anything else.
Result<Ref> index_of(PyObject* obj);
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
// Sequences

// A sequence other than str, or the matching TypeError.
Status check_sequence(PyObject* obj, const char* what);

// The sequence's length, as `PySequence_Size` gives it.
Result<Py_ssize_t> sequence_size(PyObject* obj);

// The sequence's length, or -1 when it has none. Only a TypeError (no
// length defined) is taken as "none"; any other exception raised by
// `__len__` (KeyboardInterrupt, MemoryError, ...) is the caller's to see.
Result<Py_ssize_t> length_hint(PyObject* obj);

// Gives up `r` in a conversion's ordinary flow, right after a CPython call
// returned to this thread, which therefore has its thread state: a reference
// that is not the last (a list's item), or one to a plain value (a NumPy
// array's item), goes at once, without the question a `Ref` dropped
// anywhere must ask; any other last one is dropped as a `Ref` drops it.
inline void drop_pulled(Ref& r) {
  PyObject* p = r.release();
  if (Py_REFCNT(p) > 1 || is_plain_value(p)) [[likely]] {
    Py_DECREF(p);
    return;
  }
  drop_reference(p);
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
  VESSA_ASSIGN(const Ref it, checked(PyObject_GetIter(obj)));
  std::uint64_t count = 0;
  while (PyObject* next = PyIter_Next(it.get())) {
    Ref item = Ref::steal(next);
    ++count;
    if (out.size() > limit) {
      // Over the limit and no stated length beyond it: the rest is only
      // counted, not kept.
      drop_pulled(item);
      continue;
    }
    auto r = conv(item.get());
    if (!r.ok()) return std::move(r).error();
    drop_pulled(item);
    out.push_back(std::move(r).value());
    if (out.size() > limit && hint >= 0 && static_cast<std::uint64_t>(hint) > limit) {
      count = static_cast<std::uint64_t>(hint);
      break;
    }
  }
  if (PyErr_Occurred()) return Error::python();
  if (length) *length = count;
  return out;
}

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
// The object's type's __name__ (its C name when the name cannot be read as
// UTF-8; the pending error when the text cannot be made).
Result<std::string> type_name(PyObject* obj);
std::string shape_list(std::span<const std::size_t> shape);  // "[3, 4, 2]"

// Checked size arithmetic: false on overflow.
inline bool mul_size(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_size(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
bool product_size(std::span<const std::size_t> dims, std::size_t& out);

}  // namespace vessa::py
