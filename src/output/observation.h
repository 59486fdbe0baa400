// The observation projection: a compact weighted view of a population state.
//
// For each block of weights in a mask, each observed deme (or all observed
// demes together), each sex and each age class (or all ages together), the
// weighted sum of the counts over genotypes. `project_observation`, history
// recording in observation mode and the sessions' `observe_current` all use
// this one function, so their results agree bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace vessa {

// (n_demes, n_sexes, n_ages, n_ztypes) of the population a state describes.
using PopulationDims = std::array<std::uint64_t, 4>;

inline constexpr const char* kObservationLayoutMismatch =
    "Observation dimensions or deme selection do not match the population layout";

// The demes to observe, in output order: an explicit list (duplicates allowed)
// or every deme 0, 1, ..., n-1. The second form never materialises the list,
// so a store declared with a huge deme count costs nothing until it is used.
class DemeSelection {
 public:
  static DemeSelection every(std::uint64_t n_demes) { return DemeSelection({}, n_demes, true); }
  static DemeSelection list(std::span<const std::uint64_t> demes) {
    return DemeSelection(demes, demes.size(), false);
  }

  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint64_t operator[](std::uint64_t i) const { return identity_ ? i : list_[i]; }
  bool all_below(std::uint64_t n) const;

 private:
  DemeSelection(std::span<const std::uint64_t> l, std::uint64_t n, bool identity)
      : list_(l), count_(n), identity_(identity) {}
  std::span<const std::uint64_t> list_;
  std::uint64_t count_;
  bool identity_;
};

// The layout of one projection: groups (mask blocks) x rows (deme slots) x
// sexes x ages (age slots), row-major; `length` is their product.
struct ProjectionLayout {
  std::size_t groups = 0;
  std::size_t rows = 0;
  std::size_t sexes = 0;
  std::size_t ages = 0;
  std::size_t length = 0;
};

// Checks a projection of a state of `state_len` values, without reading any
// value. Every refusal (also an overflowing size product) is the ValueError
// kObservationLayoutMismatch. With `state_len` absent, the state is taken to
// be a zero state of exactly n_demes * block values, which is never built.
Result<ProjectionLayout> projection_layout(const std::uint64_t* state_len, std::size_t mask_len,
                                           const PopulationDims& dims,
                                           const DemeSelection& selected, bool collapse_age,
                                           bool aggregate);

// The projection of `state` (flat (deme, sex, age, ztype) row-major counts)
// by `mask` (whole blocks of sex x age x ztype weights). Inputs are only read.
Result<std::vector<double>> project_state(std::span<const double> state,
                                          std::span<const double> mask,
                                          const PopulationDims& dims,
                                          const DemeSelection& selected, bool collapse_age,
                                          bool aggregate);

inline Result<std::vector<double>> project_state(std::span<const double> state,
                                                 std::span<const double> mask,
                                                 const PopulationDims& dims,
                                                 std::span<const std::uint64_t> selected,
                                                 bool collapse_age, bool aggregate) {
  return project_state(state, mask, dims, DemeSelection::list(selected), collapse_age, aggregate);
}

// The projection into `out`, which holds exactly `layout.length` values;
// `layout` is what projection_layout returned for the same arguments and
// the state's length. Allocates nothing.
void project_into(std::span<const double> state, std::span<const double> mask,
                  const PopulationDims& dims, const DemeSelection& selected, bool collapse_age,
                  bool aggregate, const ProjectionLayout& layout, std::span<double> out);

// `n` zero values, or an OverflowError naming `what` when the heap cannot
// provide them (a size taken from Python must not end in an engine failure).
Result<std::vector<double>> allocate_values(std::size_t n, const char* what);

// Validates a selector as a projection of a zero state of the full layout
// would, and returns the projection's length. Nothing is allocated.
Result<std::size_t> validate_selector(std::span<const double> mask, const PopulationDims& dims,
                                      const DemeSelection& selected, bool collapse_age,
                                      bool aggregate);

}  // namespace vessa
