/*
 * Converts one deme's ecology parameters to and from a Python dict. Export reads deme 0 of each
 * scalar column, copies each tensor column into an array, then converts the first custom-slot map.
 * Import looks up every key on a copy of `params`. Each scalar goes through the scalar value gate
 * and each tensor through the column-length check. The copy replaces `params` only once every step
 * has succeeded.
 */
#include "model/ecology_dict_py.h"

#include <cstring>

#include "binding/arrays_py.h"
#include "model/custom_slots_py.h"
#include "model/ecology_py.h"

namespace vessa::py {

namespace {

Error no_slot_column() { return Error::value("custom-slot column must have one entry per deme"); }

Status set_item(PyObject* dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) return fetch_error();
  return {};
}

// The mapping's own item lookup (KeyError with the key for a dict).
PyResult lookup(PyObject* mapping, const char* key) {
  VESSA_ASSIGN(Ref k, to_py(std::string_view(key)));
  return checked(PyObject_GetItem(mapping, k.get()));
}

}  // namespace

PyResult export_ecology_dict(const EcologyParams& params) {
  VESSA_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const char* name : kScalarNames) {
    VESSA_ASSIGN(double v, read_scalar(params, name));
    VESSA_ASSIGN(Ref obj, to_py(v));
    VESSA_TRY(set_item(dict.get(), name, obj));
  }
  for (const char* name : kEcologyTensorNames) {
    VESSA_ASSIGN(Ref arr, ecology_tensor_array(params, name));
    VESSA_TRY(set_item(dict.get(), name, arr));
  }
  // Checked last, so on an empty slot column the partly filled dict is dropped and only the error
  // is returned.
  if (params.custom_slots.empty()) return no_slot_column();
  VESSA_ASSIGN(Ref slots, custom_slots_to_dict(params.custom_slots[0]));
  VESSA_TRY(set_item(dict.get(), kCustomSlotsName, slots));
  return dict;
}

Status import_ecology_dict(EcologyParams& params, std::int64_t n_ages, PyObject* ecology) {
  // If any lookup, conversion or gated write fails partway, `params` keeps its old values.
  EcologyParams copy = params;
  for (const char* name : kScalarNames) {
    VESSA_ASSIGN(Ref item, lookup(ecology, name));
    VESSA_ASSIGN(double v, extract_f64(item.get()));
    // A one-element batch sends each scalar through the same bounds gate as any by-name write, in
    // scalar-name order.
    const std::pair<std::string, double> one[1] = {{name, v}};
    VESSA_TRY(apply_scalar_writes(copy, one));
  }
  for (const char* name : kEcologyTensorNames) {
    VESSA_ASSIGN(Ref item, lookup(ecology, name));
    VESSA_ASSIGN(Array arr, extract_array(item.get(), Dtype::F64, 1));
    // Refused rather than gathered, because the memcpy below reads `arr.size` doubles straight
    // from `arr.data`.
    if (!arr.contiguous()) return not_contiguous_type_error();
    std::vector<double> values(arr.size);
    // Skipped for an empty array, whose data pointer need not be usable.
    if (arr.size) std::memcpy(values.data(), arr.data, arr.size * sizeof(double));
    VESSA_TRY(write_ecology_tensor(copy, n_ages, name, std::move(values)));
  }
  VESSA_ASSIGN(Ref item, lookup(ecology, kCustomSlotsName));
  VESSA_ASSIGN(CustomSlots slots, custom_slots_from_dict(item.get()));
  if (copy.custom_slots.empty()) return no_slot_column();
  copy.custom_slots[0] = std::move(slots);
  params = std::move(copy);
  return {};
}

}  // namespace vessa::py
