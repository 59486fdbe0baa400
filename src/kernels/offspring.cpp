#include "kernels/offspring.h"

namespace vessa {

void compute_offspring_tensor(const double* meiosis, const double* fusion, std::size_t Z,
                              std::size_t G, double* out) {
  const double* eggs = meiosis;           // meiosis[0][m][g]
  const double* sperm = meiosis + Z * G;  // meiosis[1][f][g]
  for (std::size_t m = 0; m < Z; ++m) {
    for (std::size_t f = 0; f < Z; ++f) {
      for (std::size_t c = 0; c < Z; ++c) {
        double v = +0.0;
        for (std::size_t g1 = 0; g1 < G; ++g1) {
          const double a = eggs[m * G + g1];
          // Zero weights (either sign) are skipped so that they never meet an
          // infinite or NaN fusion entry; NaN weights are kept.
          if (a == 0.0) continue;
          for (std::size_t g2 = 0; g2 < G; ++g2) {
            const double b = sperm[f * G + g2];
            if (b == 0.0) continue;
            v = v + (b * a) * fusion[(g1 * G + g2) * Z + c];
          }
        }
        out[(m * Z + f) * Z + c] = v;
      }
    }
  }
}

}  // namespace vessa
