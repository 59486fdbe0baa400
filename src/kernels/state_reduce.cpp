#include "kernels/state_reduce.h"

namespace vessa {

namespace {

// Up to 128 values: eight independent partial sums over whole blocks of
// eight, combined as a balanced tree, then the tail added in order.
double block_sum(const double* x, std::size_t n) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s = s + x[i];
    return s;
  }
  double r0 = x[0], r1 = x[1], r2 = x[2], r3 = x[3];
  double r4 = x[4], r5 = x[5], r6 = x[6], r7 = x[7];
  std::size_t i = 8;
  for (; i + 8 <= n; i += 8) {
    r0 = r0 + x[i + 0];
    r1 = r1 + x[i + 1];
    r2 = r2 + x[i + 2];
    r3 = r3 + x[i + 3];
    r4 = r4 + x[i + 4];
    r5 = r5 + x[i + 5];
    r6 = r6 + x[i + 6];
    r7 = r7 + x[i + 7];
  }
  double s = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
  for (; i < n; ++i) s = s + x[i];
  return s;
}

double pairwise_tree(const double* x, std::size_t n) {
  if (n <= 128) return block_sum(x, n);
  std::size_t m = n / 2;
  m -= m % 8;
  return pairwise_tree(x, m) + pairwise_tree(x + m, n - m);
}

}  // namespace

// NumPy's reduction adds the pairwise sum to the additive identity +0.0, so
// a slice of eight or more negative zeros sums to +0.0 there as well; the
// leading addition does that and changes no other result.
double pairwise_sum(const double* values, std::size_t n) {
  return 0.0 + pairwise_tree(values, n);
}

}  // namespace vessa
