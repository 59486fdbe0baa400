// Import of the Python HookProgram contract object: 33 attributes read by
// name in a fixed order, each converted into an owned column, with the few
// checks that the import itself makes. Everything else about the program's
// shape is checked where the interpreter reads it.
#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "binding/arrays_py.h"
#include "hooks/hook_program_py.h"
#include "model/contract_readers_py.h"

namespace vessa::py {

namespace {

// Refusal for a program that has hooks but no usable python_callback_slots column; a program with
// zero hooks imports without it.
constexpr const char kMissingSlots[] =
    "hook program is missing 'python_callback_slots'; rebuild the population program with the "
    "current vessa version";

// A one-dimensional NumPy array whose element type NumPy treats as `dtype`;
// the element type and the dimension count are judged before the layout.
Result<std::optional<Array>> one_dim_array_of(PyObject* obj, Dtype dtype) {
  // Anything that is not an ndarray of the wanted dtype gives an empty optional, not an error, so
  // a caller can try another dtype before reporting its own message.
  if (!is_ndarray(obj) || !array_has_dtype(obj, dtype)) return std::optional<Array>();
  // Extracted without a required rank; the rank is judged below, so an array of the right dtype
  // but the wrong rank is also just "not this kind".
  auto arr = extract_array(obj, dtype, -1);
  if (!arr.ok()) {  // cannot happen after the checks above; keep no exception around
    // If the pending exception cannot be discarded, that failure becomes the result instead of a
    // silent empty optional.
    if (!discard_error()) return Error::python();
    return std::optional<Array>();
  }
  if (arr->ndim != 1) return std::optional<Array>();
  return std::optional<Array>(std::move(arr).value());
}

// Copies the flat elements, converting each from Src to Dst; from int32 into int64 a value such as
// -3 stays -3.
template <class Src, class Dst>
std::vector<Dst> copy_flat(const Array& arr) {
  std::span<const Src> src = arr.flat<Src>();
  return std::vector<Dst>(src.begin(), src.end());
}

}  // namespace

// Tries int64 first, then int32, each only as a one-dimensional array. A non-contiguous array of
// an accepted dtype fails at once rather than falling through to the other dtype.
Result<std::vector<std::int64_t>> read_int_column(PyObject* program, const char* name) {
  VESSA_ASSIGN(Ref value, getattr_object(program, name));
  VESSA_ASSIGN(std::optional<Array> wide, one_dim_array_of(value.get(), Dtype::I64));
  if (auto& arr = wide) {
    if (!arr->contiguous()) return not_contiguous_type_error();
    return copy_flat<std::int64_t, std::int64_t>(*arr);
  }
  VESSA_ASSIGN(std::optional<Array> narrow, one_dim_array_of(value.get(), Dtype::I32));
  if (auto& arr = narrow) {
    if (!arr->contiguous()) return not_contiguous_type_error();
    return copy_flat<std::int32_t, std::int64_t>(*arr);  // sign-extended
  }
  // Reached for any other dtype, for a non-array, and for an int32 or int64 array whose rank is
  // not 1.
  return Error::value(std::string(name) + " must be an int32 or int64 array");
}

Result<std::vector<double>> read_f64_column(PyObject* program, const char* name) {
  VESSA_ASSIGN(Ref value, getattr_object(program, name));
  // Only float64 is tried; a failure of extract_array is passed on as it stands, with no second
  // dtype and no message naming the column.
  VESSA_ASSIGN(Array arr, extract_array(value.get(), Dtype::F64, 1));
  if (!arr.contiguous()) return not_contiguous_type_error();
  return copy_flat<double, double>(arr);
}

// Accepts either a bool mask array or a float64 weight array and turns both into bytes that are
// only 0 or 1.
Result<std::vector<std::uint8_t>> read_sex_masks(PyObject* program) {
  constexpr const char* kName = "sex_masks_data";
  VESSA_ASSIGN(Ref value, getattr_object(program, kName));
  VESSA_ASSIGN(std::optional<Array> masks, one_dim_array_of(value.get(), Dtype::Bool));
  if (auto& arr = masks) {
    if (!arr->contiguous()) return not_contiguous_type_error();
    std::vector<std::uint8_t> out = copy_flat<std::uint8_t, std::uint8_t>(*arr);
    // Nonzero bytes become 1, so every stored mask entry compares equal to 1 or 0.
    for (auto& b : out) b = b ? 1 : 0;
    return out;
  }
  VESSA_ASSIGN(std::optional<Array> weights, one_dim_array_of(value.get(), Dtype::F64));
  if (auto& arr = weights) {
    if (!arr->contiguous()) return not_contiguous_type_error();
    std::span<const double> src = arr->f64();
    std::vector<std::uint8_t> out(src.size());
    // NaN differs from 0.0 (true); -0.0 equals it (false).
    std::transform(src.begin(), src.end(), out.begin(),
                   [](double x) { return static_cast<std::uint8_t>(x != 0.0); });
    return out;
  }
  return Error::value(std::string(kName) + " must be a bool or float64 array");
}

// Reads the attributes one by one and returns at the first failure; the record is returned only at
// the end, with n_events and n_hooks set after every column has been read.
Result<HookProgram> import_hook_program(PyObject* program) {
  HookProgram rec;

  VESSA_ASSIGN(const std::int64_t n_hooks, getattr_i64(program, "n_hooks"));
  VESSA_ASSIGN(rec.op_types_data, read_int_column(program, "op_types_data"));
  // Scans the op codes as soon as they are read, before any other column.
  rec.scan_op_codes();
  VESSA_ASSIGN(const bool declared_set_param, getattr_bool(program, "has_set_param"));
  // The flag is true if the program declares it or if any op code is set_param, so a missing
  // declaration is made up for, but a declared true is never cleared.
  rec.has_set_param =
      declared_set_param ||
      std::any_of(rec.op_types_data.begin(), rec.op_types_data.end(), [](std::int64_t code) {
        return code == static_cast<std::int64_t>(HookOpKind::set_param);
      });

  // Read without VESSA_ASSIGN so that a missing or unreadable slot column can still be accepted
  // when the program has no hooks.
  auto slots = read_int_column(program, "python_callback_slots");
  if (slots.ok()) {
    rec.python_callback_slots = std::move(slots).value();
    const std::size_t entries = rec.python_callback_slots.size();
    // One slot entry per hook: n_hooks 3 with 2 entries is refused, and a negative n_hooks is
    // refused whatever the length.
    if (n_hooks < 0 || static_cast<std::uint64_t>(n_hooks) != entries)
      return Error::value("python_callback_slots has " + std::to_string(entries) +
                          " entries but n_hooks is " + std::to_string(n_hooks));
  } else {
    // A program compiled before callback slots existed. An exception that
    // must pass on (an interrupt, the engine's fatal class) is never dropped.
    if (slots.error().kind == ErrorKind::Python && !discard_error())
      return std::move(slots).error();
    // Also reached for a non-Python error such as a wrong dtype; with zero hooks that error is
    // dropped and the slot column stays empty.
    if (n_hooks != 0) return Error::value(kMissingSlots);
  }

  VESSA_ASSIGN(rec.sp_every, read_int_column(program, "sp_every"));
  // Every entry must be at least 1; an entry of 0 at index 2 gives "sp_every must be positive, got
  // 0 at operation 2".
  for (std::size_t i = 0; i < rec.sp_every.size(); ++i)
    if (rec.sp_every[i] < 1)
      return Error::value("sp_every must be positive, got " + std::to_string(rec.sp_every[i]) +
                          " at operation " + std::to_string(i));

  VESSA_ASSIGN(const std::int64_t n_events, getattr_i64(program, "n_events"));
  VESSA_ASSIGN(rec.hook_offsets, read_int_column(program, "hook_offsets"));
  VESSA_ASSIGN(rec.op_offsets, read_int_column(program, "op_offsets"));
  VESSA_ASSIGN(rec.zidx_offsets_data, read_int_column(program, "zidx_offsets_data"));
  VESSA_ASSIGN(rec.zidx_data, read_int_column(program, "zidx_data"));
  VESSA_ASSIGN(rec.age_offsets_data, read_int_column(program, "age_offsets_data"));
  VESSA_ASSIGN(rec.age_data, read_int_column(program, "age_data"));
  VESSA_ASSIGN(rec.sex_masks_data, read_sex_masks(program));
  VESSA_ASSIGN(rec.params_data, read_f64_column(program, "params_data"));
  VESSA_ASSIGN(rec.condition_offsets_data, read_int_column(program, "condition_offsets_data"));
  VESSA_ASSIGN(rec.condition_types_data, read_int_column(program, "condition_types_data"));
  VESSA_ASSIGN(rec.condition_params_data, read_int_column(program, "condition_params_data"));
  VESSA_ASSIGN(rec.deme_selector_types, read_int_column(program, "deme_selector_types"));
  VESSA_ASSIGN(rec.deme_selector_offsets, read_int_column(program, "deme_selector_offsets"));
  VESSA_ASSIGN(rec.deme_selector_data, read_int_column(program, "deme_selector_data"));
  VESSA_ASSIGN(rec.sp_param_ids, read_int_column(program, "sp_param_ids"));
  VESSA_ASSIGN(rec.sp_start, read_int_column(program, "sp_start"));
  VESSA_ASSIGN(rec.rpn_offsets, read_int_column(program, "rpn_offsets"));
  VESSA_ASSIGN(rec.rpn_kinds, read_int_column(program, "rpn_kinds"));
  VESSA_ASSIGN(rec.rpn_payload, read_int_column(program, "rpn_payload"));
  VESSA_ASSIGN(rec.sp_literals, read_f64_column(program, "sp_literals"));
  VESSA_ASSIGN(rec.convert_source_z, read_int_column(program, "convert_source_z"));
  VESSA_ASSIGN(rec.convert_target_z, read_int_column(program, "convert_target_z"));
  VESSA_ASSIGN(rec.convert_offsets, read_int_column(program, "convert_offsets"));
  VESSA_ASSIGN(rec.convert_source_coords, read_int_column(program, "convert_source_coords"));
  VESSA_ASSIGN(rec.convert_target_coords, read_int_column(program, "convert_target_coords"));
  VESSA_ASSIGN(rec.clear_offsets, read_int_column(program, "clear_offsets"));
  VESSA_ASSIGN(rec.clear_coords, read_int_column(program, "clear_coords"));

  rec.n_events = n_events;
  rec.n_hooks = n_hooks;
  return rec;
}

// Visits each held callable for the garbage collector; Py_VISIT returns from this function at once
// with any nonzero result of visit, otherwise the result is 0.
int visit_callables(const HookProgram& program, visitproc visit, void* arg) {
  for (const CallableList& list : program.callables)
    for (const ObjectHandle& callable : list)
      Py_VISIT(static_cast<PyObject*>(callable.get()));
  return 0;
}

// The handle takes over the reference that object owned, and its deleter passes the pointer to
// drop_from_any_thread.
ObjectHandle object_handle(Ref object) {
  return ObjectHandle(object.release(),
                      [](void* p) { drop_from_any_thread(static_cast<PyObject*>(p)); });
}

}  // namespace vessa::py
