/*
 * Implements the attribute readers declared in the header. Each looks an attribute up, then
 * converts it to an owned C++ value. Scalars are tried by direct conversion first and fall back to
 * the value's item() method. Arrays are extracted as NumPy arrays of the required dtype, checked
 * for contiguity and gathered into a flat vector.
 */
#include "model/contract_readers_py.h"
#include "binding/arrays_py.h"
#include "binding/conversions_py.h"

#include <cstring>

namespace vessa::py {

namespace {

// The value's item() result, or the exception of its lookup or call.
PyResult call_item(PyObject* value) { return checked(PyObject_CallMethod(value, "item", nullptr)); }

template <class T>
Result<std::vector<T>> copy_array(PyObject* value, Dtype dtype) {
  VESSA_ASSIGN(Array arr, extract_array(value, dtype, -1));
  // A strided view that is neither C- nor F-contiguous is refused before any copy is made.
  if (!arr.contiguous()) return not_contiguous_type_error();
  // gather() copies a C-ordered buffer with memcpy and walks the strides of
  // any other layout in row-major order of the logical indices.
  return arr.gather<T>();
}

}  // namespace

PyResult getattr_object(PyObject* source, const char* name) {
  return checked(PyObject_GetAttrString(source, name));
}

Result<double> f64_with_item(PyObject* value) {
  auto direct = extract_f64(value);
  // The item() fallback runs only when the direct conversion failed and discard_error() cleared
  // its exception. When it reports that the exception must pass on, the failed direct result is
  // returned with that exception still pending.
  if (direct.ok() || !discard_error()) return direct;
  VESSA_ASSIGN(Ref item, call_item(value));
  // The item() result goes through the same direct conversion once more. A failure there is
  // returned as is, with no further fallback.
  return extract_f64(item.get());
}

Result<std::int64_t> i64_with_item(PyObject* value) {
  auto direct = extract_i64(value);
  if (direct.ok() || !discard_error()) return direct;
  VESSA_ASSIGN(Ref item, call_item(value));
  return extract_i64(item.get());
}

// The value-level form of getattr_f64_array, for values that were not obtained by an attribute
// lookup.
Result<std::vector<double>> copy_f64_array(PyObject* value) { return copy_array<double>(value, Dtype::F64); }

Result<double> getattr_f64(PyObject* source, const char* name) {
  VESSA_ASSIGN(Ref v, getattr_object(source, name));
  return f64_with_item(v.get());
}

Result<std::int64_t> getattr_i64(PyObject* source, const char* name) {
  VESSA_ASSIGN(Ref v, getattr_object(source, name));
  return i64_with_item(v.get());
}

Result<bool> getattr_bool(PyObject* source, const char* name) {
  VESSA_ASSIGN(Ref v, getattr_object(source, name));
  return extract_bool(v.get());
}

Result<std::vector<double>> getattr_f64_array(PyObject* source, const char* name) {
  VESSA_ASSIGN(Ref v, getattr_object(source, name));
  return copy_array<double>(v.get(), Dtype::F64);
}

Result<std::vector<std::int64_t>> getattr_i64_array(PyObject* source, const char* name) {
  VESSA_ASSIGN(Ref v, getattr_object(source, name));
  return copy_array<std::int64_t>(v.get(), Dtype::I64);
}

Result<std::vector<std::uint8_t>> getattr_bool_array(PyObject* source, const char* name) {
  VESSA_ASSIGN(Ref v, getattr_object(source, name));
  // Bool-dtype arrays are copied byte for byte into uint8 elements before the normalisation below.
  VESSA_ASSIGN(auto bytes, copy_array<std::uint8_t>(v.get(), Dtype::Bool));
  // NumPy stores booleans as one byte; normalise anything nonzero to 1.
  for (auto& b : bytes) b = b ? 1 : 0;
  return bytes;
}

Result<std::vector<std::string>> getattr_str_list(PyObject* source, const char* name) {
  VESSA_ASSIGN(Ref v, getattr_object(source, name));
  return extract_str_list(v.get());
}

}  // namespace vessa::py
