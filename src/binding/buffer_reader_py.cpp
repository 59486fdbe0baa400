#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL vessa_ARRAY_API
#include "binding/buffer_reader_py.h"

#include <numpy/arrayobject.h>

namespace vessa::py {

std::vector<double> NativeF64Vector::copy() const {
  std::vector<double> out(size_);
  if (size_) copy_range(0, size_, out.data());
  return out;
}

void NativeF64Vector::copy_range(std::size_t first, std::size_t n, double* out) const {
  copy_strided<sizeof(double)>(first_ + static_cast<Py_ssize_t>(first) * stride_, stride_, n,
                               reinterpret_cast<char*>(out));
}

std::optional<NativeF64Vector> native_f64_vector(PyObject* obj) {
  // `is_ndarray` loads the NumPy API table on first use.
  if (!is_ndarray(obj) || Py_TYPE(obj) != &PyArray_Type) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(a) != 1) return std::nullopt;
  // The built-in double type in native byte order: its items are exactly
  // the buffer's doubles. A byte-swapped one is converted item by item.
  const PyArray_Descr* d = PyArray_DESCR(a);
  if (d->type_num != NPY_DOUBLE || !PyArray_ISNBO(d->byteorder)) return std::nullopt;
  return NativeF64Vector(static_cast<const char*>(PyArray_DATA(a)), PyArray_STRIDE(a, 0),
                         static_cast<std::size_t>(PyArray_DIM(a, 0)));
}

}  // namespace vessa::py
