#include "sessions/age_structured.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "hooks/interpreter.h"
#include "kernels/age_structured_tick.h"
#include "kernels/state_reduce.h"
#include "sessions/settlement.h"
#include "common/format.h"
#include "output/parameter_log.h"

namespace vessa {
namespace {

std::uint64_t n_ages_of(const AgeStructuredSession& s) { return dim_count(s.blueprint.n_ages); }
std::uint64_t n_ztypes_of(const AgeStructuredSession& s) {
  return dim_count(s.blueprint.n_ztypes);
}

// A context over the session's own parameters at the current tick.
EcoContext session_context(AgeStructuredSession& s, std::uint64_t phase) {
  return EcoContext(s.blueprint, s.ecology_params, s.genetics, phase, 0, s.state_tick);
}

// The call of the session's one deme at the current tick. `deme` is the deme
// the hook interpreter sees.
DemeCall session_call(AgeStructuredSession& s, std::uint64_t deme, ScalarScratch& scratch,
                      EcoContext& context) {
  return DemeCall{.program = s.hook_program,
                  .rng = s.rng,
                  .individual_count = s.individual_count,
                  .sperm_storage = s.sperm_storage,
                  .n_ages = n_ages_of(s),
                  .n_ztypes = n_ztypes_of(s),
                  .mode = sampling_mode(s.blueprint),
                  .tick = s.state_tick,
                  .deme = deme,
                  .scratch = scratch.span(),
                  .context = &context};
}

CallEnd call_end(const Result<std::int32_t>& result) {
  if (!result.ok()) return CallEnd::Failed;
  return result.value() == 0 ? CallEnd::Completed : CallEnd::Stopped;
}

std::string count_message(const char* what, std::size_t expected, std::size_t got) {
  return std::string(what) + " must contain " + std::to_string(expected) + " values, got " +
         std::to_string(got);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the execution state

Result<AgeStructuredSession> make_age_structured_session(Blueprint blueprint,
                                                         EcologyParams ecology,
                                                         GeneticsTensors genetics,
                                                         std::uint64_t seed) {
  VESSA_TRY(validate_blueprint(blueprint));
  VESSA_TRY(validate_ecology_params(ecology, blueprint.n_ages));
  VESSA_TRY(validate_genetics_tensors(genetics, blueprint));
  // The stages index the age classes from new_adult_age up; the blueprint
  // validation does not bound it, so the session refuses a value outside
  // [0, n_ages] here, after every other check.
  VESSA_TRY(check_new_adult_age(blueprint));

  const std::uint64_t n_sperm = saturating_mul(dim_count(blueprint.n_ages),
                                               dim_count(blueprint.n_ztypes),
                                               dim_count(blueprint.n_ztypes));
  AgeStructuredSession s;
  s.individual_count = blueprint.initial_individual_count;
  if (blueprint.initial_sperm_storage.size() == n_sperm)
    s.sperm_storage = blueprint.initial_sperm_storage;
  else
    s.sperm_storage.assign(static_cast<std::size_t>(n_sperm), 0.0);
  s.blueprint = std::move(blueprint);
  s.ecology_params = std::move(ecology);
  s.genetics = std::move(genetics);
  s.rng = seed_rng_stream(seed);
  s.hook_program = empty_hook_program();
  s.state_tick = 0;
  s.phase_cursor = 0;
  s.execution_state = ExecutionState::Ready;
  return s;
}

Status ready_guard(AgeStructuredSession& s) {
  if (s.execution_state != ExecutionState::Ready) return Error::runtime(kNotReadyMessage);
  s.execution_state = ExecutionState::Running;
  return {};
}

// ---------------------------------------------------------------------------
// Ticks, stages, explicit events

Result<std::int32_t> tick_session(AgeStructuredSession& s, std::int64_t deme_id) {
  // A completed tick could not be counted: refuse before anything runs.
  if (s.state_tick == std::numeric_limits<std::int64_t>::max()) {
    s.execution_state = ExecutionState::Ready;
    return Error::overflow(kTickOverflowMessage);
  }
  ScalarScratch scratch = read_scalar_scratch(s.ecology_params, 0);
  EcoContext context = session_context(s, 0);
  const DemeCall call = session_call(s, static_cast<std::uint64_t>(deme_id), scratch, context);
  Result<std::int32_t> result =
      age_structured_tick(call, s.blueprint, DemeParamsView{}, s.stage_work);
  settle_call(s, context, kTickSettlement, call_end(result));
  if (result.ok() && result.value() == 0) s.state_tick += 1;
  return result;
}

Status reproduction_session(AgeStructuredSession& s) {
  return as_kernel_failure(reproduction_stage(s.rng, s.blueprint, s.ecology_params, s.genetics, 0,
                            s.individual_count, s.sperm_storage, s.stage_work.reproduction));
}

Status survival_session(AgeStructuredSession& s) {
  return as_kernel_failure(sample_survival_with_sperm_storage(s.rng, s.blueprint, s.ecology_params,
                                            s.genetics.viability_fitness, 0, s.individual_count,
                                            s.sperm_storage, s.stage_work.survival));
}

void aging_session(AgeStructuredSession& s) {
  aging_stage(n_ages_of(s), n_ztypes_of(s), s.individual_count, s.sperm_storage);
}

Result<std::int32_t> trigger_session_event(AgeStructuredSession& s, std::uint64_t event,
                                           std::int64_t deme_id) {
  if (event > 3) return Error::value("unknown hook event");
  ScalarScratch scratch = read_scalar_scratch(s.ecology_params, 0);
  EcoContext context = session_context(s, 2 * event);
  const DemeCall call = session_call(s, static_cast<std::uint64_t>(deme_id), scratch, context);
  Result<std::int32_t> result = execute_event_and_commit(call, static_cast<std::int64_t>(event));
  // Committed rows and a committed candidate survive a failure too; queued
  // callback candidates wait for the next run or tick.
  settle_call(s, context, kEventSettlement, call_end(result));
  return result;
}

SexTotals session_counts(const AgeStructuredSession& s) {
  const std::span<const double> all = s.individual_count;
  const std::size_t half = all.size() / 2;
  SexTotals t;
  t.female = pairwise_sum(all.first(half));
  t.male = pairwise_sum(all.subspan(half));
  t.total = pairwise_sum(all);
  return t;
}

SexTotals session_adult_counts(const AgeStructuredSession& s) {
  const std::span<const double> all = s.individual_count;
  const std::size_t plane = all.size() / 2;  // A*Z
  const std::uint64_t first_adult =
      std::min<std::uint64_t>(saturating_mul(n_ztypes_of(s), dim_count(s.blueprint.new_adult_age)),
                              plane);
  const auto a = static_cast<std::size_t>(first_adult);
  SexTotals t;
  t.female = pairwise_sum(all.subspan(a, plane - a));
  t.male = pairwise_sum(all.subspan(plane + a, plane - a));
  t.total = t.female + t.male;
  return t;
}

// ---------------------------------------------------------------------------
// State exchange

Status check_state_values(std::span<const double> counts, std::span<const double> sperm,
                          std::int64_t tick) {
  if (tick < 0) return Error::value("tick must be nonnegative");
  auto bad = [](double v) { return !(std::isfinite(v) && v >= 0.0); };
  if (std::any_of(counts.begin(), counts.end(), bad) ||
      std::any_of(sperm.begin(), sperm.end(), bad))
    return Error::value("state counts must be finite and nonnegative");
  return {};
}

Status install_state(AgeStructuredSession& s, std::vector<double>&& ind_flat,
                     std::vector<double>&& sperm_flat, std::int64_t tick) {
  if (ind_flat.size() != s.individual_count.size())
    return Error::value(count_message("ind_flat", s.individual_count.size(), ind_flat.size()));
  if (sperm_flat.size() != s.sperm_storage.size())
    return Error::value(count_message("sperm_flat", s.sperm_storage.size(), sperm_flat.size()));
  VESSA_TRY(check_state_values(ind_flat, sperm_flat, tick));
  s.individual_count = std::move(ind_flat);
  s.sperm_storage = std::move(sperm_flat);
  s.state_tick = tick;
  s.phase_cursor = 0;
  s.execution_state = ExecutionState::Ready;
  return {};
}

Status check_restore_words(std::size_t n_words) {
  if (n_words != 4)
    return Error::value("rng_words must contain 4 state words, got " + std::to_string(n_words));
  return {};
}

Status check_restore_arrays(const AgeStructuredSession& s, std::span<const double> ind_flat,
                            std::span<const double> sperm_flat, std::int64_t tick) {
  if (ind_flat.size() != s.individual_count.size() || sperm_flat.size() != s.sperm_storage.size())
    return Error::value("checkpoint arrays do not match the live state size");
  return check_state_values(ind_flat, sperm_flat, tick);
}

void commit_restored_state(AgeStructuredSession& s, std::span<const double> ind_flat,
                           std::span<const double> sperm_flat, std::int64_t tick,
                           const std::array<std::uint64_t, 4>& words) {
  if (ind_flat.size() != s.individual_count.size() || sperm_flat.size() != s.sperm_storage.size())
    invariant_failure("restore committed with unchecked array sizes");
  std::copy(ind_flat.begin(), ind_flat.end(), s.individual_count.begin());
  std::copy(sperm_flat.begin(), sperm_flat.end(), s.sperm_storage.begin());
  s.state_tick = tick;
  s.execution_state = ExecutionState::Ready;
  s.phase_cursor = 0;
  s.rng = stream_from_words(words);
}

// ---------------------------------------------------------------------------
// Parameters, switches, stream, journal

Status write_session_tensor(AgeStructuredSession& s, std::string_view field,
                            std::vector<double>&& values) {
  if (is_genetics_tensor_name(field))
    return write_genetics_tensor(s.genetics, s.blueprint, field, std::move(values));
  return write_ecology_tensor(s.ecology_params, s.blueprint.n_ages, field, std::move(values));
}

void reseed_session(AgeStructuredSession& s, std::uint64_t seed) { s.rng = seed_rng_stream(seed); }

std::vector<EcoJournalRow> drain_session_journal(AgeStructuredSession& s) {
  return std::exchange(s.eco_journal, {});
}

}  // namespace vessa
