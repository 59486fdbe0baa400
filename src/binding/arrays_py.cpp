#define PY_ARRAY_UNIQUE_SYMBOL vessa_ARRAY_API
#include "binding/arrays_py.h"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/messages.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Watched array arguments

namespace {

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

Args::Args() : watch_base_(watch_list().size()) {}

Args::~Args() {
  std::vector<ArrayWatch>& list = watch_list();
  if (list.size() > watch_base_)
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(watch_base_), list.end());
}

void Args::watch(std::size_t i, const Array& arr) const {
  watch_list().push_back(ArrayWatch{arr.obj, arr.source_data, arr.source_descr,
                                    arr.source_flags, arr.ndim, arr.layout_copy, name(i)});
}
// ---------------------------------------------------------------------------
// NumPy

namespace {

// NumPy's numeric scalars free nothing but their own memory (no finaliser,
// no weak references, no attributes), so a last reference to one of these
// exact types is released at once instead of being kept for the release
// point: a call that reads an array of another dtype item by item pulls one
// per item.
void register_numpy_scalar_types() {
  PyTypeObject* const types[] = {
      &PyDoubleArrType_Type,     &PyLongArrType_Type,      &PyFloatArrType_Type,
      &PyBoolArrType_Type,       &PyIntArrType_Type,       &PyLongLongArrType_Type,
      &PyULongArrType_Type,      &PyUIntArrType_Type,      &PyULongLongArrType_Type,
      &PyHalfArrType_Type,       &PyLongDoubleArrType_Type, &PyByteArrType_Type,
      &PyShortArrType_Type,      &PyUByteArrType_Type,     &PyUShortArrType_Type,
      &PyCFloatArrType_Type,     &PyCDoubleArrType_Type,   &PyCLongDoubleArrType_Type,
  };
  register_plain_types(types);
}

void ensure_numpy() {
  if (PyArray_API) return;
  // NumPy 2 moved its core package; read the major version to pick the path.
  int major = 2;
  if (PyObject* np = PyImport_ImportModule("numpy")) {
    if (PyObject* ver = PyObject_GetAttrString(np, "__version__")) {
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
  register_numpy_scalar_types();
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

PyArray_Descr* descr_of(Dtype d) {
  static PyArray_Descr* cache[4] = {nullptr, nullptr, nullptr, nullptr};
  auto i = static_cast<std::size_t>(d);
  if (!cache[i]) cache[i] = PyArray_DescrFromType(npy_type(d));  // kept for the process
  return cache[i];
}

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

bool array_has_dtype(PyObject* arr, Dtype dtype) {
  ensure_numpy();
  if (!PyArray_Check(arr)) return false;
  return PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(arr)), descr_of(dtype));
}

bool Array::c_contiguous() const { return c_contig; }
bool Array::f_contiguous() const { return f_contig; }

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
  out.layout_copy = std::make_shared<Py_ssize_t[]>(2 * nd + 1);
  std::copy_n(PyArray_SHAPE(a), nd, out.layout_copy.get());
  std::copy_n(PyArray_STRIDES(a), nd, out.layout_copy.get() + nd);
  out.shape = out.layout_copy.get();
  out.strides = out.layout_copy.get() + nd;
  out.c_contig = PyArray_IS_C_CONTIGUOUS(a);
  out.f_contig = PyArray_IS_F_CONTIGUOUS(a);
  out.data = static_cast<char*>(PyArray_DATA(a));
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
    out.aligned_copy = std::make_shared<std::uint64_t[]>((bytes + 7) / 8);
    std::memcpy(out.aligned_copy.get(), out.data, bytes);
    out.data = reinterpret_cast<char*>(out.aligned_copy.get());
  }
  return out;
}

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

Error not_contiguous_error() { return Error::value(kNotContiguousMessage); }
Error not_contiguous_type_error() { return Error::type(kNotContiguousMessage); }

Status check_array_bytes(std::span<const std::size_t> shape, std::size_t itemsize) {
  std::size_t n = 0, bytes = 0;
  if (!product_size(shape, n) || !mul_size(n, itemsize, bytes) ||
      bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX))
    return Error::overflow("an array of shape " + shape_list(shape) +
                           " does not fit in memory");
  return {};
}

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

PyResult vector_to_array(std::vector<double>&& values, std::span<const std::size_t> shape) {
  std::size_t n = 0;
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
    Py_DECREF(cap);
    return fetch_error();
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), cap) < 0) {  // steals cap
    Py_DECREF(arr);
    return fetch_error();
  }
  return Ref::steal(arr);
}

}  // namespace vessa::py
