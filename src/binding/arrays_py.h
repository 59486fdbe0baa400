// NumPy arrays: arguments read in place (`Array`, watched until the call
// ends, see `Args`) and the arrays the engine hands back.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "binding/arguments_py.h"

namespace vessa::py {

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
// `n` items of `Item` bytes starting at `src`, `stride` bytes apart (any
// sign, zero included, any alignment), into `out`.
template <std::size_t Item>
void copy_strided(const char* src, Py_ssize_t stride, std::size_t n, char* out) {
  if (stride == static_cast<Py_ssize_t>(Item)) {
    std::memcpy(out, src, n * Item);
    return;
  }
  // Byte copies: the buffer may sit at an odd address.
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(out + i * Item, src + static_cast<Py_ssize_t>(i) * stride, Item);
}

// Row-major copy of an array of `Item`-byte elements, whatever its number of
// dimensions, strides and alignment, walking the last dimension as a strided
// row instead of recomputing every offset.
template <std::size_t Item>
void gather_bytes(const Array& a, char* out) {
  if (a.size == 0) return;
  const int nd = a.ndim;
  if (a.c_contiguous() || nd == 0) {
    std::memcpy(out, a.data, a.size * Item);
    return;
  }
  // Odometer over every dimension but the last; each step copies one row.
  const auto row = static_cast<std::size_t>(a.shape[nd - 1]);
  const Py_ssize_t row_stride = a.strides[nd - 1];
  std::vector<Py_ssize_t> idx(static_cast<std::size_t>(nd), 0);
  Py_ssize_t off = 0;
  for (std::size_t n = 0; n < a.size; n += row) {
    copy_strided<Item>(a.data + off, row_stride, row, out + n * Item);
    for (int d = nd - 2; d >= 0; --d) {
      off += a.strides[d];
      if (++idx[d] < a.shape[d]) break;
      off -= idx[d] * a.strides[d];
      idx[d] = 0;
    }
  }
}

template <class T>
std::vector<T> Array::gather() const {
  std::vector<T> out(size);
  gather_bytes<sizeof(T)>(*this, reinterpret_cast<char*>(out.data()));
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

}  // namespace vessa::py
