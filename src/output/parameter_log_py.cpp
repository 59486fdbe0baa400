// The Python class ParameterLog: a handle on one shared parameter-log store.
//
// Every method takes the handle for shared use and the store's lock for one
// step. Python objects are built only after the lock is released: building
// them may run arbitrary Python (a collection, a finaliser) that could call
// back into the same store.
#include <string>

#include "binding/classes_py.h"
#include "model/custom_slots_py.h"
#include "output/parameter_log_py.h"

namespace vessa::py {
namespace {

// The per-instance record: a shared owning reference to one store, so anything that copies the
// pointer keeps the store alive after this handle is gone.
struct ParameterLogHandle {
  ParameterLogRef store;
};

// The lazily built type object and its tables; every method declaration and the class definition
// below refer to it.
TypeCell g_cell;

// Dereferences the store without a null check; new_body gives each handle a store from
// ParameterLogStore::create, which does not return null.
ParameterLogStore& store_of(PyObject* self) {
  return *record_of<ParameterLogHandle>(self).store;
}

// (tick, name, old, new) from a tuple of exactly four items.
struct ChangeRow {
  std::int64_t tick;
  std::string name;
  double old_value;
  double new_value;
};

// The shape is checked first, so a non-tuple or a tuple of another length fails before any item is
// read; items are then converted in order and the first failure returns its pending Python error,
// e.g. (3, "mu", 0.1, 0.2) gives tick 3, name "mu", old 0.1, new 0.2.
Result<ChangeRow> extract_change_row(PyObject* obj) {
  VESSA_TRY(check_tuple(obj, 4));
  ChangeRow row;
  VESSA_ASSIGN(row.tick, extract_i64(PyTuple_GET_ITEM(obj, 0)));
  VESSA_ASSIGN(row.name, extract_str(PyTuple_GET_ITEM(obj, 1)));
  VESSA_ASSIGN(row.old_value, extract_f64(PyTuple_GET_ITEM(obj, 2)));
  VESSA_ASSIGN(row.new_value, extract_f64(PyTuple_GET_ITEM(obj, 3)));
  return row;
}

// ---------------------------------------------------------------------------
// Methods

constexpr Param kRowParams[] = {{"row"}};
constexpr Signature kAppendSig{"append", kRowParams};

// Records the row with event "update" and deme 0; append_plain drops it when old and new compare
// equal, so (5, "mu", 0.1, 0.1) leaves the log unchanged, while a NaN on either side is always
// kept.
PyResult append_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(ChangeRow row, arg(a, 0, extract_change_row));
  store_of(self).append_plain(row.tick, std::move(row.name), row.old_value, row.new_value,
                              "update", 0);
  return none();
}

// The mark is the current entry count; passing it to rollback later removes only what was appended
// since, because entries leave only from the end.
PyResult mark_body(PyObject* self) { return to_py(static_cast<std::uint64_t>(store_of(self).size())); }

constexpr Param kRollbackParams[] = {{"position"}};
constexpr Signature kRollbackSig{"rollback", kRollbackParams};

// A position above the current count is refused by the store and its Status becomes the Python
// exception; a position equal to the count is accepted and removes nothing.
PyResult rollback_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::uint64_t position, arg(a, 0, extract_u64));
  VESSA_TRY(store_of(self).rollback(position));
  return none();
}

// Typed entries appear only when both sides are present scalars, shown as their float summaries; a
// tensor or an absent side hides the entry here, though details still lists it.
PyResult snapshot_body(PyObject* self) {
  std::vector<LogEntry> entries = store_of(self).entries();  // lock released here
  std::vector<Ref> items;
  items.reserve(entries.size());
  for (const LogEntry& e : entries) {
    if (e.typed_values &&
        !(typed_side_is_scalar(e.typed_values->first) && typed_side_is_scalar(e.typed_values->second)))
      continue;
    VESSA_ASSIGN(Ref t, make_tuple({to_py(e.tick), to_py(std::string_view(e.name)),
                                    to_py(e.old_value), to_py(e.new_value)}));
    items.push_back(std::move(t));
  }
  return list_from(std::move(items));
}

constexpr Param kDetailParams[] = {{"row"}, {"event"}, {"deme"}};
constexpr Signature kDetailSig{"append_detail", kDetailParams};

// Like append, but with a caller-chosen event and deme; the row is converted before them, so a bad
// row is reported first.
PyResult append_detail_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(ChangeRow row, arg(a, 0, extract_change_row));
  VESSA_ASSIGN(std::string event, arg(a, 1, extract_str));
  VESSA_ASSIGN(std::uint64_t deme, arg(a, 2, extract_u64));
  store_of(self).append_plain(row.tick, std::move(row.name), row.old_value, row.new_value,
                              std::move(event), deme);
  return none();
}

constexpr Param kValueParams[] = {{"tick"}, {"name"}, {"old"}, {"new"}, {"event"}, {"deme"}};
constexpr Signature kValueSig{"append_value", kValueParams};

PyResult append_value_body(PyObject* self, Args& a) {
  // The typed sides accept any object at binding and are converted last,
  // without the argument prefix.
  VESSA_ASSIGN(std::int64_t tick, arg(a, 0, extract_i64));
  VESSA_ASSIGN(std::string name, arg(a, 1, extract_str));
  VESSA_ASSIGN(std::string event, arg(a, 4, extract_str));
  VESSA_ASSIGN(std::uint64_t deme, arg(a, 5, extract_u64));
  // A None side becomes an absent value; typed_value_from_py decides which other objects are
  // accepted.
  VESSA_ASSIGN(std::optional<TypedValue> old_value, log_value_from_py(a[2]));
  VESSA_ASSIGN(std::optional<TypedValue> new_value, log_value_from_py(a[3]));
  // append_typed applies the typed change rule, so equal kinds with equal values, or both sides
  // None, add nothing.
  store_of(self).append_typed(tick, std::move(name), std::move(old_value), std::move(new_value),
                              std::move(event), deme);
  return none();
}

PyResult details_body(PyObject* self) {
  // A deep copy under the lock (tensor data included); every Python object
  // is made after the lock is released.
  std::vector<LogEntry> entries = store_of(self).entries();
  std::vector<Ref> items;
  items.reserve(entries.size());
  for (LogEntry& e : entries) {
    // Typed entries export their full sides, so a tensor side comes back as an array and an absent
    // side as None; plain entries export their stored floats.
    PyResult old_obj = e.typed_values ? log_value_to_py(e.typed_values->first)
                                      : to_py(e.old_value);
    // Each conversion is checked before the next, so the first failure is returned and the items
    // built so far are dropped with their Refs.
    if (!old_obj.ok()) return std::move(old_obj).error();
    PyResult new_obj = e.typed_values ? log_value_to_py(e.typed_values->second)
                                      : to_py(e.new_value);
    if (!new_obj.ok()) return std::move(new_obj).error();
    // The tuple order here is (tick, event, deme, name, old, new), unlike snapshot's (tick, name,
    // old, new).
    VESSA_ASSIGN(Ref t, make_tuple({to_py(e.tick), to_py(std::string_view(e.event)),
                                    to_py(e.deme), to_py(std::string_view(e.name)),
                                    std::move(old_obj), std::move(new_obj)}));
    items.push_back(std::move(t));
  }
  return list_from(std::move(items));
}

// Empties the shared store itself, so every other holder of the same store sees it empty too.
PyResult clear_body(PyObject* self) {
  store_of(self).clear();
  return none();
}

// ---------------------------------------------------------------------------
// Constructor and type

constexpr Signature kNewSig{"__new__", {}};

// Each new Python instance gets a fresh, empty store of its own.
PyResult new_body(PyTypeObject* type, Args&) {
  return create_instance(type, ParameterLogHandle{ParameterLogStore::create()});
}

// Every method takes the handle for shared use, including those that change the log; changes to
// the entries are serialised by the store's own lock rather than by the handle's borrow state.
const MethodDecl kMethods[] = {
    VESSA_METHOD(kAppendSig, g_cell, Access::Shared, append_body,
                 "Append an actual successful parameter change."),
    VESSA_NOARG_METHOD("mark", g_cell, Access::Shared, mark_body,
                       "Mark a callback transaction without copying the accumulated log."),
    VESSA_METHOD(kRollbackSig, g_cell, Access::Shared, rollback_body,
                 "Roll back only the entries added after a callback transaction mark."),
    VESSA_NOARG_METHOD("snapshot", g_cell, Access::Shared, snapshot_body,
                       "Copy the current valid timeline."),
    VESSA_METHOD(kDetailSig, g_cell, Access::Shared, append_detail_body,
                 "Commit a change with the responsible event and spatial deme."),
    VESSA_METHOD(kValueSig, g_cell, Access::Shared, append_value_body,
                 "Append typed scalar, tensor, or custom commits after native validation."),
    VESSA_NOARG_METHOD("details", g_cell, Access::Shared, details_body,
                       "Export complete provenance; tensor values are independent native copies."),
    VESSA_NOARG_METHOD("clear", g_cell, Access::Shared, clear_body,
                       "Remove all entries without changing the owning session."),
};

const ClassDef kClass{
    "ParameterLog",
    &kNewSig,
    "Native append-only parameter timeline, truncated by checkpoint cursors.",
    nullptr,
    &ctor_entry<kNewSig, g_cell, new_body>,
    nullptr,
};

}  // namespace

// Built on the first call and cached in g_cell; later calls return the cached type.
Result<PyTypeObject*> parameter_log_type() { return get_type(g_cell, kClass, {kMethods}); }

// The reference is copied while the shared borrow is held and the borrow ends when log goes out of
// scope, leaving the caller a co-owner of the store.
Result<std::shared_ptr<ParameterLogStore>> parameter_log_of(PyObject* obj) {
  VESSA_ASSIGN(SharedInstance log, extract_instance(obj, parameter_log_type));
  return log.record<ParameterLogHandle>().store;
}

// A float subclass is read through extract_f64 and stored as a plain real, bypassing the
// custom-slot conversion; exact floats and every other object go to typed_value_from_py.
Result<std::optional<TypedValue>> log_value_from_py(PyObject* obj) {
  using Opt = std::optional<TypedValue>;
  if (obj == Py_None) return Opt{};
  if (PyFloat_Check(obj) && !PyFloat_CheckExact(obj)) {
    VESSA_ASSIGN(double v, extract_f64(obj));
    return Opt{TypedValue::real(v)};
  }
  VESSA_ASSIGN(TypedValue v, typed_value_from_py(obj));
  return Opt{std::move(v)};
}

// An absent side becomes None; a present one converts as a custom slot holding it would.
PyResult log_value_to_py(const std::optional<TypedValue>& value) {
  if (!value) return none();
  return typed_value_to_py(*value);
}

}  // namespace vessa::py
