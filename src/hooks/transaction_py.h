// The Python class HookTransaction: the object a transactional callback
// receives, holding candidate copies of one deme's parameters, state and
// random stream (transaction.h). The class is never registered in the
// module; its type is made the first time a transactional callback runs.
#pragma once

#include <cstddef>
#include <optional>

#include "hooks/transaction.h"
#include "binding/boundary_py.h"

namespace vessa::py {

// The record behind one HookTransaction.
struct HookTransactionRecord {
  TransactionPayload payload;
  // The arrays made by the first state_arrays(); empty until then.
  Ref counts_array;
  Ref sperm_array;
};

// A new live, untouched transaction owning `payload`.
PyResult new_hook_transaction(TransactionPayload&& payload);

// The HookTransaction class, created on first need (never registered).
Result<PyTypeObject*> hook_transaction_type();

// The counts and sperm arrays a callback was handed, read back as they are
// now (the callable may have reshaped, resized or replaced their buffers):
// each must still be float64 and C- or Fortran-contiguous (TypeError "The
// given array is not contiguous"), its elements are copied in memory order,
// and both must pass check_hook_state against the live lengths (ValueError
// "Hook state must preserve shape and contain finite nonnegative counts").
// The counts array is read first.
Result<CandidateState> read_hook_state(PyObject* counts, PyObject* sperm, std::size_t n_counts,
                                       std::size_t n_sperm);

// The transaction's cached arrays read back by read_hook_state against the
// payload's own lengths, or nothing when state_arrays() was never called.
Result<std::optional<CandidateState>> check_candidate_state(const HookTransactionRecord& r);

}  // namespace vessa::py
