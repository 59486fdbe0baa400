// Per-deme access of the spatial session between ticks: the variant bank, the
// ecology columns through one-deme copies, explicit deme events, reseeding and
// the journal.
#include <string>
#include <utility>

#include "common/format.h"
#include "hooks/interpreter.h"
#include "hooks/deme_call.h"
#include "kernels/eco_context.h"
#include "sessions/settlement.h"
#include "sessions/spatial.h"
#include "sessions/spatial_settlement.h"

namespace vessa {
namespace {

std::string genetics_name_list() {
  std::string s = "[";
  for (std::size_t i = 0; i < kNumGeneticsTensors; ++i) {
    if (i) s += ", ";
    s += "\"";
    s += kGeneticsTensorNames[i];
    s += "\"";
  }
  return s + "]";
}

// The counts are laid out D x 2 x A x Z, so each deme owns 2*A*Z consecutive values; with A = 3
// and Z = 2 a block is 12 long and deme 2 starts at 24. The deme is not bounds-checked here, so
// callers check it first.
std::span<double> counts_block(SpatialSession& s, std::uint64_t deme) {
  const std::size_t e = static_cast<std::size_t>(2 * s.blueprint.n_ages * s.blueprint.n_ztypes);
  return std::span<double>(s.individual_count_all).subspan(deme * e, e);
}

// Sperm blocks are A*Z*Z per deme (female age, female ztype, male ztype); with A = 3 and Z = 2
// that is also 12 values per deme.
std::span<double> sperm_block(SpatialSession& s, std::uint64_t deme) {
  const std::size_t e = static_cast<std::size_t>(s.blueprint.n_ages * s.blueprint.n_ztypes *
                                                 s.blueprint.n_ztypes);
  return std::span<double>(s.sperm_storage_all).subspan(deme * e, e);
}

}  // namespace

// Both bounds are needed because the column count and D are never compared at construction, so a
// deme can be below D yet have no column entry.
Status check_managed_deme(const SpatialSession& s, std::uint64_t deme, const char* message) {
  if (deme >= s.deme_variant_ids.size() || deme >= s.ecology_columns.n_demes)
    return Error::value(message);
  return {};
}

EcologyParams spatial_deme_ecology(const SpatialSession& s, std::uint64_t deme) {
  return extract_deme_ecology(s.ecology_columns, deme);
}

// at() throws for a deme beyond D. An id beyond the bank is a broken invariant, because every id
// is kept below the bank size.
const GeneticsTensors& spatial_deme_genetics(const SpatialSession& s, std::uint64_t deme) {
  const std::uint64_t v = s.deme_variant_ids.at(deme);
  if (v >= s.tensor_bank.size()) invariant_failure("deme variant id beyond the bank");
  return s.tensor_bank[v];
}

// Interning searches from index 0, so an unchanged candidate can land the deme on an earlier equal
// variant rather than its old one. A candidate holding a NaN never matches and is always appended.
void commit_deme_ecology(SpatialSession& s, std::uint64_t deme, const EcologyParams& deme_ecology,
                         GeneticsTensors&& candidate) {
  store_deme_ecology(s.ecology_columns, deme, deme_ecology);
  s.deme_variant_ids.at(deme) = intern_genetics_variant(s.tensor_bank, std::move(candidate));
}

Result<std::uint64_t> fork_spatial_variant(SpatialSession& s, std::uint64_t deme) {
  const std::uint64_t D = s.deme_variant_ids.size();
  if (deme >= D)
    return Error::value("deme " + std::to_string(deme) + " out of range for " +
                        std::to_string(D) + " variant ids");
  // The copy is taken before push_back because growing the bank may reallocate it and invalidate
  // the reference that spatial_deme_genetics returns.
  GeneticsTensors copy = spatial_deme_genetics(s, deme);
  s.tensor_bank.push_back(std::move(copy));
  const std::uint64_t id = s.tensor_bank.size() - 1;
  s.deme_variant_ids[deme] = id;
  return id;
}

// Both the ecology and the genetics are copies, so a refused write leaves the session untouched;
// only the commit below changes it.
Status write_spatial_deme_tensor(SpatialSession& s, std::uint64_t deme, std::string_view name,
                                 std::vector<double>&& values, std::optional<std::uint64_t> given) {
  VESSA_TRY(check_managed_deme(s, deme, kDemeOutOfRange));
  EcologyParams deme_ecology = spatial_deme_ecology(s, deme);
  GeneticsTensors candidate = spatial_deme_genetics(s, deme);
  VESSA_TRY(write_named_tensor(deme_ecology, candidate, s.blueprint, name, std::move(values),
                               given));
  commit_deme_ecology(s, deme, deme_ecology, std::move(candidate));
  return {};
}

std::uint64_t spatial_deme_tensor_capacity(const SpatialSession& s, std::string_view name) {
  // Every deme's copy holds one deme, whatever the deme: only the count of
  // demes is read of it.
  EcologyParams one_deme;
  one_deme.n_demes = 1;
  return tensor_write_capacity(one_deme, s.blueprint, name);
}

// Only the names and the id are checked here; reading the values and checking their lengths happen
// between this call and commit_variant_refresh.
Status check_variant_refresh(const SpatialSession& s, std::uint64_t variant_id,
                             std::span<const std::string> fields) {
  if (variant_id >= s.tensor_bank.size())
    return Error::value("variant_id " + std::to_string(variant_id) + " out of range for a bank of " +
                        std::to_string(s.tensor_bank.size()) + " entries");
  for (const std::string& name : fields)
    if (!is_genetics_tensor_name(name))
      return Error::key(name + " is not a genetics tensor (expected one of " +
                        genetics_name_list() + ")");
  return {};
}

Status commit_variant_refresh(SpatialSession& s, std::uint64_t variant_id,
                              std::vector<std::pair<std::string, std::vector<double>>>&& values) {
  // Every value is checked before any write, so one bad tensor leaves the variant as it was.
  for (const auto& [name, v] : values) VESSA_TRY(check_finite_nonnegative(name, v));
  GeneticsTensors& variant = s.tensor_bank.at(variant_id);
  // The variant is edited in place, so every deme whose id points at it sees the new values.
  for (auto& [name, v] : values) {
    VESSA_ASSIGN(const GeneticsMemberRef target, genetics_tensor_mut(variant, name));
    target.replace(std::move(v));
  }
  return {};
}

Status apply_spatial_deme_scalars(SpatialSession& s, std::uint64_t deme,
                                  std::span<const std::pair<std::string, double>> writes) {
  VESSA_TRY(check_managed_deme(s, deme, kDemeOutOfRange));
  EcologyParams deme_ecology = spatial_deme_ecology(s, deme);
  // The writes go to the copy, so a failing write leaves the columns unchanged.
  VESSA_TRY(apply_scalar_writes(deme_ecology, writes));
  store_deme_ecology(s.ecology_columns, deme, deme_ecology);
  return {};
}

Status set_spatial_migration_rate(SpatialSession& s, std::span<const double> values) {
  // The count uses the column n_demes, not D. The product saturates rather than wraps, so an
  // overflowing size cannot match a short input; with 4 demes and A = 3 it expects 24 values.
  const std::uint64_t expected = saturating_mul(s.ecology_columns.n_demes, 2,
                                                dim_count(s.blueprint.n_ages));
  if (values.size() != expected)
    return Error::value("migration_rate must hold (n_demes, 2, n_ages) = " +
                        std::to_string(expected) + " values, got " +
                        std::to_string(values.size()));
  s.ecology_columns.migration_rate.assign(values.begin(), values.end());
  return {};
}

Result<std::int32_t> trigger_spatial_deme_event(SpatialSession& s, std::uint64_t deme,
                                                std::uint64_t event) {
  // The stream bound is checked as well because the streams are indexed by deme below.
  if (event > 3 || deme >= s.deme_variant_ids.size() || deme >= s.ecology_columns.n_demes ||
      deme >= s.rng_streams.size())
    return Error::value("unknown deme or hook event");
  EcologyParams deme_ecology = spatial_deme_ecology(s, deme);
  // The scratch is read at index 0 because the copy holds this deme alone.
  ScalarScratch scratch = read_scalar_scratch(deme_ecology, 0);
  EcoContext context(s.blueprint, deme_ecology, spatial_deme_genetics(s, deme), 2 * event, 0,
                     s.tick);
  const DemeCall call = deme_call(s.hook_program, s.blueprint,
                                  {.rng = s.rng_streams[deme],
                                   .individual_count = counts_block(s, deme),
                                   .sperm_storage = sperm_block(s, deme),
                                   .scratch = scratch.span()},
                                  {.tick = s.tick, .deme = deme, .context = &context});
  SpatialDeme target{.session = s, .deme = deme, .ecology_copy = &deme_ecology};
  // On a throw, the second callable settles the deme as Failed before the exception propagates.
  // Otherwise the settlement below runs with the result's outcome, so settle_call runs exactly
  // once either way.
  Result<std::int32_t> result = fail_on_throw(
      s, [&] { return execute_event_and_commit(call, static_cast<std::int64_t>(event)); },
      [&] { settle_call(target, context, kDemeEventSettlement, CallEnd::Failed); });
  settle_call(target, context, kDemeEventSettlement, call_end(result));
  return result;
}

// Only the seed and the streams change: one stream per variant id, starting at deme 0. Counts,
// checkpoints and the tick stay as they are.
void reseed_spatial(SpatialSession& s, std::uint64_t seed) {
  s.seed = seed;
  s.rng_streams = seed_deme_streams(seed, 0, s.deme_variant_ids.size());
}

// exchange hands back the rows in commit order and leaves the journal empty for later commits.
std::vector<SpatialJournalRow> drain_spatial_journal(SpatialSession& s) {
  return std::exchange(s.eco_journal, {});
}

}  // namespace vessa
