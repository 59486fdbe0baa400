#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL vessa_ARRAY_API
#include "binding/buffer_reader_py.h"

#include <cstring>

#include <numpy/arrayobject.h>

namespace vessa::py {

namespace {

// Items [0, n) of elements of type T, `stride` bytes apart from `src`, as
// doubles. Byte copies: the buffer may sit at an odd address.
template <class T>
void widen_strided(const char* src, Py_ssize_t stride, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, src + static_cast<Py_ssize_t>(i) * stride, sizeof(T));
    out[i] = static_cast<double>(v);
  }
}

// The element type of a native-order array of this NumPy type and size, if
// it is one that is read in place.
std::optional<NativeItem> native_item_of(int type_num, npy_intp item_size) {
  const bool is_signed = PyTypeNum_ISSIGNED(type_num);
  if (PyTypeNum_ISINTEGER(type_num)) {
    switch (item_size) {
      case 1: return is_signed ? NativeItem::I8 : NativeItem::U8;
      case 2: return is_signed ? NativeItem::I16 : NativeItem::U16;
      case 4: return is_signed ? NativeItem::I32 : NativeItem::U32;
      case 8: return is_signed ? NativeItem::I64 : NativeItem::U64;
      default: return std::nullopt;
    }
  }
  if (type_num == NPY_DOUBLE) return NativeItem::F64;
  if (type_num == NPY_FLOAT) return NativeItem::F32;
  return std::nullopt;
}

}  // namespace

std::vector<double> NativeVector::copy() const {
  std::vector<double> out(size_);
  if (size_) copy_range(0, size_, out.data());
  return out;
}

void NativeVector::copy_range(std::size_t first, std::size_t n, double* out) const {
  const char* src = first_ + static_cast<Py_ssize_t>(first) * stride_;
  switch (item_) {
    case NativeItem::F64:
      copy_strided<sizeof(double)>(src, stride_, n, reinterpret_cast<char*>(out));
      return;
    case NativeItem::F32: return widen_strided<float>(src, stride_, n, out);
    case NativeItem::I8: return widen_strided<std::int8_t>(src, stride_, n, out);
    case NativeItem::I16: return widen_strided<std::int16_t>(src, stride_, n, out);
    case NativeItem::I32: return widen_strided<std::int32_t>(src, stride_, n, out);
    case NativeItem::I64: return widen_strided<std::int64_t>(src, stride_, n, out);
    case NativeItem::U8: return widen_strided<std::uint8_t>(src, stride_, n, out);
    case NativeItem::U16: return widen_strided<std::uint16_t>(src, stride_, n, out);
    case NativeItem::U32: return widen_strided<std::uint32_t>(src, stride_, n, out);
    case NativeItem::U64: return widen_strided<std::uint64_t>(src, stride_, n, out);
  }
}

std::optional<NativeVector> native_vector(PyObject* obj) {
  // `is_ndarray` loads the NumPy API table on first use.
  if (!is_ndarray(obj) || Py_TYPE(obj) != &PyArray_Type) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(a) != 1) return std::nullopt;
  // Built-in types in native byte order: their items are exactly the
  // buffer's elements. A byte-swapped one is converted item by item.
  const PyArray_Descr* d = PyArray_DESCR(a);
  if (!PyArray_ISNBO(d->byteorder)) return std::nullopt;
  const std::optional<NativeItem> item = native_item_of(d->type_num, PyArray_ITEMSIZE(a));
  if (!item) return std::nullopt;
  return NativeVector(static_cast<const char*>(PyArray_DATA(a)), PyArray_STRIDE(a, 0),
                      static_cast<std::size_t>(PyArray_DIM(a, 0)), *item);
}

}  // namespace vessa::py
