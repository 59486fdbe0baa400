/*
 * Python type HookTransaction, a handle on one TransactionPayload that a callback uses to read and
 * change its candidate. Every method converts its arguments, then checks payload.live, then works
 * on the payload alone. Writing methods set `touched` only after they succeed, and sample advances
 * only the candidate stream. state_arrays creates the counts and sperm arrays on the first call.
 * check_candidate_state and read_hook_state later read them back, with their dtype, contiguity and
 * lengths checked, as the CandidateState that commit_transaction copies into the deme.
 */
#include "hooks/transaction_py.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/arrays_py.h"
#include "binding/buffer_reader_py.h"
#include "binding/classes_py.h"
#include "model/custom_slots_py.h"
#include "model/ecology_dict_py.h"
#include "model/ecology_py.h"

namespace vessa::py {
namespace {

// Holds the lazily created type object that hook_transaction_type builds from kClass and kMethods.
TypeCell g_cell;

HookTransactionRecord& txn_of(PyObject* self) { return record_of<HookTransactionRecord>(self); }

// Every method converts its arguments first and then refuses an expired
// transaction without doing anything else.
Status require_live(const HookTransactionRecord& r) {
  if (!r.payload.live) return Error::runtime("Hook context has expired");
  return {};
}

// The payload's ecology holds exactly one deme, so its custom slots sit at index 0.
CustomSlots& candidate_slots(TransactionPayload& p) { return p.ecology.custom_slots.at(0); }

// Reads one array handed to a callback, as it is now.
Result<std::optional<std::vector<double>>> read_back(PyObject* obj) {
  // A callable can change the element type in place (same item size, still
  // contiguous); its bits must not be read as float64 counts.
  if (!array_has_dtype(obj, Dtype::F64)) return std::optional<std::vector<double>>{};
  VESSA_ASSIGN(Array a, extract_array(obj, Dtype::F64, -1));
  // A non-contiguous F64 array is a type error rather than the empty optional that read_hook_state
  // turns into hook_state_error.
  if (!a.contiguous()) return not_contiguous_type_error();
  const std::span<const double> values = a.f64();
  return std::optional<std::vector<double>>(std::in_place, values.begin(), values.end());
}

// ---------------------------------------------------------------------------
// Methods

PyResult state_arrays_body(PyObject* self) {
  HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  // Both arrays are built before either is stored, so a failure on the sperm array stores neither.
  // A later call then tries again instead of returning half a pair.
  if (!r.counts_array) {
    VESSA_ASSIGN(Ref counts, f64_array_from(r.payload.individual_count));
    VESSA_ASSIGN(Ref sperm, f64_array_from(r.payload.sperm_storage));
    r.counts_array = std::move(counts);
    r.sperm_array = std::move(sperm);
  }
  // The same two objects are returned on every call, so a callback's changes accumulate in one
  // pair. That pair is the one check_candidate_state reads back.
  return make_tuple({Ref(r.counts_array), Ref(r.sperm_array)});
}

PyResult validate_state_body(PyObject* self) {
  const HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  // Only the error matters here; the read-back state is discarded, and commit reads the arrays
  // again.
  VESSA_TRY(check_candidate_state(r));
  return none();
}

PyResult ecology_body(PyObject* self) {
  const HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  return export_ecology_dict(r.payload.ecology);
}

PyResult get_custom_slots_body(PyObject* self) {
  HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  // Returns a dict built from the candidate slots, so changing it does not change the payload;
  // set_custom_slots is the way back.
  return custom_slots_to_dict(candidate_slots(r.payload));
}

constexpr Param kSourceParams[] = {{"source"}};
constexpr Signature kSetSlotsSig{"set_custom_slots", kSourceParams};

PyResult set_custom_slots_body(PyObject* self, Args& a) {
  PyObject* source = a[0];
  HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  // Converted only now, after the liveness test.
  VESSA_ASSIGN(CustomSlots slots, custom_slots_from_dict(source));
  // The whole slot set is replaced, not merged. Touched is set only after the conversion
  // succeeded, so a refused dict leaves the payload as untouched as before.
  candidate_slots(r.payload) = std::move(slots);
  r.payload.touched = true;
  return none();
}

constexpr Param kNameParams[] = {{"name"}};
constexpr Signature kGetScalarSig{"get_scalar", kNameParams};
constexpr Signature kGetTensorSig{"get_tensor", kNameParams};

PyResult get_scalar_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::string name, arg(a, 0, extract_str));
  const HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  // Reads from the candidate ecology, so values written earlier in the same callback through apply
  // or refresh_params are what it returns.
  VESSA_ASSIGN(const double value, read_scalar(r.payload.ecology, name));
  return to_py(value);
}

PyResult get_tensor_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::string name, arg(a, 0, extract_str));
  const HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  return tensor_to_array(r.payload.ecology, r.payload.genetics, name);
}

constexpr Param kApplyParams[] = {{"writes"}};
constexpr Signature kApplySig{"apply", kApplyParams};

PyResult apply_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(auto writes, arg(a, 0, extract_f64_dict));
  HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  // The writes are tested by apply_scalar_writes; touched is set only when it succeeds, so
  // commit_transaction validates only payloads that a method changed.
  VESSA_TRY(apply_scalar_writes(r.payload.ecology, writes));
  r.payload.touched = true;
  return none();
}

constexpr Param kTensorWriteParams[] = {{"name"}, {"values"}};
constexpr Signature kTensorWriteSig{"tensor_write", kTensorWriteParams};

// The liveness test after the values are converted and before they are
// tested, then every value, the name and the length: an array too long to
// be copied passes the first two where it is read.
PyResult tensor_write_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::string name, arg(a, 0, extract_str));
  HookTransactionRecord& r = txn_of(self);
  TransactionPayload& p = r.payload;
  // The capacity comes from the candidate's current ecology and blueprint for this name, and it
  // bounds how many values the conversion copies. The full length travels separately in
  // values.length, so write_named_tensor can still refuse a wrong length.
  VESSA_ASSIGN(SequencePrefix values,
               arg(a, 1, tensor_write_values(name,
                                             tensor_write_capacity(p.ecology, p.blueprint, name),
                                             [&r] { return require_live(r); })));
  // The lambda passed above applies the same test from within the conversion, and this call
  // repeats it before anything is written.
  VESSA_TRY(require_live(r));
  VESSA_TRY(write_named_tensor(p.ecology, p.genetics, p.blueprint, name,
                               std::move(values.values), values.length));
  p.touched = true;
  return none();
}

constexpr Param kRefreshParams[] = {{"fields"}, {"source"}};
constexpr Signature kRefreshSig{"refresh_params", kRefreshParams};

PyResult refresh_params_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::vector<std::string> fields, arg(a, 0, extract_str_list));
  PyObject* source = a[1];
  HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  TransactionPayload& p = r.payload;
  // Deme index 0 is the payload's only deme. The genetics pointer lets the named fields refresh
  // the candidate genetics as well as the ecology.
  VESSA_TRY(refresh_named_fields(p.ecology, p.blueprint, 0, fields, source, &p.genetics));
  p.touched = true;
  return none();
}

constexpr Param kSampleParams[] = {{"kind"}, {"a"}, {"b"}};
constexpr Signature kSampleSig{"sample", kSampleParams};

PyResult sample_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::string kind, arg(a, 0, extract_str));
  VESSA_ASSIGN(const double lo, arg(a, 1, extract_f64));
  VESSA_ASSIGN(const double hi, arg(a, 2, extract_f64));
  HookTransactionRecord& r = txn_of(self);
  VESSA_TRY(require_live(r));
  // A refused draw consumes no word, so a failed call leaves the candidate stream where it was.
  VESSA_ASSIGN(const double value, sample_candidate(r.payload.rng, kind, lo, hi));
  return to_py(value);
}

// Methods that change the record are Exclusive, including state_arrays, which may store the
// arrays, and sample, which advances the stream; read-only methods are Shared.
const MethodDecl kMethods[] = {
    VESSA_NOARG_METHOD("state_arrays", g_cell, Access::Exclusive, state_arrays_body,
                       "Materialize detached NumPy state only on the callback's first state "
                       "read.\n\n"
                       "Returns (counts, sperm) as 1-D float64 arrays, the same two objects on\n"
                       "every call. What the callback leaves in them is written into the deme\n"
                       "when it succeeds."),
    VESSA_NOARG_METHOD("validate_state", g_cell, Access::Shared, validate_state_body,
                       "Check the candidate before Python publishes its buffered audit "
                       "metadata."),
    VESSA_NOARG_METHOD("ecology", g_cell, Access::Shared, ecology_body,
                       "Read current candidate ecology, detached from the session."),
    VESSA_NOARG_METHOD("get_custom_slots", g_cell, Access::Shared, get_custom_slots_body,
                       "Read isolated custom values from this event candidate."),
    VESSA_METHOD(kSetSlotsSig, g_cell, Access::Exclusive,
                 set_custom_slots_body,
                 "Validate and replace the complete event custom-slot candidate."),
    VESSA_METHOD(kGetScalarSig, g_cell, Access::Shared, get_scalar_body,
                 "Read one scalar candidate value."),
    VESSA_METHOD(kGetTensorSig, g_cell, Access::Shared, get_tensor_body,
                 "Read one isolated tensor candidate."),
    VESSA_METHOD(kApplySig, g_cell, Access::Exclusive, apply_body,
                 "Validate and apply one scalar transaction."),
    VESSA_METHOD(kTensorWriteSig, g_cell, Access::Exclusive, tensor_write_body,
                 "Replace one tensor candidate after validation."),
    VESSA_METHOD(kRefreshSig, g_cell, Access::Exclusive, refresh_params_body,
                 "Import explicitly changed compiled fields into this candidate."),
    VESSA_METHOD(kSampleSig, g_cell, Access::Exclusive, sample_body,
                 "Sample from this event's candidate copy of the owning deme's random "
                 "stream.\n\n"
                 "kind is \"uniform\" on [a, b), \"normal\" with mean a and standard deviation\n"
                 "b, \"integers\" on a .. b - 1, or \"binomial\" with a trials of probability b."),
};

// The arrays a transaction handed out, for the cycle collector (they cannot
// lead back to it, but they are what it holds); clearing takes them out.
int visit_transaction_objects(const HookTransactionRecord& r, visitproc visit, void* arg) {
  Py_VISIT(r.counts_array.get());
  Py_VISIT(r.sperm_array.get());
  return 0;
}

// Resetting the references releases the arrays, so a later state_arrays call on this record would
// build a new pair.
void drop_transaction_objects(HookTransactionRecord& r) {
  r.counts_array = Ref();
  r.sperm_array = Ref();
}

// The collected<> slot wires visit_transaction_objects and drop_transaction_objects into the
// type's cycle-collector traversal and clearing.
const ClassDef kClass{
    "HookTransaction",
    nullptr,
    "An owned transaction for exactly one Python callback. It holds candidate copies of\n"
    "the deme's ecology, genetics, custom slots and state; its random stream is a\n"
    "candidate of the current stream, committed with the parameters and state when the\n"
    "callback succeeds. Every method fails once the callback has returned.",
    nullptr,
    nullptr,
    nullptr,
    &collected<HookTransactionRecord, visit_transaction_objects,
               drop_transaction_objects>,
};

}  // namespace

Result<PyTypeObject*> hook_transaction_type() { return get_type(g_cell, kClass, {kMethods}); }

// Live and touched are reset whatever the payload carried, so each new transaction starts writable
// and unchanged. Its arrays start empty until state_arrays runs.
PyResult new_hook_transaction(TransactionPayload&& payload) {
  VESSA_ASSIGN(PyTypeObject * type, hook_transaction_type());
  payload.live = true;
  payload.touched = false;
  return create_instance(type, HookTransactionRecord{std::move(payload), Ref(), Ref()});
}

Result<CandidateState> read_hook_state(PyObject* counts, PyObject* sperm, std::size_t n_counts,
                                       std::size_t n_sperm) {
  // Both arrays are read before any check. An array whose dtype is no longer float64 yields an
  // empty optional, which here becomes the same hook_state_error as a wrong shape or value.
  VESSA_ASSIGN(std::optional<std::vector<double>> c, read_back(counts));
  VESSA_ASSIGN(std::optional<std::vector<double>> s, read_back(sperm));
  if (!c || !s) return hook_state_error();
  VESSA_TRY(check_hook_state(*c, *s, n_counts, n_sperm));
  return CandidateState{std::move(*c), std::move(*s)};
}

Result<std::optional<CandidateState>> check_candidate_state(const HookTransactionRecord& r) {
  // A callback that never called state_arrays gives an empty optional, and commit_transaction then
  // leaves the deme's counts and stored sperm untouched.
  if (!r.counts_array) return std::optional<CandidateState>{};
  VESSA_ASSIGN(CandidateState state,
               read_hook_state(r.counts_array.get(), r.sperm_array.get(),
                               r.payload.individual_count.size(), r.payload.sperm_storage.size()));
  return std::optional<CandidateState>(std::move(state));
}

}  // namespace vessa::py
