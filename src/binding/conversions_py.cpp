#include "binding/conversions_py.h"

#include <cstdint>
#include <string>

#include "common/format.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Conversions

std::string type_name(PyObject* obj) {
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

Error downcast_error(PyObject* obj, const char* target) {
  std::string msg;
  msg.append("'").append(type_name(obj)).append("' object cannot be converted to '");
  msg.append(target).append("'");
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return Error::python();
}

Result<double> extract_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return Error::python();
  return v;
}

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

Result<Py_ssize_t> length_hint(PyObject* obj) {
  const Py_ssize_t n = PySequence_Size(obj);
  if (n >= 0) return n;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Error::python();
  PyErr_Clear();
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
    VESSA_ASSIGN(std::string k, extract_str(key));
    VESSA_ASSIGN(double v, extract_f64(value));
    out.emplace_back(std::move(k), v);
  }
  return out;
}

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
