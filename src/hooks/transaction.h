// The candidate side of a transactional Python callback, without Python: the
// payload a `HookTransaction` holds (copies of everything the callback may
// change at one deme), its draws from the candidate stream, and the commit of
// a successful callback into the running tick.
//
// The payload is owned by the Python transaction object, which may outlive
// its callback; nothing in it refers back to the session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {

struct TransactionPayload {
  Blueprint blueprint;      // copy of the session's, execution switches included
  EcologyParams ecology;    // candidate ecology of the deme, exactly one deme
  GeneticsTensors genetics; // candidate genetics
  std::vector<double> individual_count;  // the deme's counts when the call began
  std::vector<double> sperm_storage;     // its stored sperm (empty without storage)
  RngStream rng;            // candidate stream
  bool live = true;         // cleared when the callable returns or raises
  bool touched = false;     // set by every successful writing method
};

// The payload for one call: copies of the context's blueprint, of the
// ecology in force for the context's deme, of the committed genetics
// candidate (else the genetics in force), of the deme's state and stream.
TransactionPayload make_transaction_payload(const EcoContext& context,
                                            std::span<const double> individual_count,
                                            std::span<const double> sperm_storage,
                                            const RngStream& rng);

// "Hook state must preserve shape and contain finite nonnegative counts"
Error hook_state_error();

// The counts and stored sperm a callback left: they must have the live
// lengths and hold only finite values >= 0 (-0.0 passes); else
// hook_state_error().
Status check_hook_state(std::span<const double> counts, std::span<const double> sperm,
                        std::size_t n_counts, std::size_t n_sperm);

// One draw of `HookTransaction.sample(kind, a, b)` from `rng`. Non-finite
// arguments: ValueError "sampling arguments must be finite". An unknown kind
// or arguments outside the kind's rules: ValueError "invalid distribution or
// sampling arguments". A refusal draws no word.
//   "uniform"  b >= a and b - a finite: a + unit_interval * (b - a), one word
//   "normal"   b >= 0: a when b == 0 (no word), else a + b * standard_normal
//   "integers" integral a < b within [-2^53, 2^53]: uniform on a .. b - 1
//   "binomial" integral 0 <= a < 2^63, 0 <= b <= 1: sample_binomial(a, b)
Result<double> sample_candidate(RngStream& rng, std::string_view kind, double a, double b);

// An integer drawn uniformly from [lo, lo + range) with one word, or two when
// the first lands in the biased part of the 128-bit product. range >= 1.
std::int64_t uniform_integer(RngStream& rng, std::int64_t lo, std::uint64_t range);

// The state read back from the transaction's arrays, when it made them.
struct CandidateState {
  std::vector<double> individual_count;
  std::vector<double> sperm_storage;
};

// Commits a transactional callback of `call` that returned normally, after
// its state was read back (`state`): a touched payload is validated
// (ecology, then genetics; an error changes nothing), its settable scalars
// refresh the call's scratch, its ecology replaces the context's ecology in
// force at the context's deme, its genetics become the context's candidate
// and, when the call has a callback queue, a DemeCandidate for the call's
// deme is queued there (replacing that deme's queued one). On every
// success the candidate stream replaces the call's stream, and the read-back
// state, if any, overwrites the call's state slices. The call must have a
// context.
Status commit_transaction(const TransactionPayload& payload,
                          const std::optional<CandidateState>& state, const DemeCall& call);

}  // namespace vessa
