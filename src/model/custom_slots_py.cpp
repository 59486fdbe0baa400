/*
 * Converts between Python values and TypedValue, and between dicts and CustomSlots. Going in,
 * bool, int and float map to their scalar kinds, and anything else is handed to float64 array
 * extraction and gathered into a tensor. Coming out, scalars become fresh Python objects. Tensors
 * become new float64 arrays once their shape is checked against their data length, with NumPy
 * itself reporting any mismatch. The dict functions apply the single-value conversions entry by
 * entry and stop at the first failure.
 */
#include "model/custom_slots_py.h"

#include <cstring>
#include <new>
#include <string>

#include "binding/arrays_py.h"
#include "common/format.h"
#include "model/contract_readers_py.h"

namespace vessa::py {

namespace {

Result<TypedValue> tensor_from_array(PyObject* value) {
  VESSA_ASSIGN(Array arr, extract_array(value, Dtype::F64, -1));
  // Arrays with more dimensions than kMaxTensorDims (32) are refused before any element is copied.
  if (static_cast<std::size_t>(arr.ndim) > kMaxTensorDims)
    return Error::value("custom slot tensors have at most " + std::to_string(kMaxTensorDims) +
                        " dimensions, got " + std::to_string(arr.ndim));
  // The shape is taken before the gather, so a tensor keeps its logical shape even when the source
  // array is a strided or Fortran-ordered view.
  std::vector<std::uint64_t> shape(arr.shape, arr.shape + arr.ndim);
  // A broadcast view can describe far more values than its buffer holds; the
  // copy is what may not fit, and that is the caller's error, not ours.
  std::vector<double> data;
  try {
    data = arr.gather<double>();
  } catch (const std::bad_alloc&) {
    // arr.size is the logical element count, so the message reports how many values the copy would
    // have needed.
    return Error::overflow("custom slot tensor of " + std::to_string(arr.size) +
                           " values does not fit in memory");
  }
  return TypedValue::tensor(std::move(shape), std::move(data));
}

// NumPy's own description of why `data` does not fill `shape`.
Error shape_error(const TensorValue& t) {
  // The shape is rebuilt as a Python tuple and NumPy is asked to reshape the flat data. The caller
  // then receives NumPy's own exception for the mismatch, and any failure while building the tuple
  // or array is returned instead.
  std::vector<Ref> dims;
  for (std::uint64_t d : t.shape) {
    auto r = to_py(d);
    if (!r.ok()) return std::move(r).error();
    dims.push_back(std::move(r).value());
  }
  auto shape = tuple_from(std::move(dims));
  if (!shape.ok()) return std::move(shape).error();
  auto flat = f64_array_from(t.data);
  if (!flat.ok()) return std::move(flat).error();
  PyObject* reshaped = PyObject_CallMethod(flat->get(), "reshape", "(O)", shape->get());
  if (!reshaped) return fetch_error();
  // If NumPy accepts the reshape anyway, its result is dropped and a ValueError in NumPy's wording
  // is built from the stored sizes.
  Py_DECREF(reshaped);
  return Error::value("cannot reshape array of size " + std::to_string(t.data.size()) +
                      " into shape (" + join_decimal(std::span<const std::uint64_t>(t.shape)) + ")");
}

PyResult tensor_to_py(const TensorValue& t) {
  std::size_t count = 0;
  std::vector<std::size_t> shape(t.shape.begin(), t.shape.end());
  // A shape whose product cannot be formed, or whose product differs from the data length, goes to
  // shape_error. For example, shape {2, 3} with 5 values fails because 6 ≠ 5.
  if (!product_size(shape, count) || count != t.data.size()) return shape_error(t);
  double* out = nullptr;
  VESSA_ASSIGN(Ref arr, new_f64_array(std::span<const std::size_t>(shape), &out));
  // An empty product copies nothing, so memcpy is never handed the pointers of an empty buffer.
  if (count) std::memcpy(out, t.data.data(), count * sizeof(double));
  return arr;
}

}  // namespace

Result<TypedValue> typed_value_from_py(PyObject* value) {
  // Bool is tested before int because Python's bool is an int subclass; in the other order True
  // would become the Int 1.
  if (PyBool_Check(value)) return TypedValue::boolean(value == Py_True);
  if (PyLong_Check(value)) {
    // Integers outside the long long range raise OverflowError. The -1 check together with
    // PyErr_Occurred tells that case apart from a genuine -1.
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return Error::python();
    return TypedValue::integer(static_cast<std::int64_t>(v));
  }
  // Float subclasses are accepted and stored by their float64 value.
  if (PyFloat_Check(value)) return TypedValue::real(PyFloat_AS_DOUBLE(value));
  // Everything else, None and str included, is tried as a float64 array, and the array extraction
  // reports the error.
  return tensor_from_array(value);
}

PyResult typed_value_to_py(const TypedValue& value) {
  switch (value.kind()) {
    case TypedValue::Kind::Bool: return to_py_bool(value.as_bool());
    case TypedValue::Kind::Int: return to_py(value.as_int());
    case TypedValue::Kind::Float: return to_py(value.as_float());
    case TypedValue::Kind::Tensor: return tensor_to_py(value.as_tensor());
  }
  invariant_failure("unknown custom slot kind");
}

Result<CustomSlots> custom_slots_from_dict(PyObject* value) {
  if (!PyDict_Check(value)) return downcast_error(value, "dict");
  // A snapshot of the entries in the dict's own order.
  VESSA_ASSIGN(Ref items, checked(PyDict_Items(value)));
  CustomSlots slots;
  // PyDict_Items returns a list of key-value 2-tuples, so the unchecked list and tuple macros
  // apply. Working on this snapshot keeps the loop independent of later changes to the dict.
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* item = PyTuple_GET_ITEM(pair, 1);
    // A non-str key, or a value that cannot be converted, ends the whole conversion; no partial
    // map is returned.
    VESSA_ASSIGN(std::string name, extract_str(key));
    VESSA_ASSIGN(TypedValue v, typed_value_from_py(item));
    // insert_or_assign makes a later entry with the same name replace an earlier one.
    slots.insert_or_assign(std::move(name), std::move(v));
  }
  return slots;
}

PyResult custom_slots_to_dict(const CustomSlots& slots) {
  VESSA_ASSIGN(Ref dict, checked(PyDict_New()));
  // Entries are inserted in the map's unspecified iteration order, so the resulting dict's key
  // order is not fixed.
  for (const auto& [name, value] : slots) {
    VESSA_ASSIGN(Ref key, to_py(std::string_view(name)));
    VESSA_ASSIGN(Ref obj, typed_value_to_py(value));
    // A failed insertion returns the pending Python exception.
    if (PyDict_SetItem(dict.get(), key.get(), obj.get()) < 0) return fetch_error();
  }
  return dict;
}

Result<CustomSlots> read_custom_slots_attr(PyObject* source) {
  // The attribute is looked up with the generic lookup, so a property may compute it. The value
  // must then be a dict.
  VESSA_ASSIGN(Ref v, getattr_object(source, "custom_slots"));
  return custom_slots_from_dict(v.get());
}

}  // namespace vessa::py
