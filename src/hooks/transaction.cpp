/*
 * Builds and commits the Python-free candidate of one transactional callback.
 * make_transaction_payload copies the context's blueprint, deme ecology, genetics, state and
 * stream. sample_candidate and uniform_integer draw only from the payload's own stream.
 * check_hook_state checks the arrays a callback hands back. commit_transaction then writes the
 * payload and read-back state into the call. Nothing reaches the live call until that commit, so a
 * failed callback leaves the deme and its stream untouched.
 */
#include "hooks/transaction.h"

#include <algorithm>
#include <cmath>

namespace vessa {
namespace {

// Bounds for the integers and binomial kinds. Within ±2^53 every integral double converts to int64
// exactly, and the trial count must stay below 2^63 to fit a signed 64-bit value.
constexpr double kTwo53 = 9007199254740992.0;           // 2^53
constexpr double kTwo63 = 9223372036854775808.0;         // 2^63

Error invalid_sampling() { return Error::value("invalid distribution or sampling arguments"); }

bool integral(double v) { return std::floor(v) == v; }

}  // namespace

TransactionPayload make_transaction_payload(const EcoContext& context,
                                            std::span<const double> individual_count,
                                            std::span<const double> sperm_storage,
                                            const RngStream& rng) {
  // Each of the three pointers is dereferenced below, so a context missing any of them is treated
  // as an invariant failure rather than a user error.
  if (!context.blueprint || !context.ecology || !context.genetics)
    invariant_failure("transaction context is incomplete");
  TransactionPayload p;
  p.blueprint = *context.blueprint;
  p.ecology = context.deme_ecology();
  p.genetics = context.genetics_in_force();
  p.individual_count.assign(individual_count.begin(), individual_count.end());
  p.sperm_storage.assign(sperm_storage.begin(), sperm_storage.end());
  p.rng = rng;
  return p;
}

Error hook_state_error() {
  return Error::value("Hook state must preserve shape and contain finite nonnegative counts");
}

Status check_hook_state(std::span<const double> counts, std::span<const double> sperm,
                        std::size_t n_counts, std::size_t n_sperm) {
  if (counts.size() != n_counts || sperm.size() != n_sperm) return hook_state_error();
  // Rejects NaN and infinities through isfinite, and negatives through the comparison; -0.0 >= 0.0
  // holds, so negative zero passes.
  auto good = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!std::all_of(counts.begin(), counts.end(), good) ||
      !std::all_of(sperm.begin(), sperm.end(), good))
    return hook_state_error();
  return {};
}

std::int64_t uniform_integer(RngStream& rng, std::int64_t lo, std::uint64_t range) {
  // The high half of word * range is a value in [0, range) that scales the word down. For example,
  // range 10 and a word of 2^63 give high 5 and low 0.
  const unsigned __int128 m = static_cast<unsigned __int128>(next_word(rng)) * range;
  const auto high = static_cast<std::uint64_t>(m >> 64);
  const auto low = static_cast<std::uint64_t>(m);
  std::uint64_t offset = high;
  // The low half decides whether the product can still carry into the high
  // half; only then does a second word settle it.
  if (low > ~std::uint64_t{0} - range + 1) {
    const unsigned __int128 m2 = static_cast<unsigned __int128>(next_word(rng)) * range;
    const auto high2 = static_cast<std::uint64_t>(m2 >> 64);
    if (low + high2 < low) offset += 1;  // low + high2 exceeds 2^64 - 1
  }
  // Adding in unsigned arithmetic keeps a negative lo from overflowing the sum; the result is then
  // reinterpreted as signed.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

Result<double> sample_candidate(RngStream& rng, std::string_view kind, double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b))
    return Error::value("sampling arguments must be finite");
  if (kind == "uniform") {
    // b - a can overflow to infinity for finite bounds far apart.
    if (!(b >= a) || !std::isfinite(b - a)) return invalid_sampling();
    return a + unit_interval(rng) * (b - a);
  }
  if (kind == "normal") {
    if (!(b >= 0.0)) return invalid_sampling();
    if (b == 0.0) return a;
    return a + b * standard_normal(rng);
  }
  if (kind == "integers") {
    // b > a makes range at least 1, as uniform_integer needs. The ±2^53 bounds keep both casts
    // exact and hi - lo within 2^54. For example, a = -3, b = 2 gives lo -3 and range 5, so draws
    // fall in -3 .. 1.
    if (!integral(a) || !integral(b) || !(b > a) || a < -kTwo53 || b > kTwo53)
      return invalid_sampling();
    const auto lo = static_cast<std::int64_t>(a);
    const auto hi = static_cast<std::int64_t>(b);
    const auto range = static_cast<std::uint64_t>(hi - lo);
    return static_cast<double>(uniform_integer(rng, lo, range));
  }
  if (kind == "binomial") {
    // The negated comparisons also reject NaN. The a < 2^63 test keeps the cast to int64 in range.
    if (!integral(a) || a < 0.0 || !(a < kTwo63) || !(b >= 0.0) || !(b <= 1.0))
      return invalid_sampling();
    return sample_binomial(rng, static_cast<std::int64_t>(a), b);
  }
  return invalid_sampling();
}

Status commit_transaction(const TransactionPayload& payload,
                          const std::optional<CandidateState>& state, const DemeCall& call) {
  if (!call.context) invariant_failure("transaction committed without a context");
  EcoContext& context = *call.context;
  const std::span<double> scratch = call.scratch;
  const std::span<double> individual_count = call.individual_count;
  const std::span<double> sperm_storage = call.sperm_storage;
  // The lengths were checked by check_hook_state against the payload, so a mismatch here means the
  // live slices changed size since then.
  if (state && (state->individual_count.size() != individual_count.size() ||
                state->sperm_storage.size() != sperm_storage.size()))
    invariant_failure("transaction state was not checked against the live lengths");
  // Validation comes before any write, so a VESSA_TRY error leaves the scratch, context and queue
  // as they were. An untouched payload skips it, since it still equals what the context had.
  if (payload.touched) {
    VESSA_TRY(validate_ecology_params(payload.ecology, payload.blueprint.n_ages));
    VESSA_TRY(validate_genetics_tensors(payload.genetics, payload.blueprint));
    if (!context.ecology) invariant_failure("transaction context has no ecology");
    // The commit after the event then finds the callback's values already in
    // force and writes no audit rows for them.
    const std::size_t n = std::min<std::size_t>(scratch.size(), kNumSettable);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = read_settable_param(payload.ecology, i, 0);
    context.replace_ecology(payload.ecology);
    context.genetics_candidate = payload.genetics;
    if (call.callback_queue)
      upsert_candidate(*call.callback_queue,
                       DemeCandidate{payload.ecology, call.deme, payload.genetics});
  }
  // The stream is replaced even when the payload is untouched, so draws from
  // HookTransaction.sample count toward the deme's stream only after the callback succeeds.
  call.rng = payload.rng;
  if (state) {
    std::copy(state->individual_count.begin(), state->individual_count.end(),
              individual_count.begin());
    std::copy(state->sperm_storage.begin(), state->sperm_storage.end(), sperm_storage.begin());
  }
  return {};
}

}  // namespace vessa
