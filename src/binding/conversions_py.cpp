#include "binding/conversions_py.h"

#include <cstdint>
#include <string>

#include "common/format.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Conversions

Result<std::string> type_name(PyObject* obj) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  if (!n) {
    if (!discard_error()) return Error::python();
    return std::string(Py_TYPE(obj)->tp_name);
  }
  const Ref held = Ref::steal(n);
  const char* s = PyUnicode_AsUTF8(n);
  if (!s && !discard_error()) return Error::python();
  return std::string(s ? s : Py_TYPE(obj)->tp_name);
}

bool discard_error() {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised && must_pass_on(raised)) {
    PyErr_SetRaisedException(raised);
    return false;
  }
  const Ref dropped = Ref::steal(raised);
  return true;
}

Error downcast_error(PyObject* obj, const char* target) {
  VESSA_ASSIGN(const std::string name, type_name(obj));
  std::string msg;
  msg.append("'").append(name).append("' object cannot be converted to '");
  msg.append(target).append("'");
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return Error::python();
}

// The conversions below do what CPython's own `PyFloat_AsDouble`,
// `PyNumber_Index` and `PyLong_As*LongLong` do, with the same types accepted,
// the same messages and warnings, but hold every object that Python code
// returns to them (an `__index__` or `__float__` result) in a `Ref` instead of
// releasing it inside the call: its finaliser, which may call the engine,
// then runs at the call's release point, after the call has given its
// instance back.

namespace {

// What an object's `__index__` slot gave (`raw`: a new reference, or null
// with the error set), held and checked as `PyNumber_Index` checks it.
Result<Ref> checked_index_result(PyObject* raw) {
  VESSA_ASSIGN(Ref result, checked(raw));
  if (PyLong_CheckExact(result.get())) return result;
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "__index__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
    return Error::python();
  }
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "__index__ returned non-int (type %.200s).  The ability to return an "
                       "instance of a strict subclass of int is deprecated, and may be removed "
                       "in a future version of Python.",
                       Py_TYPE(result.get())->tp_name) < 0)
    return Error::python();
  return result;
}

}  // namespace

Result<Ref> index_of(PyObject* obj) {
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!nb || !nb->nb_index) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                 Py_TYPE(obj)->tp_name);
    return Error::python();
  }
  return checked_index_result(nb->nb_index(obj));
}

// Out of line, so that the plain float and int paths stay as short as
// before (no frame for the held objects).
namespace {

// `PyFloat_AsDouble` of anything but an exact float.
[[gnu::noinline]] Result<double> f64_of_number(PyObject* obj) {
  // An int's own float conversion, without the float it would make.
  if (PyLong_CheckExact(obj)) {
    const double v = PyLong_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return Error::python();
    return v;
  }
  if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!nb || !nb->nb_float) {
    if (nb && nb->nb_index) {
      VESSA_ASSIGN(Ref index, index_of(obj));
      const double v = PyLong_AsDouble(index.get());
      if (v == -1.0 && PyErr_Occurred()) return Error::python();
      return v;
    }
    PyErr_Format(PyExc_TypeError, "must be real number, not %.50s", Py_TYPE(obj)->tp_name);
    return Error::python();
  }
  VESSA_ASSIGN(Ref result, checked(nb->nb_float(obj)));
  if (!PyFloat_CheckExact(result.get())) {
    if (!PyFloat_Check(result.get())) {
      PyErr_Format(PyExc_TypeError, "%.50s.__float__ returned non-float (type %.50s)",
                   Py_TYPE(obj)->tp_name, Py_TYPE(result.get())->tp_name);
      return Error::python();
    }
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "%.50s.__float__ returned non-float (type %.50s).  The ability to "
                         "return an instance of a strict subclass of float is deprecated, and "
                         "may be removed in a future version of Python.",
                         Py_TYPE(obj)->tp_name, Py_TYPE(result.get())->tp_name) < 0)
      return Error::python();
  }
  return PyFloat_AS_DOUBLE(result.get());
}

// The C integer `Wide` of an int, read by `as_wide` (`PyLong_AsLongLong` or
// `PyLong_AsUnsignedLongLong`), whose -1 may be an error.
template <class Wide, Wide (*as_wide)(PyObject*)>
Result<Wide> wide_of_int(PyObject* i) {
  const Wide v = as_wide(i);
  if (v == static_cast<Wide>(-1) && PyErr_Occurred()) return Error::python();
  return v;
}

// `as_wide` of anything but an int whose `__index__` slot gave something
// other than an exact int: that result (`raw`, null when the slot failed)
// held, checked and converted.
template <class Wide, Wide (*as_wide)(PyObject*)>
[[gnu::noinline]] Result<Wide> wide_of_index_result(PyObject* raw) {
  VESSA_ASSIGN(Ref index, checked_index_result(raw));
  return wide_of_int<Wide, as_wide>(index.get());
}

// The integer of `obj` (an int, or what its `__index__` gives) as `Wide`.
template <class Wide, Wide (*as_wide)(PyObject*)>
[[gnu::always_inline]] inline Result<Wide> extract_wide(PyObject* obj) {
  if (PyLong_Check(obj)) return wide_of_int<Wide, as_wide>(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!nb || !nb->nb_index) [[unlikely]]
    return index_of(obj).error();  // the TypeError
  PyObject* index = nb->nb_index(obj);
  // An exact int (what NumPy's integers give) is released at once: that
  // runs nothing. Anything else, an error included, is held and checked.
  if (!index || !PyLong_CheckExact(index)) [[unlikely]]
    return wide_of_index_result<Wide, as_wide>(index);
  Result<Wide> v = wide_of_int<Wide, as_wide>(index);
  Py_DECREF(index);
  return v;
}

}  // namespace

// A NumPy scalar (a registered plain type) converts to a float through its
// own C slots, which make an exact float or int whose release runs nothing:
// CPython's own conversion, which releases that result inside, serves it.

Result<double> extract_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  if (!is_registered_plain_type(Py_TYPE(obj))) return f64_of_number(obj);
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return Error::python();
  return v;
}

Result<std::int64_t> extract_i64(PyObject* obj) {
  VESSA_ASSIGN(const long long v, (extract_wide<long long, PyLong_AsLongLong>(obj)));
  return static_cast<std::int64_t>(v);
}

Result<std::uint64_t> extract_u64(PyObject* obj) {
  VESSA_ASSIGN(const unsigned long long v,
               (extract_wide<unsigned long long, PyLong_AsUnsignedLongLong>(obj)));
  return static_cast<std::uint64_t>(v);
}

namespace {
// A type whose `__module__` cannot be read (a metaclass may make the read
// raise) or whose name cannot be made is not NumPy's bool.
Result<bool> is_numpy_bool_type(PyTypeObject* t) {
  Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!mod) {
    if (!discard_error()) return Error::python();
    return false;
  }
  const bool from_numpy =
      PyUnicode_Check(mod.get()) && PyUnicode_CompareWithASCIIString(mod.get(), "numpy") == 0;
  if (!from_numpy) return false;
  PyObject* name = PyType_GetName(t);
  if (!name) {
    if (!discard_error()) return Error::python();
    return false;
  }
  bool ok = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name, "bool") == 0;
  Py_DECREF(name);
  return ok;
}
}  // namespace

Result<bool> extract_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (PyBool_Check(obj)) return PyObject_IsTrue(obj) == 1;
  VESSA_ASSIGN(const bool numpy_bool, is_numpy_bool_type(Py_TYPE(obj)));
  if (numpy_bool) {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_bool) {
      VESSA_ASSIGN(const std::string name, type_name(obj));
      std::string msg = "object of type '" + name + "' does not define a '__bool__' conversion";
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return Error::python();
    }
    int t = PyObject_IsTrue(obj);
    if (t < 0) return Error::python();
    return t == 1;
  }
  return downcast_error(obj, "bool");
}

Result<std::string> extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return downcast_error(obj, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) return Error::python();
  return std::string(s, static_cast<std::size_t>(len));
}

Status check_sequence(PyObject* obj, const char* what) {
  if (PyUnicode_Check(obj)) {
    std::string msg = std::string("a str cannot be taken as ") + what;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return Error::python();
  }
  if (!PySequence_Check(obj)) return downcast_error(obj, "Sequence");
  return {};
}

namespace {

// The `__len__` a class defines in Python (a new reference), found as the
// type's length slot finds it; null when its length is the C function of a
// built-in or extension type, which makes no Python object.
Result<Ref> python_len_method(PyTypeObject* type) {
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !type->tp_as_sequence ||
      !type->tp_as_sequence->sq_length)
    return Ref();
  static PyObject* name = nullptr;  // made once (the lock held) and kept for the process
  if (!name && !(name = PyUnicode_InternFromString("__len__"))) return Error::python();
  Ref found = Ref::steal(_PyType_LookupRef(type, name));
  // A slot wrapper stands for a C length function: calling the slot runs it.
  if (!found || Py_IS_TYPE(found.get(), &PyWrapperDescr_Type)) return Ref();
  return found;
}

// The length slot that CPython fills from a Python `__len__`, done here so
// that the method's result (and the result of its `__index__`) is held:
// the method called as the slot calls it (unbound when it is a method
// descriptor, else bound through its `__get__`), its result taken as an
// index, refused when negative or beyond Py_ssize_t.
Result<Py_ssize_t> call_python_len(PyObject* obj, PyObject* method) {
  Ref result;
  if (PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    VESSA_ASSIGN(result, checked(PyObject_Vectorcall(method, &obj, 1, nullptr)));
  } else {
    Ref bound = Ref::borrow(method);
    if (descrgetfunc get = Py_TYPE(method)->tp_descr_get) {
      VESSA_ASSIGN(bound, checked(get(method, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)))));
    }
    VESSA_ASSIGN(result, checked(PyObject_Vectorcall(bound.get(), nullptr, 0, nullptr)));
  }
  VESSA_ASSIGN(Ref index, index_of(result.get()));
  if (_PyLong_Sign(index.get()) < 0) {
    PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
    return Error::python();
  }
  const Py_ssize_t n = PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
  if (n < 0) return Error::python();
  return n;
}

}  // namespace

Result<Py_ssize_t> sequence_size(PyObject* obj) {
  // Only a class defined in Python (a heap type) has a `__len__` in Python.
  if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_HEAPTYPE)) [[unlikely]] {
    VESSA_ASSIGN(Ref method, python_len_method(Py_TYPE(obj)));
    if (method) return call_python_len(obj, method.get());
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return Error::python();
  return n;
}

Result<Py_ssize_t> length_hint(PyObject* obj) {
  Result<Py_ssize_t> n = sequence_size(obj);
  if (n.ok()) return n;
  if (!PyErr_ExceptionMatches(PyExc_TypeError) || !discard_error()) return std::move(n).error();
  return Py_ssize_t{-1};
}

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
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));
  VESSA_ASSIGN(out.values, iterate<double>(obj, extract_f64, keep, &out.length));
  return out;
}

Result<std::vector<std::pair<std::string, double>>> extract_f64_dict(PyObject* obj) {
  if (!PyDict_Check(obj)) return downcast_error(obj, "dict");
  std::vector<std::pair<std::string, double>> out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // Held while converted: a value's `__float__` may change the dict.
    const Ref key_held = Ref::borrow(key);
    const Ref value_held = Ref::borrow(value);
    VESSA_ASSIGN(std::string k, extract_str(key));
    VESSA_ASSIGN(double v, extract_f64(value));
    out.emplace_back(std::move(k), v);
  }
  return out;
}

Result<std::vector<std::uint64_t>> extract_u64_fixed(PyObject* obj, std::size_t n) {
  if (!PySequence_Check(obj)) return downcast_error(obj, "Sequence");
  VESSA_ASSIGN(const Py_ssize_t len, sequence_size(obj));
  if (static_cast<std::size_t>(len) != n) {
    std::string msg = "expected a sequence of length " + std::to_string(n) + " (got " +
                      std::to_string(len) + ")";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return Error::python();
  }
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    VESSA_ASSIGN(const Ref item, checked(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i))));
    VESSA_ASSIGN(out[i], extract_u64(item.get()));
  }
  return out;
}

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

PyResult tuple_from(std::vector<Ref>&& items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (!t) return fetch_error();
  for (std::size_t i = 0; i < items.size(); ++i)
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i].release());
  return Ref::steal(t);
}

PyResult list_from(std::vector<Ref>&& items) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!l) return fetch_error();
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), items[i].release());
  return Ref::steal(l);
}

std::string shape_list(std::span<const std::size_t> shape) { return format_u64_list(shape); }

bool product_size(std::span<const std::size_t> dims, std::size_t& out) {
  std::size_t p = 1;
  for (std::size_t d : dims)
    if (!mul_size(p, d, p)) return false;
  out = p;
  return true;
}

}  // namespace vessa::py
