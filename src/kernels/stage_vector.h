// Element-wise loops of the lifecycle stages, written so that the compiler
// vectorises them, and built twice (AVX2 and the baseline) with the better
// one picked when the module loads.
//
// Every loop here computes each output from its own inputs, or keeps a sum
// per output in index order, so a lane computes exactly what the plain scalar
// loop computes: the results do not depend on the instruction set or the
// vector width. No loop reassociates a sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/offspring_tensor.h"

namespace vessa {

// Whether every value is finite (no infinity, no NaN). One pass without an
// early exit.
bool all_finite(std::span<const double> values);

// What `expected_pair_eggs` found besides the egg numbers.
struct PairEggTotals {
  // Every egg number is finite.
  bool finite = true;
  // The sum of `row_length` over the pairs that lay eggs.
  std::uint64_t laid_entries = 0;
};

// The expected eggs of every (mother f, father m) pair of one age class,
// pair f * Z + m, from the stored sperm S of that age (Z x Z):
//   e = S <= 0 ? 0 : (S x rho) x (fecundity_male[m] x female_fecundity[f] x phi)
// written as e where e > 1e-10 and as +0.0 where not (a pair that lays no
// eggs; a NaN gives +0.0 too and clears `finite`).
PairEggTotals expected_pair_eggs(const double* sperm, std::size_t n_ztypes, double rho,
                                 double phi, const double* female_fecundity,
                                 const double* fecundity_male, const std::uint64_t* row_length,
                                 double* eggs);

// Expected-mode matings and sperm displacement of the Z female classes of
// one age: for class f with n = females[f], its stored sperm row S[f] (Z
// values) and the row's sum t = stored[f] taken before any class mated,
//   virgins = max(n - t, 0) (a NaN difference gives 0)
//   displaced = r x t; when t and displaced are above 1e-10, every entry
//     loses g x itself, g = min(displaced / t, 1)
//   matings = virgins x p + displaced; when above 1e-10, every entry gains
//     choice[f][m] x matings (after the loss).
void expected_matings(const double* females, const double* stored, const double* choice,
                      std::size_t n_ztypes, double p, double r, double* sperm);

// Expected-mode survival of one age: females[g] and every value of stored
// sperm row g scaled by viability_female[g] x rate_female, males[g] by
// viability_male[g] x rate_male (that factor first, as the stage writes it).
void expected_survival(std::size_t n_ztypes, const double* viability_female,
                       const double* viability_male, double rate_female, double rate_male,
                       double* females, double* males, double* sperm);

// Egg numbers of one age as `expected_pair_eggs` writes them, in one pass,
// with which mothers and fathers lay at all: `mother_bits[f]` and
// `father_bits[m]` are OR-ed with the bits of every egg number of row f and
// column m (so they stay 0 exactly when every such egg number is +0.0). The
// same egg numbers, finiteness and laid entries as `expected_pair_eggs`.
PairEggTotals expected_pair_eggs_live(const double* sperm, std::size_t n_ztypes, double rho,
                                      double phi, const double* female_fecundity,
                                      const double* fecundity_male,
                                      const std::uint64_t* row_length, double* eggs,
                                      std::uint64_t* mother_bits, std::uint64_t* father_bits);

// Child lanes laid out as the index's (`OffspringRowIndex::lane_child` and
// the rest), read by `add_by_child_lanes`.
struct ChildLaneView {
  std::size_t n_ztypes = 0;
  std::size_t groups = 0;
  const std::uint32_t* child = nullptr;      // groups x 4 children (Z: none)
  const std::size_t* row_start = nullptr;    // groups + 1 row offsets
  const std::uint32_t* pair = nullptr;       // 4 pairs a row
  const double* value = nullptr;             // 4 values a row
  std::size_t entries = 0;                   // rows x 4
};

// The lanes of the whole index.
ChildLaneView child_lanes_of(const OffspringRowIndex& rows);

// Child lanes over the pairs (f, m) with `mothers[f]` and `fathers[m]` set
// only, grouped and padded as the index's: a child without such an entry is
// left out. Summing over them gives the same bits as the whole index's lanes
// whenever every other pair's egg number is +0.0 (its terms are +-0.0 and
// the sums, which start at +0.0, are never -0.0).
struct ChildLaneTable {
  std::vector<std::uint32_t> child;
  std::vector<std::size_t> row_start;
  std::vector<std::uint32_t> pair;
  std::vector<double> value;
  std::size_t n_ztypes = 0;

  // Room for any build from `rows`, so that builds allocate nothing.
  void reserve(const OffspringRowIndex& rows);
  void build(const OffspringRowIndex& rows, const std::uint8_t* mothers,
             const std::uint8_t* fathers);
  ChildLaneView view() const;

 private:
  // Work space of `build`: entries by child, counted and then placed.
  std::vector<std::size_t> count_, first_, at_;
  std::vector<std::uint32_t> by_child_pair_, order_;
  std::vector<double> by_child_value_;
};

// x[c] += sum over every pair p of value(p, c) x eggs[p], each child's terms
// in ascending pair order, from the given child lanes: the same contract as
// the index's form below.
void add_by_child_lanes(const ChildLaneView& lanes, const double* eggs, double* x);

// x[c] += sum over every pair p of value(p, c) x eggs[p], each child's terms
// in ascending pair order, from the index's child lanes. The eggs are finite
// and not -0.0 where a padding lane reads them (pair 0), the index's entries
// finite, and no x[c] is -0.0: a padding term is then +0.0 and changes no sum.
void add_by_child_lanes(const OffspringRowIndex& rows, const double* eggs, double* x);
// The scalar form `add_by_child_lanes` takes on a processor without AVX2;
// the same bits.
void add_by_child_lanes_scalar(const OffspringRowIndex& rows, const double* eggs, double* x);
void add_by_child_lanes_scalar(const ChildLaneView& lanes, const double* eggs, double* x);

}  // namespace vessa
