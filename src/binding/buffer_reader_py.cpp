#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL vessa_ARRAY_API
#include "binding/buffer_reader_py.h"

#include <numpy/arrayobject.h>

#include <cstring>

namespace vessa::py {

namespace {

// `n` doubles starting at `src`, `stride` bytes apart (any sign, zero
// included, any alignment), into `out`.
void copy_strided(const char* src, Py_ssize_t stride, std::size_t n, double* out) {
  if (stride == static_cast<Py_ssize_t>(sizeof(double))) {
    std::memcpy(out, src, n * sizeof(double));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Byte copies: the buffer may sit at an odd address.
    std::memcpy(out + i, src + static_cast<Py_ssize_t>(i) * stride, sizeof(double));
  }
}

}  // namespace

std::vector<double> NativeF64Vector::copy() const {
  std::vector<double> out(size_);
  if (size_) copy_range(0, size_, out.data());
  return out;
}

void NativeF64Vector::copy_range(std::size_t first, std::size_t n, double* out) const {
  copy_strided(first_ + static_cast<Py_ssize_t>(first) * stride_, stride_, n, out);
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

std::vector<double> gather_f64_rows(const Array& a) {
  std::vector<double> out(a.size);
  if (a.size == 0) return out;
  if (a.c_contiguous()) {
    std::memcpy(out.data(), a.data, a.size * sizeof(double));
    return out;
  }
  const int nd = a.ndim;
  if (nd == 0) {
    std::memcpy(out.data(), a.data, sizeof(double));
    return out;
  }
  // Odometer over every dimension but the last; each step copies one row.
  const auto row = static_cast<std::size_t>(a.shape[nd - 1]);
  const Py_ssize_t row_stride = a.strides[nd - 1];
  std::vector<Py_ssize_t> idx(static_cast<std::size_t>(nd), 0);
  Py_ssize_t off = 0;
  for (std::size_t n = 0; n < a.size; n += row) {
    copy_strided(a.data + off, row_stride, row, out.data() + n);
    for (int d = nd - 2; d >= 0; --d) {
      off += a.strides[d];
      if (++idx[d] < a.shape[d]) break;
      off -= idx[d] * a.strides[d];
      idx[d] = 0;
    }
  }
  return out;
}

}  // namespace vessa::py
