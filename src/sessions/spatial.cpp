/*
 * Builds and checks the spatial session's parts, runs its tick, exchanges its stacked state and
 * installs its hook program. A tick passes the Ready guard and then, under `fail_on_throw`, fills
 * a per-deme table of settable scalars, checks that the record's parts agree on the deme count,
 * steps every deme on its own slices of the stacked arrays, merges the deme outcomes and, when any
 * rate asks for it, migrates between demes. The buffers in `s.work` (scalar table, outcomes,
 * migration results) live across ticks and are resized, not rebuilt. The tick advances only when
 * the whole tick, migration included, completed.
 */
#include "sessions/spatial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/format.h"
#include "common/messages.h"
#include "kernels/age_structured.h"
#include "kernels/state_reduce.h"
#include "kernels/thread_pool.h"
#include "sessions/settlement.h"
#include "sessions/spatial_settlement.h"
#include "sessions/state_values.h"

namespace vessa {
namespace {

// A rank mismatch refuses at once; otherwise each dimension must match in order, e.g. shape (3, 2,
// 4, 5) against {3, 2, 4, 5}.
bool shape_is(std::span<const std::size_t> shape, std::initializer_list<std::uint64_t> want) {
  if (shape.size() != want.size()) return false;
  std::size_t i = 0;
  for (std::uint64_t w : want)
    if (shape[i++] != w) return false;
  return true;
}

// Used only to name the model in the consistency errors.
const char* model_word(const SpatialSession& s) {
  return s.discrete_model ? "discrete" : "heterogeneous";
}

// ceil(len / extent); a final short slice counts as one.
std::uint64_t slice_count(std::uint64_t len, std::uint64_t extent) {
  if (extent == 0) invariant_failure("stacked state: per-deme extent of 0");
  // Example: len 10, extent 4 gives 2 + 1 = 3 slices; len 8 gives 2; len 0 gives 0.
  return len / extent + (len % extent != 0 ? 1 : 0);
}

// Before a tick runs, the record's parts must agree on the deme count: the
// variant ids, the streams, the ecology columns and both stacked arrays.
Status check_tick_consistency(const SpatialSession& s) {
  // The variant ids give the reference deme count that the streams, columns and arrays are
  // compared with.
  const std::uint64_t n = s.deme_variant_ids.size();
  const char* word = model_word(s);
  if (n == 0)
    return Error::kernel(std::string(word) + " spatial run requires at least one deme");
  const std::uint64_t streams = s.rng_streams.size();
  if (streams != n || s.ecology_columns.n_demes != n)
    return Error::kernel(std::string(word) + " spatial run requires " + std::to_string(n) +
                          " ecology columns, variant ids, and RNG streams, got " +
                          std::to_string(s.ecology_columns.n_demes) + ", " + std::to_string(n) +
                          ", and " + std::to_string(streams));
  const std::uint64_t A = dim_count(s.blueprint.n_ages);
  const std::uint64_t Z = dim_count(s.blueprint.n_ztypes);
  // Saturating, so huge dimensions cannot wrap to a small extent; e.g. A = 3, Z = 4 gives 24
  // doubles per deme.
  const std::uint64_t count_extent = saturating_mul(2, A, Z);
  const std::uint64_t n_ind = slice_count(s.individual_count_all.size(), count_extent);
  std::uint64_t n_sperm = 0;
  if (s.discrete_model) {
    // The discrete step takes no sperm; its figure is counted over a
    // placeholder as long as the counts (at least one element).
    const std::uint64_t placeholder = std::max<std::uint64_t>(s.individual_count_all.size(), 1);
    // With counts of 48 doubles and extent 24 this gives 2, the same as `n_ind`, so in the
    // discrete model the sperm figure follows the counts whenever the counts are not empty.
    n_sperm = slice_count(placeholder, count_extent);
  } else {
    n_sperm = slice_count(s.sperm_storage_all.size(), saturating_mul(A, Z, Z));
  }
  // Both stacked arrays must slice into exactly one piece per stream; the message repeats the
  // stream count as the rng figure.
  if (n_ind != streams || n_sperm != streams)
    return Error::kernel("stacked state length mismatch: expected " + std::to_string(streams) +
                          " demes, got ind=" + std::to_string(n_ind) +
                          " sperm=" + std::to_string(n_sperm) + " rngs=" + std::to_string(streams));
  return {};
}

// True on the first positive or NaN rate; an empty rate vector means no migration at all.
bool migration_needed(const std::vector<double>& rate) {
  // A NaN is "not <= 0" too.
  for (double r : rate)
    if (!(r <= 0.0)) return true;
  return false;
}

Status migrate(SpatialSession& s, ThreadPool& pool) {
  const std::uint64_t n = s.deme_variant_ids.size();
  const MigrationDims dims{static_cast<std::size_t>(n), static_cast<std::size_t>(s.blueprint.n_ages),
                           static_cast<std::size_t>(s.blueprint.n_ztypes)};
  const MigrationInput in{s.individual_count_all, s.sperm_storage_all,
                          CsrGraph{s.blueprint.migration_indptr, s.blueprint.migration_dest_idx,
                                   s.blueprint.migration_weights},
                          s.ecology_columns.migration_rate, dims};
  // The migration scratch and both result buffers belong to the session's work area, so a tick
  // allocates only when the state grew.
  SpatialSession::Work& w = s.work;
  // The result buffers live across ticks; the kernels zero-fill them.
  w.migrated_counts.resize(s.individual_count_all.size());
  w.migrated_sperm.resize(s.sperm_storage_all.size());
  const MigrationOutput out{w.migrated_counts, w.migrated_sperm};
  // The stochastic kernel draws from each deme's own stream with the blueprint's sampling mode;
  // the deterministic one uses no stream.
  if (s.blueprint.stochastic) {
    VESSA_TRY(csr_migration_stochastic(s.rng_streams, in,
                                       drawn_mode(s.blueprint.continuous_sampling), w.migration,
                                       out, pool));
  } else {
    VESSA_TRY(csr_migration_deterministic(in, out, w.migration, pool));
  }
  // Swapping makes the migrated arrays the live state and leaves the old state as next tick's
  // output buffers, with no copy.
  s.individual_count_all.swap(w.migrated_counts);
  s.sperm_storage_all.swap(w.migrated_sperm);
  return {};
}

// Steps every deme once, writing into its own slices of the stacked arrays and its own outcome
// slot, so that demes never share a write target.
void run_deme_phase(SpatialSession& s, ThreadPool* pool) {
  const std::uint64_t n = s.deme_variant_ids.size();
  const std::uint64_t A = dim_count(s.blueprint.n_ages);
  const std::uint64_t Z = dim_count(s.blueprint.n_ztypes);
  // Unsaturated products here, since a deme phase runs only after `check_tick_consistency` passed;
  // e.g. A = 3, Z = 4 puts deme 2's counts at offset 48 and its sperm (extent 48) at offset 96.
  const std::size_t count_extent = static_cast<std::size_t>(2 * A * Z);
  const std::size_t sperm_extent = static_cast<std::size_t>(A * Z * Z);
  SpatialSession::Work& w = s.work;
  const DemeStepShared shared{s.tensor_bank,    s.deme_variant_ids, s.blueprint,
                              s.hook_program,   s.tick,             s.ecology_columns};
  double* counts = s.individual_count_all.data();
  double* sperm = s.sperm_storage_all.data();
  RngStream* streams = s.rng_streams.data();
  // `w.outcomes` and `w.scalar_scratch` must already hold n entries and n rows; `tick_running`
  // sizes both before this call.
  DemeStepOutcome* outcomes = w.outcomes.data();
  double* scratch = w.scalar_scratch.data();
  const bool discrete = s.discrete_model;

  // Each deme d's scratch row starts at d * kNumSettable, as the scalar table was laid out.
  auto step = [&](std::size_t d) {
    DemeSlices slices{streams[d],
                      {counts + d * count_extent, count_extent},
                      discrete ? std::span<double>{}
                               : std::span<double>{sperm + d * sperm_extent, sperm_extent},
                      {scratch + d * kNumSettable, kNumSettable}};
    // One stage scratch per thread is enough: what it carries from call to
    // call, across demes and sessions, is its caches (binomial set-ups, the
    // density calibration, the live lanes), each keyed so that no result
    // depends on what it holds.
    if (discrete) {
      thread_local DiscreteScratch work;
      deme_step_discrete(shared, d, slices, work, outcomes[d]);
    } else {
      thread_local AgeStructuredScratch work;
      deme_step_age(shared, d, slices, work, outcomes[d]);
    }
  };

  // Any hook callables force the serial order over demes; without them the demes run in parallel
  // on the given pool, or the global one when none was given.
  if (deme_phase_mode(s) == DemePhaseMode::Sequential) {
    for (std::size_t d = 0; d < n; ++d) step(d);
  } else {
    (pool ? *pool : global_thread_pool()).parallel_for(static_cast<std::size_t>(n), step);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction pieces

Status check_state_tick(std::int64_t tick) {
  // Zero is accepted; only a negative tick is refused.
  if (tick < 0) return Error::value("state tick must be nonnegative");
  return {};
}

// One entry per deme in every scalar column: sex ratio 0.5, external expected eggs -1.0 and zero
// elsewhere; the tensor columns stay as `EcologyParams` default-constructs them.
EcologyParams default_ecology_columns(std::uint64_t n) {
  EcologyParams p;
  p.n_demes = n;
  const auto N = static_cast<std::size_t>(n);
  p.carrying_capacity.assign(N, 0.0);
  p.eggs_per_female.assign(N, 0.0);
  p.sex_ratio.assign(N, 0.5);
  p.sperm_displacement_rate.assign(N, 0.0);
  p.low_density_growth_rate.assign(N, 0.0);
  p.growth_mode.assign(N, 0);
  p.external_expected_eggs.assign(N, -1.0);
  p.equilibrium_declared.assign(N, 0);
  p.custom_slots.assign(N, CustomSlots{});
  return p;
}

// The two keys whose values arrive as 64-bit integers; every other column arrives as float64.
bool is_integer_column(std::string_view key) {
  return key == "growth_mode" || key == "equilibrium_declared";
}

// Tries the key as a scalar field first, then as the declared-equilibrium flags, then as an
// ecology tensor; any other key is a KeyError. Each column must have one entry per deme, except
// tensors, which take a whole number of entries per deme.
Status apply_ecology_column(EcologyParams& columns, std::string_view key, ColumnValues&& values,
                            std::optional<std::vector<std::uint8_t>>& explicit_declared) {
  const std::uint64_t N = columns.n_demes;
  if (auto field = scalar_field_from_name(key)) {
    if (*field == ScalarField::GrowthMode) {
      VESSA_TRY(check_column_entries(key, values.i64.size(), N));
      columns.growth_mode = std::move(values.i64);
      return {};
    }
    VESSA_TRY(check_column_entries(key, values.f64.size(), N));
    *float_scalar_column(columns, *field) = std::move(values.f64);
    return {};
  }
  // The flags are held aside rather than written, so that explicit flags given in any order win
  // over the all-ones fill an equilibrium distribution makes; `finish_ecology_columns` applies
  // them last.
  if (key == "equilibrium_declared") {
    VESSA_TRY(check_column_entries(key, values.i64.size(), N));
    std::vector<std::uint8_t> flags;
    flags.reserve(values.i64.size());
    for (std::int64_t v : values.i64) {
      // Compared as unsigned, so every negative value is refused too.
      if (static_cast<std::uint64_t>(v) > 1)
        return Error::value("equilibrium_declared must contain 0 or 1");
      flags.push_back(v == 1 ? 1 : 0);
    }
    explicit_declared = std::move(flags);
    return {};
  }
  if (auto tensor = ecology_tensor_from_name(key)) {
    const std::uint64_t n = values.f64.size();
    const bool optional = *tensor == EcologyTensor::MigrationRate ||
                          *tensor == EcologyTensor::EquilibriumDistribution;
    // An empty migration rate or equilibrium distribution keeps the column as it was.
    if (optional && n == 0) return {};
    // e.g. with 3 demes, 12 entries (4 per deme) pass and 10 are refused; with 0 demes every
    // non-optional tensor is refused, empty or not.
    if (N == 0 || n % N != 0)
      return Error::value("ecology column " + std::string(key) + ": length " + std::to_string(n) +
                          " is not a multiple of " + std::to_string(N) + " demes");
    tensor_column(columns, *tensor) = std::move(values.f64);
    // A given distribution marks every deme as declared; explicit flags may still override this at
    // the finish.
    if (*tensor == EcologyTensor::EquilibriumDistribution)
      std::fill(columns.equilibrium_declared.begin(), columns.equilibrium_declared.end(), 1);
    return {};
  }
  return Error::key("unknown ecology column " + std::string(key));
}

// Must run after every column was applied, or a later distribution could overwrite the explicit
// flags.
void finish_ecology_columns(EcologyParams& columns,
                            std::optional<std::vector<std::uint8_t>>&& explicit_declared) {
  if (explicit_declared) columns.equilibrium_declared = std::move(*explicit_declared);
}

Status check_bank_not_empty(std::size_t n_variants) {
  if (n_variants == 0) return Error::value("tensor_bank must contain at least one genetics variant");
  return {};
}

// Each deme's id must index the bank; the first deme out of range is named in the error.
Status check_variant_ids(std::span<const std::uint64_t> ids, std::size_t bank_size) {
  for (std::size_t d = 0; d < ids.size(); ++d) {
    if (ids[d] >= bank_size)
      return Error::value("deme " + std::to_string(d) + " variant id " + std::to_string(ids[d]) +
                          " out of range for a bank of " + std::to_string(bank_size) + " entries");
  }
  return {};
}

// Returns the discrete-model flag: false for age-structured, true for discrete-generation.
Result<bool> parse_spatial_model(std::string_view model) {
  if (model == "age_structured") return false;
  if (model == "discrete_generation") return true;
  return Error::value("unknown spatial model " + std::string(model) +
                      " (expected \"age_structured\" or \"discrete_generation\")");
}

// Checks shape, then contiguity, then values, so a wrongly shaped array is reported before its
// layout or contents.
Status check_individual_count_all(const StackedArray& a, const Blueprint& bp, std::uint64_t D) {
  const std::uint64_t A = dim_count(bp.n_ages);
  const std::uint64_t Z = dim_count(bp.n_ztypes);
  if (!shape_is(a.shape, {D, 2, A, Z}))
    return Error::value("individual_count_all must have shape (" + std::to_string(D) + ", 2, " +
                        std::to_string(A) + ", " + std::to_string(Z) + "), got " +
                        format_u64_list(a.shape));
  if (!a.contiguous) return Error::value(kNotContiguousMessage);
  if (!all_finite_nonnegative(a.memory))
    return Error::value("individual_count_all must contain finite nonnegative values");
  return {};
}

Status check_sperm_storage_all(const StackedArray& a, std::uint64_t A, std::uint64_t Z,
                               std::uint64_t D) {
  if (!shape_is(a.shape, {D, A, Z, Z}))
    return Error::value("sperm_storage_all must have shape (" + std::to_string(D) + ", " +
                        std::to_string(A) + ", " + std::to_string(Z) + ", " + std::to_string(Z) +
                        "), got " + format_u64_list(a.shape));
  if (!a.contiguous) return Error::value(kNotContiguousMessage);
  if (!all_finite_nonnegative(a.memory))
    return Error::value("sperm_storage_all must contain finite nonnegative values");
  return {};
}

// The discrete rule on n_ages is checked before positivity. The new-adult test is unsigned, so age
// 0 wraps and is refused; e.g. with A = 3, ages 1 to 3 pass and 4 is refused.
Status check_spatial_dimensions(const Blueprint& bp, bool discrete_model) {
  if (discrete_model && bp.n_ages != 2)
    return Error::value("discrete blueprint must have n_ages == 2, got " +
                        std::to_string(bp.n_ages));
  if (bp.n_ages == 0 || bp.n_ztypes == 0)
    return Error::value("n_ages and n_ztypes must be positive");
  const std::uint64_t A = dim_count(bp.n_ages);
  const std::uint64_t age = dim_count(bp.new_adult_age);
  if (age - 1 >= A)
    return Error::value("new_adult_age must be in [1, " + std::to_string(A) + "], got " +
                        std::to_string(age));
  return {};
}

// Checks nothing: the caller validates every part before this. The result is Ready at phase 0 with
// an empty hook program and one RNG stream per deme seeded from `seed`.
SpatialSession assemble_spatial_session(Blueprint&& bp, EcologyParams&& columns,
                                        std::vector<GeneticsTensors>&& bank,
                                        std::vector<std::uint64_t>&& ids,
                                        std::vector<double>&& counts, std::vector<double>&& sperm,
                                        std::int64_t tick, bool discrete_model,
                                        bool stay_after_send, std::uint64_t seed) {
  SpatialSession s;
  const std::uint64_t D = ids.size();
  s.blueprint = std::move(bp);
  s.ecology_columns = std::move(columns);
  s.tensor_bank = std::move(bank);
  s.deme_variant_ids = std::move(ids);
  s.hook_program = empty_hook_program();
  s.rng_streams = seed_deme_streams(seed, 0, D);
  s.individual_count_all = std::move(counts);
  s.sperm_storage_all = std::move(sperm);
  s.seed = seed;
  s.tick = tick;
  s.phase_cursor = 0;
  s.discrete_model = discrete_model;
  s.stay_after_send = stay_after_send;
  s.execution_state = ExecutionState::Ready;
  return s;
}

// ---------------------------------------------------------------------------
// The tick

std::uint64_t intern_genetics_variant(std::vector<GeneticsTensors>& bank,
                                      GeneticsTensors&& candidate) {
  // GeneticsTensors' == compares member by member with float64 ==.
  for (std::size_t i = 0; i < bank.size(); ++i)
    if (bank[i] == candidate) return i;
  // Returns the index of the first equal entry, else appends; the bank only grows. Since NaN never
  // equals itself, a candidate holding a NaN is always appended.
  bank.push_back(std::move(candidate));
  return bank.size() - 1;
}

// Callables in the hook program make the deme phase serial; a program without them lets demes run
// in parallel.
DemePhaseMode deme_phase_mode(const SpatialSession& s) {
  return s.hook_program.callables_empty() ? DemePhaseMode::Parallel : DemePhaseMode::Sequential;
}

namespace {

// The tick once the session is Running: the deme phase, the merge, the
// migration, the end state.
Result<std::int64_t> tick_running(SpatialSession& s, ThreadPool* pool) {
  // A tick once Running: fills the scalar table, runs the consistency check and the deme phase,
  // merges the outcomes, migrates if needed, settles the end state and advances the tick.
  const std::uint64_t n = s.deme_variant_ids.size();
  SpatialSession::Work& w = s.work;

  // The scratch table: deme d's five settable scalars (0.0 beyond a column).
  // Column by column, each column looked up once (the serial share of a tick).
  w.scalar_scratch.resize(static_cast<std::size_t>(n) * kNumSettable);
  for (std::size_t i = 0; i < kNumSettable; ++i) {
    const std::vector<double>& col =
        *float_scalar_column(s.ecology_columns, static_cast<ScalarField>(i));
    double* out = w.scalar_scratch.data() + i;
    for (std::size_t d = 0; d < n; ++d)
      out[d * kNumSettable] = d < col.size() ? col[d] : 0.0;
  }

  std::optional<Error> error;
  std::span<DemeStepOutcome> outcomes;
  // On a failed check no deme runs: `outcomes` stays empty and the error goes to the merge, which
  // decides the end.
  if (Status st = check_tick_consistency(s); !st.ok()) {
    error = std::move(st).error();
  } else {
    w.outcomes.resize(static_cast<std::size_t>(n));
    run_deme_phase(s, pool);
    outcomes = w.outcomes;
  }
  CallEnd end = settle_deme_outcomes(s, outcomes, w.scalar_scratch, error);

  // Migration moves the merged state over the parameters the demes left.
  if (end == CallEnd::Completed && migration_needed(s.ecology_columns.migration_rate)) {
    // Spread over the pool like the deme phase; every destination adds up
    // what reaches it in the serial order, so the result is the same.
    ThreadPool& p = pool ? *pool : global_thread_pool();
    // Migration runs only after a completed merge; its failure turns the tick into a failure and
    // leaves the merged state as the kernel left it.
    if (Status st = migrate(s, p); !st.ok()) {
      error = std::move(st).error();
      end = CallEnd::Failed;
    }
  }

  // A completed tick returns the session to Ready at phase 0; a stop or failure keeps the phase
  // the merge settled.
  settle_end(s, SettlementPolicy::Ends::Run, end);
  // The end state is settled before the error is returned, and the tick stays at the value that
  // failed.
  if (error) return kernel_failure(std::move(*error));
  // A stopped tick returns the tick unchanged; only a completed one counts.
  if (end == CallEnd::Completed) s.tick += 1;
  return s.tick;
}

Result<std::int64_t> run_tick_on(SpatialSession& s, ThreadPool* pool) {
  // Refuses a session that is not Ready or whose tick is already the largest, before anything
  // changes.
  VESSA_TRY(ready_guard(s, s.tick, TickCheck::AtEntry));
  // The deme outcomes carry everything a thrown tick left; the next tick
  // overwrites them, so there is nothing else to settle.
  return fail_on_throw(s, [&] { return tick_running(s, pool); }, [] {});
}

}  // namespace

// Without a pool a parallel deme phase and the migration use the global pool.
Result<std::int64_t> run_spatial_tick(SpatialSession& s) { return run_tick_on(s, nullptr); }

Result<std::int64_t> run_spatial_tick(SpatialSession& s, ThreadPool& pool) {
  return run_tick_on(s, &pool);
}

// ---------------------------------------------------------------------------
// Stacked state exchange

Status install_spatial_state(SpatialSession& s, std::vector<double>&& counts,
                             std::vector<double>&& sperm, std::int64_t tick) {
  // Only the tick is checked here; the arrays are taken as given. Resetting to Ready at phase 0 is
  // what lets a Failed or Stopped session run again.
  VESSA_TRY(check_state_tick(tick));
  s.individual_count_all = std::move(counts);
  s.sperm_storage_all = std::move(sperm);
  s.tick = tick;
  s.execution_state = ExecutionState::Ready;
  s.phase_cursor = 0;
  return {};
}

// The deme must index the variant ids; `deme_counts` and `deme_sperm` expect a deme that passed
// this.
Status check_state_deme(const SpatialSession& s, std::uint64_t deme) {
  const std::uint64_t n = s.deme_variant_ids.size();
  if (deme >= n)
    return Error::value("deme " + std::to_string(deme) + " out of range for " + std::to_string(n) +
                        " demes");
  return {};
}

// Deme d's slice starts at d * 2 * A * Z; e.g. A = 3, Z = 4 gives deme 2 the 24 doubles from
// offset 48. A span past the array's end is undefined, hence the check first.
std::span<const double> deme_counts(const SpatialSession& s, std::uint64_t deme) {
  const std::size_t e = static_cast<std::size_t>(2 * s.blueprint.n_ages * s.blueprint.n_ztypes);
  return std::span<const double>(s.individual_count_all).subspan(deme * e, e);
}

std::span<const double> deme_sperm(const SpatialSession& s, std::uint64_t deme) {
  const std::size_t e = static_cast<std::size_t>(s.blueprint.n_ages * s.blueprint.n_ztypes *
                                                 s.blueprint.n_ztypes);
  return std::span<const double>(s.sperm_storage_all).subspan(deme * e, e);
}

// Sums by sex over that deme's slice of the stacked counts.
SexTotals spatial_deme_counts(const SpatialSession& s, std::uint64_t deme) {
  return sex_totals(deme_counts(s, deme));
}

// ---------------------------------------------------------------------------
// Hooks

void install_spatial_hook_program(SpatialSession& s, HookProgram&& program) {
  // Replaces the program as a whole; callables in the new one make later ticks step their demes in
  // serial order.
  s.hook_program = std::move(program);
}

}  // namespace vessa
