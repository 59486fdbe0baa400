#pragma once

#include <cstddef>

namespace vessa {

// Offspring shares (mother, father, child), row-major, from a C-ordered
// meiosis table (2, Z, G) and fusion table (G, G, Z). `out` holds Z*Z*Z
// values and is overwritten.
void compute_offspring_tensor(const double* meiosis, const double* fusion, std::size_t n_ztypes,
                              std::size_t n_gtypes, double* out);

}  // namespace vessa
