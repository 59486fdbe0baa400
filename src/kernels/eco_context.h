// What a tick, a run or an explicitly triggered event hands to the tick
// kernels and the hook interpreter: the context of the parameters in force,
// the scratch of the five hook-settable scalars, and the commit that gates the
// scratch and writes it back with one audit row per changed value.
//
// Hooks never write the parameters directly: `set_param` operations write into
// the scratch, and after each hook event `commit_set_param` checks all five
// values against their ranges before it writes any of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "model/blueprint.h"
#include "model/ecology.h"
#include "common/error.h"

namespace vessa {

// One change-only audit row of a commit.
struct EcoJournalRow {
  std::int64_t tick = 0;           // the context's tick at the commit
  std::uint64_t param_id = 0;      // 0..4, SettableParam order
  double old_value = 0.0;          // in force before the commit
  double new_value = 0.0;          // committed
  std::uint64_t phase_cursor = 0;  // 0/2/4 inside a tick, 2*event for an explicit event

  // Field-wise with float64 comparison (a NaN row equals nothing).
  bool operator==(const EcoJournalRow&) const = default;
};

// The five settable scalars of one deme in param_id order: carrying_capacity,
// eggs_per_female, sex_ratio, sperm_displacement_rate, low_density_growth_rate.
struct ScalarScratch {
  std::array<double, kNumSettable> values{};

  double& operator[](std::size_t i) { return values[i]; }
  double operator[](std::size_t i) const { return values[i]; }
  double* data() { return values.data(); }
  const double* data() const { return values.data(); }
  static constexpr std::size_t size() { return kNumSettable; }
  std::span<double> span() { return values; }
  std::span<const double> span() const { return values; }
};

// The deme's five settable values as they stand (read_settable_param order).
ScalarScratch read_scalar_scratch(const EcologyParams& ecology, std::uint64_t deme);
// The same into a caller's row (e.g. one row of a per-deme scratch table);
// fills min(row.size(), 5) entries.
void fill_scalar_scratch(std::span<double> row, const EcologyParams& ecology, std::uint64_t deme);

// Phase cursor values within a tick.
enum class PhaseCursor : std::uint64_t {
  FirstHooks = 0,
  Reproduction = 1,
  EarlyHooks = 2,
  Survival = 3,
  LateHooks = 4,
  Aging = 5,
};

// The context of one tick, run or explicit event. It borrows the blueprint,
// the parameters and the genetics for its lifetime (the pointers are never
// null in a context handed to a kernel) and owns its rows and candidate; the
// session reads back `journal`, `genetics_candidate` and `phase_cursor` after
// each call. The spatial session's hook-free per-deme path runs without one.
struct EcoContext {
  std::vector<EcoJournalRow> journal;                 // commit order
  std::optional<GeneticsTensors> genetics_candidate;  // set by a committed transaction
  const Blueprint* blueprint = nullptr;
  EcologyParams* ecology = nullptr;        // the commit writes here
  const GeneticsTensors* genetics = nullptr;  // in force while there is no candidate
  std::uint64_t phase_cursor = 0;
  std::uint64_t deme = 0;  // index within *ecology (0 for a one-deme copy)
  std::int64_t tick = 0;

  EcoContext() = default;
  EcoContext(const Blueprint& bp, EcologyParams& eco, const GeneticsTensors& gen,
             std::uint64_t phase, std::uint64_t deme_index, std::int64_t tick_value)
      : blueprint(&bp), ecology(&eco), genetics(&gen), phase_cursor(phase), deme(deme_index),
        tick(tick_value) {}

  // The genetics every stage reads: the candidate when present, else the
  // genetics in force.
  const GeneticsTensors& genetics_in_force() const {
    return genetics_candidate ? *genetics_candidate : *genetics;
  }

  // The parameters in force at this context's deme as a one-deme record: the
  // record itself when it holds only that deme, else a copy of the deme's
  // part of its columns. `ecology` must be set.
  EcologyParams deme_ecology() const;

  // Replaces the parameters in force at this context's deme with the
  // one-deme record `one_deme` (a committed transaction): the whole
  // record when it holds only that deme, else the deme's part of its
  // columns. Apart from `commit_set_param`, every write of the ecology in
  // force during a call goes through here, which forgets the last commit:
  // the values it remembers need no longer be what is in force. `ecology`
  // must be set.
  void replace_ecology(const EcologyParams& one_deme);

  // Committing `scratch` again would change nothing: it holds, bit for bit,
  // the values of the last commit, and they are still in force where it
  // wrote them. Such a commit passes the same gate, appends no row (gated
  // values are never NaN, so they equal themselves) and writes the same bits.
  bool holds_committed(std::span<const double> scratch) const {
    return committed_ && committed_->ecology == ecology && committed_->deme == deme &&
           scratch.size() == kNumSettable &&
           std::memcmp(scratch.data(), committed_->values.data(), sizeof(committed_->values)) == 0;
  }
  // Whether a commit is remembered at all.
  bool remembers_commit() const { return committed_.has_value(); }

 private:
  // Whether the record in force holds this context's deme alone, so that
  // the deme's parameters are the record itself.
  bool one_deme_record() const { return ecology->n_demes == 1 && deme == 0; }

  // The five values the last successful `commit_set_param` of this context
  // gated and wrote, with the ecology and deme it wrote them to. Filled only
  // by `commit_set_param`, forgotten only by `replace_ecology` (and by a
  // commit that does not write all five), so while it holds, the ecology in
  // force carries exactly these values.
  struct Committed {
    std::array<double, kNumSettable> values{};
    const EcologyParams* ecology = nullptr;
    std::uint64_t deme = 0;
  };
  std::optional<Committed> committed_;

  friend Status commit_set_param(EcoContext& context, std::span<const double> scratch);
};

// Gates the scratch values in param_id order (finite and within the inclusive
// range of each; -0.0 passes a lower bound of 0); the first refusal is
// RuntimeError "set_param value out of bounds: {range message} (tick {tick})"
// and nothing is written. Otherwise, for each id in order: compares the value
// in force at context.deme with the scratch value and appends a row
// (tick, id, old, new, phase) when they differ (a NaN on either side counts as
// a change), then writes the value whether or not it changed.
//
// `scratch` holds the first n settable values, n <= 5 (the callers pass 5);
// more than 5 is a broken precondition. `context.ecology` must be set.
Status commit_set_param(EcoContext& context, std::span<const double> scratch);
inline Status commit_set_param(EcoContext& context, const ScalarScratch& scratch) {
  return commit_set_param(context, scratch.span());
}

}  // namespace vessa
