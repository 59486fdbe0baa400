// The heterogeneous spatial session: many demes that share one blueprint and
// one hook program, keep their ecology as columns over demes, take their
// genetics from a bank of variants through one index per deme, and advance
// together one tick at a time: the deme lifecycles (in parallel on the thread
// pool, or in deme order when Python callables are registered), the merge of
// what the demes report, migration over the CSR graph, then the shared tick.
//
// Each deme draws only from its own stream and writes only its own slices, so
// the results are the same, bit for bit, for any number of pool workers.
//
// Nothing here touches Python; the class and the constructor's reading of
// the Python inputs live in spatial_py.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hooks/hook_program.h"
#include "kernels/checkpoint.h"
#include "kernels/rng.h"
#include "kernels/spatial.h"
#include "kernels/state_reduce.h"
#include "lifecycle/spatial_step.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "output/history.h"

namespace vessa {

// A set_param audit row with the deme it was committed in.
struct SpatialJournalRow {
  std::uint64_t deme = 0;
  EcoJournalRow row;
};

// One restorable boundary of the whole session. Genetics (the bank and the
// ids), the hook program, the journal and the seed are not part of it.
struct SpatialCheckpoint {
  std::vector<double> counts;
  std::vector<double> sperm;
  std::vector<RngStream> streams;
  EcologyParams ecology;
  std::uint64_t phase_cursor = 0;
  std::int64_t tick = 0;
  ExecutionState state = ExecutionState::Ready;
};

// The record behind one `HeterogeneousSpatialEngineSession`. D = the number
// of variant ids, A = n_ages, Z = n_ztypes.
struct SpatialSession {
  // As imported and validated; never changed.
  Blueprint blueprint;
  // Sized by the blueprint's n_demes at construction (not compared with D).
  EcologyParams ecology_columns;
  // Never empty, only appended to (or edited in place).
  std::vector<GeneticsTensors> tensor_bank;
  // One bank index per deme, each below tensor_bank.size().
  std::vector<std::uint64_t> deme_variant_ids;
  HookProgram hook_program;
  // Stream d belongs to deme d.
  std::vector<RngStream> rng_streams;
  // D x 2 x A x Z: deme, sex (females first), age, ztype.
  std::vector<double> individual_count_all;
  // D x A x Z x Z: deme, female age, female ztype, male ztype (both models).
  std::vector<double> sperm_storage_all;
  CheckpointList<SpatialCheckpoint> checkpoints;
  // Audit rows of every deme in commit order, until drained or handed to
  // the bound store's deme logs.
  std::vector<SpatialJournalRow> eco_journal;
  std::uint64_t seed = 0;
  std::int64_t tick = 0;
  std::uint64_t phase_cursor = 0;
  std::shared_ptr<HistoryStore> history;
  bool discrete_model = false;
  // Kept as given; nothing consults it.
  bool stay_after_send = false;
  ExecutionState execution_state = ExecutionState::Ready;

  // Working space reused across ticks; none of it is session state.
  struct Work {
    std::vector<double> scalar_scratch;     // D x 5
    std::vector<DemeStepOutcome> outcomes;  // D
    std::vector<double> migrated_counts;    // the migration's result buffers,
    std::vector<double> migrated_sperm;     // swapped with the state
    MigrationScratch migration;
  } work;
};

// ---------------------------------------------------------------------------
// Construction pieces (the constructor in spatial_py.cpp runs them in order)

// ValueError "state tick must be nonnegative" for a negative tick.
Status check_state_tick(std::int64_t tick);

// The columns before any key of `ecology_columns` is read: n demes of
// carrying_capacity, eggs_per_female, sperm_displacement_rate and
// low_density_growth_rate 0, sex_ratio 0.5, growth_mode 0,
// external_expected_eggs -1, no deme declared, empty custom slots; every
// tensor column empty.
EcologyParams default_ecology_columns(std::uint64_t n_demes);

// One converted (key, values) item of the `ecology_columns` dict, values in
// row-major order: float64 for every key but growth_mode and
// equilibrium_declared, which carry int64. `explicit_declared` collects an
// explicit equilibrium_declared column; it replaces the column after the
// last item (`finish_ecology_columns`).
struct ColumnValues {
  std::vector<double> f64;
  std::vector<std::int64_t> i64;
};
Status apply_ecology_column(EcologyParams& columns, std::string_view key, ColumnValues&& values,
                            std::optional<std::vector<std::uint8_t>>& explicit_declared);
void finish_ecology_columns(EcologyParams& columns,
                            std::optional<std::vector<std::uint8_t>>&& explicit_declared);
// Whether the key's values are converted as int64.
bool is_integer_column(std::string_view key);

// ValueError "tensor_bank must contain at least one genetics variant".
Status check_bank_not_empty(std::size_t n_variants);
// The first id (deme order) not below the bank size: ValueError "deme {}
// variant id {} out of range for a bank of {} entries", the id unsigned.
Status check_variant_ids(std::span<const std::uint64_t> ids, std::size_t bank_size);
// "age_structured" (false) or "discrete_generation" (true), exactly.
Result<bool> parse_spatial_model(std::string_view model);

// The layout of a stacked state array as given: its shape, whether it is C-
// or Fortran-contiguous, and its elements in memory order.
struct StackedArray {
  std::vector<std::size_t> shape;
  bool contiguous = false;
  std::span<const double> memory;
};
// The checks of a stacked counts / sperm array for D demes, in order: the
// shape, contiguity, finite nonnegative values (memory order).
Status check_individual_count_all(const StackedArray& a, const Blueprint& bp, std::uint64_t D);
Status check_sperm_storage_all(const StackedArray& a, std::uint64_t A, std::uint64_t Z,
                               std::uint64_t D);

// The checks after the state arrays: the discrete blueprint (A == 2), A and
// Z positive, new_adult_age in [1, A].
Status check_spatial_dimensions(const Blueprint& bp, bool discrete_model);

// Assembles the record: streams from `seed ^ d`, the empty hook program,
// Ready at `tick`.
SpatialSession assemble_spatial_session(Blueprint&& bp, EcologyParams&& columns,
                                        std::vector<GeneticsTensors>&& bank,
                                        std::vector<std::uint64_t>&& ids,
                                        std::vector<double>&& counts, std::vector<double>&& sperm,
                                        std::int64_t tick, bool discrete_model,
                                        bool stay_after_send, std::uint64_t seed);

// ---------------------------------------------------------------------------
// The tick

// Match or append: the first variant (from index 0) whose eight tensors have
// the candidate's lengths and compare equal element by element under float64
// == (NaN unequal, +0.0 == -0.0); otherwise the candidate is appended.
// Returns the index.
std::uint64_t intern_genetics_variant(std::vector<GeneticsTensors>& bank,
                                      GeneticsTensors&& candidate);

// How the deme phase runs: on the pool, or on the calling thread in deme
// order (forced while any Python callable is registered).
enum class DemePhaseMode : std::uint8_t { Parallel, Sequential };
DemePhaseMode deme_phase_mode(const SpatialSession& s);

class ThreadPool;

// One tick of every deme (the body of `run_tick` and of each tick of
// `run_steps`): the tick after the call (unchanged after a stop), or the
// failure. A failure of the tick itself (consistency checks, a deme,
// migration) is a kernel failure and leaves the session Failed; the refusals
// before it (not Ready, a tick that cannot advance) change nothing. The
// parallel deme phase runs on the process-wide pool, or on `pool` when one is
// given.
Result<std::int64_t> run_spatial_tick(SpatialSession& s);
Result<std::int64_t> run_spatial_tick(SpatialSession& s, ThreadPool& pool);

// ---------------------------------------------------------------------------
// Stacked state exchange

// Installs copies (already checked by the two array checks with the
// session's D) and the tick; Ready with phase cursor 0.
Status install_spatial_state(SpatialSession& s, std::vector<double>&& counts,
                             std::vector<double>&& sperm, std::int64_t tick);
// ValueError "deme {} out of range for {} demes".
Status check_state_deme(const SpatialSession& s, std::uint64_t deme);
std::span<const double> deme_counts(const SpatialSession& s, std::uint64_t deme);
std::span<const double> deme_sperm(const SpatialSession& s, std::uint64_t deme);

// Pairwise (NumPy-order) sums over deme d's counts slice: the females, the
// males, and all of it (not female + male).
SexTotals spatial_deme_counts(const SpatialSession& s, std::uint64_t deme);

// ---------------------------------------------------------------------------
// Hooks and the execution state

void install_spatial_hook_program(SpatialSession& s, HookProgram&& program);

// ---------------------------------------------------------------------------
// Per-deme access between ticks (the variant bank and the ecology columns)
//
// The ecology columns are sized by the blueprint's n_demes, which
// construction does not compare with the number of variant ids D, so a deme
// below D may have no column entry. Every method that bounds its deme by D
// refuses such a deme with its own out-of-range error too, before anything
// changes.

// ValueError `message` unless deme < D and the columns hold the deme.
Status check_managed_deme(const SpatialSession& s, std::uint64_t deme, const char* message);
inline constexpr const char* kDemeOutOfRange = "deme out of range";

// The deme's one-deme copy of the columns and its variant (the deme must
// have passed check_managed_deme).
EcologyParams spatial_deme_ecology(const SpatialSession& s, std::uint64_t deme);
const GeneticsTensors& spatial_deme_genetics(const SpatialSession& s, std::uint64_t deme);
// Writes a one-deme copy back, then places the candidate by match-or-append
// and points the deme at it.
void commit_deme_ecology(SpatialSession& s, std::uint64_t deme, const EcologyParams& deme_ecology,
                         GeneticsTensors&& candidate);

// `fork_variant`: ValueError "deme {} out of range for {} variant ids";
// appends a copy of the deme's variant and points the deme at it.
Result<std::uint64_t> fork_spatial_variant(SpatialSession& s, std::uint64_t deme);

// `tensor_write_deme`: a genetics name writes a copy of the deme's variant,
// any other name the deme's ecology copy; both are then written back and
// interned.
// All-or-nothing. `given` as for `write_ecology_tensor`.
Status write_spatial_deme_tensor(SpatialSession& s, std::uint64_t deme, std::string_view name,
                                 std::vector<double>&& values,
                                 std::optional<std::uint64_t> given = std::nullopt);
// The most values `write_spatial_deme_tensor` can accept for `name` at any
// deme.
std::uint64_t spatial_deme_tensor_capacity(const SpatialSession& s, std::string_view name);

// `refresh_variant_tensors` without the reading: the id ("variant_id {} out of
// range for a bank of {} entries"), then every name a genetics tensor
// ("{} is not a genetics tensor (expected one of [...])").
Status check_variant_refresh(const SpatialSession& s, std::uint64_t variant_id,
                             std::span<const std::string> fields);
// The values read (lengths already checked), in list order: the finite
// nonnegative check of each, then the writes in place. All-or-nothing.
Status commit_variant_refresh(SpatialSession& s, std::uint64_t variant_id,
                              std::vector<std::pair<std::string, std::vector<double>>>&& values);

// `apply_deme`: the scalar writes on the deme's ecology copy, written back
// only when all passed.
Status apply_spatial_deme_scalars(SpatialSession& s, std::uint64_t deme,
                                  std::span<const std::pair<std::string, double>> writes);

// `set_migration_rate` after the contiguity test: ValueError "migration_rate
// must hold (n_demes, 2, n_ages) = {} values, got {}"; values stored as given.
Status set_spatial_migration_rate(SpatialSession& s, std::span<const double> values);

// ---------------------------------------------------------------------------
// Deme events, reseeding, the journal

// `trigger_deme_event`: ValueError "unknown deme or hook event" for an event
// above 3 or a deme without its state, stream and columns (nothing changed).
// Otherwise the event on the deme's blocks and stream with a context around
// the deme's ecology copy, the commit after a successful event, the rows to
// the bound store's deme log (dropped when the deme has none) or the journal,
// the copy written back and a committed genetics candidate interned (also after a
// failure); nothing is queued. A failure (a kernel failure) makes
// the session Failed, a nonzero stop code Stopped; otherwise the state stays.
// A throw (a broken invariant) leaves it Failed too, settled as after a
// failure, before the exception goes on.
Result<std::int32_t> trigger_spatial_deme_event(SpatialSession& s, std::uint64_t deme,
                                                std::uint64_t event);

// One stream per deme from `seed ^ d`.
void reseed_spatial(SpatialSession& s, std::uint64_t seed);

// Takes the journal, leaving it empty.
std::vector<SpatialJournalRow> drain_spatial_journal(SpatialSession& s);

}  // namespace vessa
