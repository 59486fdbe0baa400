// The Python class HistoryStore: a handle on one shared history store.
//
// Every method, the property and the length take the handle for shared use;
// the store's own lock orders them. Results are copied out under the lock and
// turned into Python objects only after it is released, because making a
// Python object can run arbitrary Python (a collection, a finaliser) that may
// call back into the same store.
#include <string>

#include "output/history_py.h"
#include "binding/arrays_py.h"
#include "binding/classes_py.h"
#include "output/parameter_log_py.h"

namespace vessa::py {
namespace {

// The record held inside each Python instance. It holds the store by shared_ptr, so a session that
// copied the pointer out through history_store_of keeps the store alive after the Python object is
// gone.
struct HistoryHandle {
  std::shared_ptr<HistoryStore> store;
};

// The type cell shared by every method entry, the getter and setter, the length entry and the
// constructor. history_store_type hands it to get_type together with kClass.
TypeCell g_cell;

// Every body below reaches the store through this. Each chain `store_of(self).lock().x()` holds
// the lock only until the end of its full expression.
HistoryStore& store_of(PyObject* self) { return *record_of<HistoryHandle>(self).store; }

// ---------------------------------------------------------------------------
// Methods

constexpr Param kLogParams[] = {{"log"}};
// These names are the ones arg(a, i, ...) uses when it reports a conversion failure for an
// argument.
constexpr Signature kBindLogSig{"bind_log", kLogParams};

// The argument is converted before the lock is taken, so a bad log object returns before the store
// is touched.
PyResult bind_log_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(ParameterLogRef log, arg(a, 0, parameter_log_of));
  store_of(self).lock().bind_log(std::move(log));
  return none();
}

constexpr Param kLogsParams[] = {{"logs"}};
constexpr Signature kBindLogsSig{"bind_logs", kLogsParams};

// Converts every item in order, and the first item that fails ends the whole call. bind_logs
// therefore receives either the full list or nothing; an empty list gives an empty vector.
Result<std::vector<ParameterLogRef>> extract_log_list(PyObject* obj) {
  VESSA_ASSIGN(std::vector<Ref> items, extract_object_list(obj));
  std::vector<ParameterLogRef> logs;
  logs.reserve(items.size());
  for (const Ref& item : items) {
    VESSA_ASSIGN(ParameterLogRef log, parameter_log_of(item.get()));
    logs.push_back(std::move(log));
  }
  return logs;
}

PyResult bind_logs_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::vector<ParameterLogRef> logs, arg(a, 0, extract_log_list));
  store_of(self).lock().bind_logs(std::move(logs));
  return none();
}

constexpr Param kConfigureParams[] = {{"mask"}, {"selected"}, {"collapse_age"}, {"aggregate"}};
constexpr Signature kConfigureSig{"configure_observation", kConfigureParams};

// All four arguments are converted first. The mask is then copied into an owned vector, so the
// store keeps no pointer into the Python array's memory.
PyResult configure_observation_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(Array mask, arg(a, 0, f64_array(1)));
  VESSA_ASSIGN(std::vector<std::uint64_t> selected, arg(a, 1, extract_u64_list));
  VESSA_ASSIGN(bool collapse_age, arg(a, 2, extract_bool));
  VESSA_ASSIGN(bool aggregate, arg(a, 3, extract_bool));
  // The contiguity check comes before the flat span is taken, so a strided mask is refused rather
  // than read as if it were flat.
  if (!mask.contiguous()) return not_contiguous_type_error();
  std::span<const double> m = mask.f64();
  std::vector<double> values(m.begin(), m.end());
  VESSA_TRY(store_of(self).lock().configure_observation(std::move(values), std::move(selected),
                                                        collapse_age, aggregate));
  return none();
}

// The ticks are copied out under the lock. Python ints are built only after it is released, and
// the first to_py failure drops the partial list.
PyResult ticks_body(PyObject* self) {
  const std::vector<std::int64_t> ticks = store_of(self).lock().ticks();
  std::vector<Ref> items;
  items.reserve(ticks.size());
  for (std::int64_t t : ticks) {
    VESSA_ASSIGN(Ref v, to_py(t));
    items.push_back(std::move(v));
  }
  return list_from(std::move(items));
}

// Each boundary becomes a (tick, phase, label) tuple, built after the lock is released.
PyResult boundaries_body(PyObject* self) {
  const std::vector<BoundaryRecord> bounds = store_of(self).lock().boundaries();
  std::vector<Ref> items;
  items.reserve(bounds.size());
  for (const BoundaryRecord& b : bounds) {
    VESSA_ASSIGN(Ref t, make_tuple({to_py(b.tick), to_py(b.phase), to_py(std::string_view(b.label))}));
    items.push_back(std::move(t));
  }
  return list_from(std::move(items));
}

constexpr Param kAppendParams[] = {{"rows"}, {"continuation", bool_default(false)}};
constexpr Signature kAppendSig{"append", kAppendParams};

// Unlike configure_observation, nothing is copied here. The view points at the array's own memory
// with its strides as given, and `rows` stays alive until the return, which covers append_batch.
PyResult append_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(Array rows, arg(a, 0, f64_array(2)));
  VESSA_ASSIGN(bool continuation, bool_or(a, 1));
  MatrixView view;
  view.data = rows.data;
  view.rows = static_cast<std::size_t>(rows.shape[0]);
  view.cols = static_cast<std::size_t>(rows.shape[1]);
  view.row_stride = rows.strides[0];
  view.col_stride = rows.strides[1];
  VESSA_TRY(store_of(self).lock().append_batch(view, continuation));
  return none();
}

constexpr Param kQueryParams[] = {{"start", int_default(0)}, {"end", none_default()}};
constexpr Signature kQuerySig{"query", kQueryParams};

PyResult query_body(PyObject* self, Args& a) {
  // start defaults to 0. An absent or None end gives nullopt, which query receives unchanged.
  VESSA_ASSIGN(const std::uint64_t start, arg_or<std::uint64_t>(a, 0, extract_u64));
  VESSA_ASSIGN(std::optional<std::uint64_t> end, arg_optional<std::uint64_t>(a, 1, extract_u64));
  VESSA_ASSIGN(RowBlock block, store_of(self).lock().query(start, end));
  // Only reachable for an empty store with a huge declared width: no array
  // can have that many columns.
  if (block.cols > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double))
    return Error::overflow("History column slice of " + std::to_string(block.cols) +
                           " columns does not fit in an array");
  // On a platform with 8-byte doubles and a 64-bit Py_ssize_t, the check above allows up to
  // 1152921504606846975 columns. The values are then moved into the returned array.
  const std::size_t shape[] = {block.rows, block.cols};
  return vector_to_array(std::move(block.values), shape);
}

constexpr Param kTickParams[] = {{"tick"}};
constexpr Signature kRowSig{"row", kTickParams};
constexpr Signature kTruncateSig{"truncate", kTickParams};
constexpr Signature kRestoreSig{"restore_timeline", kTickParams};

// The tick is signed, and an error from row() is passed through unchanged.
PyResult row_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::int64_t tick, arg(a, 0, extract_i64));
  VESSA_ASSIGN(std::vector<double> values, store_of(self).lock().row(tick));
  return vector_to_array(std::move(values));
}

PyResult clear_body(PyObject* self) {
  store_of(self).lock().clear();
  return none();
}

PyResult truncate_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::int64_t tick, arg(a, 0, extract_i64));
  VESSA_TRY(store_of(self).lock().truncate(tick));
  return none();
}

// The Python name restore_timeline maps to the store's cut_timeline_at, and its Status is passed
// through.
PyResult restore_timeline_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::int64_t tick, arg(a, 0, extract_i64));
  VESSA_TRY(store_of(self).lock().cut_timeline_at(tick));
  return none();
}

constexpr Param kObserveParams[] = {{"target"}};
constexpr Signature kObserveSig{"observe", kObserveParams};

// The target is converted and held by shared_ptr for the call. Any locking of either store is left
// to observe_history.
PyResult observe_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::shared_ptr<HistoryStore> target, arg(a, 0, history_store_of));
  VESSA_TRY(observe_history(store_of(self), *target));
  return none();
}

// ---------------------------------------------------------------------------
// max_rows and len()

PyResult get_max_rows(PyObject* self) {
  // A store without a bound reports nullopt, which Python sees as None.
  const std::optional<std::uint64_t> m = store_of(self).lock().max_rows();
  if (!m) return none();
  return to_py(*m);
}

// A null value means `del obj.max_rows`, which is refused. None clears the bound. A conversion
// failure that left a Python error is reported again as an argument error naming "value", and
// other errors pass through. For example, assigning 0 gives a ValueError, while assigning 5 sets
// the bound.
Status set_max_rows(PyObject* self, PyObject* value) {
  if (!value) return Error::attribute("can't delete attribute");
  std::optional<std::uint64_t> bound;
  if (value != Py_None) {
    Result<std::uint64_t> r = extract_u64(value);
    if (!r.ok()) return r.error().kind == ErrorKind::Python ? argument_error("value") : r.error();
    if (*r == 0) return Error::value("max_rows must be >= 1 or None");
    bound = *r;
  }
  store_of(self).lock().set_max_rows(bound);
  return {};
}

// The store's row count, cast to Py_ssize_t for len().
Result<Py_ssize_t> history_len(PyObject* self) {
  return static_cast<Py_ssize_t>(store_of(self).lock().size());
}

// ---------------------------------------------------------------------------
// Constructor and type

constexpr Param kNewParams[] = {
    {"width"}, {"dimensions"}, {"raw"}, {"max_rows", none_default()}};
constexpr Signature kNewSig{"__new__", kNewParams};

// All four arguments are converted before the check, so a type error is reported before a zero
// width or a zero max_rows.
PyResult new_body(PyTypeObject* type, Args& a) {
  VESSA_ASSIGN(std::uint64_t width, arg(a, 0, extract_u64));
  VESSA_ASSIGN(auto dims, arg(a, 1, extract_four_u64));
  VESSA_ASSIGN(bool raw, arg(a, 2, extract_bool));
  VESSA_ASSIGN(std::optional<std::uint64_t> max_rows,
               arg_optional<std::uint64_t>(a, 3, extract_u64));
  if (width == 0 || (max_rows && *max_rows == 0))
    return Error::value("row_size and max_rows must be positive");
  // The new instance owns a fresh store through its handle.
  return create_instance(type, HistoryHandle{HistoryStore::create(width, dims, raw, max_rows)});
}

// Every entry asks for shared access, so the concurrent calls are ordered by the store's lock
// rather than by the instance.
const MethodDecl kMethods[] = {
    VESSA_METHOD(kBindLogSig, g_cell, Access::Shared, bind_log_body,
                 "Attach the population's native parameter timeline before execution."),
    VESSA_METHOD(kBindLogsSig, g_cell, Access::Shared, bind_logs_body,
                 "Attach all per-deme native log streams for exact checkpoint cursors."),
    VESSA_METHOD(kConfigureSig, g_cell, Access::Shared,
                 configure_observation_body,
                 "Install the already compiled observation selector."),
    VESSA_NOARG_METHOD("ticks", g_cell, Access::Shared, ticks_body,
                       "Return only tick metadata without exporting numerical state."),
    VESSA_NOARG_METHOD("boundaries", g_cell, Access::Shared, boundaries_body,
                       "Describe partial snapshots separately from complete tick boundaries."),
    VESSA_METHOD(kAppendSig, g_cell, Access::Shared, append_body,
                 "Append an externally imported batch with atomic validation."),
    VESSA_METHOD(kQuerySig, g_cell, Access::Shared, query_body,
                 "Slice columns natively; the returned arrays always own their data."),
    VESSA_METHOD(kRowSig, g_cell, Access::Shared, row_body,
                 "Query a single exact record without copying other history rows."),
    VESSA_NOARG_METHOD("clear", g_cell, Access::Shared, clear_body, ""),
    VESSA_METHOD(kTruncateSig, g_cell, Access::Shared, truncate_body,
                 ""),
    VESSA_METHOD(kRestoreSig, g_cell, Access::Shared, restore_timeline_body,
                 ""),
    VESSA_METHOD(kObserveSig, g_cell, Access::Shared, observe_body,
                 "Recompute retained raw observations entirely within native storage."),
};

// The table ends with the all-null entry that CPython needs as its terminator.
PyGetSetDef g_getset[] = {
    {"max_rows", &getter_entry<g_cell, Access::Shared, get_max_rows>,
     &setter_entry<g_cell, Access::Shared, set_max_rows>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Joins the constructor signature, the class docstring, the max_rows property and len() into one
// class description.
const ClassDef kClass{
    "HistoryStore",
    &kNewSig,
    "A query adapter around shared native history storage; Python owns no numerical rows.",
    g_getset,
    &ctor_entry<kNewSig, g_cell, new_body>,
    &length_entry<g_cell, Access::Shared, history_len>,
};

}  // namespace

// The type is built on the first call through g_cell, and later calls reuse it.
Result<PyTypeObject*> history_store_type() { return get_type(g_cell, kClass, {kMethods}); }

// Copies the shared_ptr out of the instance, so the caller holds the store independently of the
// Python object's lifetime.
Result<std::shared_ptr<HistoryStore>> history_store_of(PyObject* obj) {
  VESSA_ASSIGN(SharedInstance store, extract_instance(obj, history_store_type));
  return store.record<HistoryHandle>().store;
}

}  // namespace vessa::py
