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

// x[c] += sum over every pair p of value(p, c) x eggs[p], each child's terms
// in ascending pair order, from the index's child lanes. The eggs are finite
// and not -0.0 where a padding lane reads them (pair 0), the index's entries
// finite, and no x[c] is -0.0: a padding term is then +0.0 and changes no sum.
void add_by_child_lanes(const OffspringRowIndex& rows, const double* eggs, double* x);
// The scalar form `add_by_child_lanes` takes on a processor without AVX2;
// the same bits.
void add_by_child_lanes_scalar(const OffspringRowIndex& rows, const double* eggs, double* x);

}  // namespace vessa
