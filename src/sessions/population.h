// What the two single-deme population sessions (the age-structured
// `AgeStructuredSession` and the discrete-generation
// `DiscreteGenerationSession`) share: explicit events, count summaries,
// state exchange, tensor writes, reseeding and the journal. One
// implementation serves both records: each is a `PopulationRecord`
// (sessions/population_core.h), the shared core and its two state-slice
// functions.
//
// Nothing here touches Python.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/messages.h"
#include "hooks/deme_call.h"
#include "hooks/interpreter.h"
#include "kernels/checkpoint.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "kernels/state_reduce.h"
#include "model/ecology.h"
#include "sessions/population_core.h"
#include "sessions/settlement.h"

namespace vessa {

// ---------------------------------------------------------------------------
// Calls on the session's one deme

// A context over the session's own parameters at the current tick.
template <PopulationRecord Session>
EcoContext session_context(Session& s, std::uint64_t phase) {
  return EcoContext(s.blueprint, s.ecology_params, s.genetics, phase, 0, s.state_tick);
}

// The call of the session's one deme at the current tick, its callback
// candidates queued on the session's queue. `deme` is the deme the hook
// interpreter sees.
template <PopulationRecord Session>
DemeCall session_call(Session& s, std::uint64_t deme, ScalarScratch& scratch,
                      EcoContext& context) {
  return deme_call(s.hook_program, s.blueprint,
                   {.rng = s.rng,
                    .individual_count = s.individual_count,
                    .sperm_storage = sperm_slice(s),
                    .scratch = scratch.span()},
                   {.tick = s.state_tick,
                    .deme = deme,
                    .context = &context,
                    .callback_queue = &s.callback_queue});
}

// The hooks of one event (0..3, else ValueError "unknown hook event" with
// nothing changed) at the current tick, then the commit with phase code
// 2*event. Settled by `kEventSettlement`: audit rows go to the bound
// history's primary log, else the journal; a committed genetics candidate is
// installed; queued candidates stay. Error: Failed (a kernel failure).
// Nonzero stop code: Stopped. Tick and phase kept.
template <PopulationRecord Session>
Result<std::int32_t> trigger_session_event(Session& s, std::uint64_t event, std::int64_t deme_id) {
  if (event > 3) return Error::value("unknown hook event");
  ScalarScratch scratch = read_scalar_scratch(s.ecology_params, 0);
  EcoContext context = session_context(s, 2 * event);
  const DemeCall call = session_call(s, static_cast<std::uint64_t>(deme_id), scratch, context);
  Result<std::int32_t> result = fail_on_throw(
      s, [&] { return execute_event_and_commit(call, static_cast<std::int64_t>(event)); },
      [&] { settle_call(s, context, kEventSettlement, CallEnd::Failed); });
  // Committed rows and a committed candidate survive a failure too; queued
  // callback candidates wait for the next run or tick.
  settle_call(s, context, kEventSettlement, call_end(result));
  return result;
}

// ---------------------------------------------------------------------------
// The hook program

// `set_hook_program` (after a successful import) and `clear_hook_program`:
// the program replaced, and the candidates queued by the old program's
// callbacks dropped with it.
template <PopulationRecord Session>
void install_session_hook_program(Session& s, HookProgram&& program) {
  s.hook_program = std::move(program);
  s.callback_queue.clear();
}

// `clear_python_callbacks`: a program made only of callback hooks becomes
// the empty program and the queued candidates go with it, as after
// `clear_hook_program`; any other program keeps its hooks and the queue.
template <PopulationRecord Session>
void clear_session_callbacks(Session& s) {
  if (clear_python_callback_slots(s.hook_program)) s.callback_queue.clear();
}

// ---------------------------------------------------------------------------
// Count summaries

// (total, female, male) in NumPy's pairwise order; the total is one pairwise
// sum over all 2*A*Z values, not female + male.
template <PopulationRecord Session>
SexTotals session_counts(const Session& s) {
  return sex_totals(s.individual_count);
}

// ---------------------------------------------------------------------------
// State exchange

// ValueError "tick must be nonnegative", then "state counts must be finite
// and nonnegative" for the first NaN, infinity or negative value (counts
// first, then sperm); -0.0 passes.
Status check_state_values(std::span<const double> counts, std::span<const double> sperm,
                          std::int64_t tick);

// Copies `from` into the equally long `to`; nothing for an empty slice (the
// discrete model's sperm slices have no storage at all).
inline void copy_slice(std::span<const double> from, std::span<double> to) {
  if (from.size() != to.size()) invariant_failure("state slices of different lengths");
  if (!from.empty()) std::copy(from.begin(), from.end(), to.begin());
}

// "{what} must contain {expected} values, got {got}"
std::string state_length_message(const char* what, std::size_t expected, std::size_t got);

// ValueError "ind_flat must contain {} values, got {}" (then the same for
// sperm_flat, which the discrete model has none of) unless the given counts
// are the live state's lengths. A caller that read only the first values of
// an over-long sequence passes the sequence's own length.
template <PopulationRecord Session>
Status check_state_lengths(const Session& s, std::uint64_t ind_count, std::uint64_t sperm_count) {
  const std::size_t sperm = sperm_slice(s).size();
  if (ind_count != s.individual_count.size())
    return Error::value(state_length_message("ind_flat", s.individual_count.size(), ind_count));
  if (sperm_count != sperm)
    return Error::value(state_length_message("sperm_flat", sperm, sperm_count));
  return {};
}

// `set_state`: lengths (`check_state_lengths`), values, then installs the
// vectors and the tick and makes the session Ready with phase cursor 0.
// Nothing changes on error.
template <PopulationRecord Session>
Status install_state(Session& s, std::vector<double>&& ind_flat, std::vector<double>&& sperm_flat,
                     std::int64_t tick) {
  const std::span<double> sperm = sperm_slice(s);
  VESSA_TRY(check_state_lengths(s, ind_flat.size(), sperm_flat.size()));
  VESSA_TRY(check_state_values(ind_flat, sperm_flat, tick));
  s.individual_count = std::move(ind_flat);
  copy_slice(sperm_flat, sperm);
  s.state_tick = tick;
  s.phase_cursor = 0;
  s.execution_state = ExecutionState::Ready;
  return {};
}

// The checks of `restore_state` that need no Python: the word count, the
// array sizes against the live state, the values.
Status check_restore_words(std::size_t n_words);

template <PopulationRecord Session>
Status check_restore_sizes(const Session& s, std::size_t ind_count, std::size_t sperm_count) {
  if (ind_count != s.individual_count.size() || sperm_count != sperm_slice(s).size())
    return Error::value(restore_size_message(s));
  return {};
}

template <PopulationRecord Session>
Status check_restore_arrays(const Session& s, std::span<const double> ind_flat,
                            std::span<const double> sperm_flat, std::int64_t tick) {
  VESSA_TRY(check_restore_sizes(s, ind_flat.size(), sperm_flat.size()));
  return check_state_values(ind_flat, sperm_flat, tick);
}

// The commit of `restore_state`, after every check and the ecology import
// succeeded: state copied into the live buffers, tick, Ready with phase 0,
// the stream from the words (four zero words: the stream of seed 0). Cannot
// fail; the sizes must have been checked.
template <PopulationRecord Session>
void commit_restored_state(Session& s, std::span<const double> ind_flat,
                           std::span<const double> sperm_flat, std::int64_t tick,
                           const std::array<std::uint64_t, 4>& words) {
  const std::span<double> sperm = sperm_slice(s);
  if (ind_flat.size() != s.individual_count.size() || sperm_flat.size() != sperm.size())
    invariant_failure("restore committed with unchecked array sizes");
  copy_slice(ind_flat, s.individual_count);
  copy_slice(sperm_flat, sperm);
  s.state_tick = tick;
  s.execution_state = ExecutionState::Ready;
  s.phase_cursor = 0;
  s.rng = stream_from_words(words);
}

// ---------------------------------------------------------------------------
// Parameters, stream, journal

// A genetics member name goes to the genetics in force, anything else to the
// ecology tensor columns (`write_named_tensor`); all-or-nothing. `given` is
// the length of the caller's sequence when `values` holds only its first
// items (see `write_ecology_tensor`).
template <PopulationRecord Session>
Status write_session_tensor(Session& s, std::string_view field, std::vector<double>&& values,
                            std::optional<std::uint64_t> given = std::nullopt) {
  return write_named_tensor(s.ecology_params, s.genetics, s.blueprint, field, std::move(values),
                            given);
}

// The most values `write_session_tensor` can accept for `field`: a caller
// reading a sequence need keep no more than one past it.
template <PopulationRecord Session>
std::uint64_t session_tensor_capacity(const Session& s, std::string_view field) {
  return tensor_write_capacity(s.ecology_params, s.blueprint, field);
}

template <PopulationRecord Session>
void reseed_session(Session& s, std::uint64_t seed) {
  s.rng = seed_rng_stream(seed);
}

// Takes the journal, leaving it empty.
template <PopulationRecord Session>
std::vector<EcoJournalRow> drain_session_journal(Session& s) {
  return std::exchange(s.eco_journal, {});
}

}  // namespace vessa
