/*
 * Builds the row index of an offspring tensor in one pass over its values. A cube-root test fixes
 * Z. Each (mother, father) row is then summed, and its nonzero entries are stored by offset
 * together with their share of the row sum. The same entries are next regrouped by child into
 * padded lanes of kChildLanes children. A length that is not a cube returns the default, unindexed
 * record, and each built index draws a fresh serial from a process-wide counter.
 */
#include "model/offspring_tensor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

namespace vessa {

namespace {

// Z with Z^3 == n, if there is one.
bool cube_root(std::size_t n, std::size_t& z) {
  // The floating cube root is only a guess; the two loops correct rounding so r ends as the
  // largest integer with r^3 <= n. For n = 27 it stays 3 and matches; for n = 28 it is also 3 but
  // fails the test. An empty tensor gives z = 0 and counts as indexed with no rows.
  std::size_t r = static_cast<std::size_t>(std::llround(std::cbrt(static_cast<double>(n))));
  while (r > 0 && r * r * r > n) --r;
  while ((r + 1) * (r + 1) * (r + 1) <= n) ++r;
  z = r;
  return r * r * r == n;
}

}  // namespace

OffspringRowIndex index_offspring_rows(std::span<const double> values) {
  OffspringRowIndex index;
  std::size_t z = 0;
  if (!cube_root(values.size(), z)) return index;
  const std::size_t pairs = z * z;
  index.indexed = true;
  static std::atomic<std::uint64_t> next_serial{1};
  // Relaxed ordering suffices because the counter only has to hand out distinct values.
  index.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  index.n_ztypes = z;
  index.start.reserve(pairs + 1);
  index.row_sum.resize(pairs);
  index.row_reciprocal.resize(pairs);
  index.start.push_back(0);
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    // Row pair starts pair * z values in; with z = 3, pair 4 covers values[12..14].
    const double* const row = values.data() + pair * z;
    // The sum of the whole row, in the order every stage sums it.
    double sum = 0.0;
    for (std::size_t c = 0; c < z; ++c) sum = sum + row[c];
    // An all-zero row stores an infinite reciprocal, but it holds no entries, so no weight uses
    // it.
    const double reciprocal = 1.0 / sum;
    index.row_sum[pair] = sum;
    index.row_reciprocal[pair] = reciprocal;
    for (std::size_t c = 0; c < z; ++c) {
      if (row[c] == 0.0) continue;  // +0.0 and -0.0; a NaN is kept
      if (!std::isfinite(row[c])) index.all_finite = false;
      index.child.push_back(static_cast<std::uint32_t>(c));
      index.value.push_back(row[c]);
      index.weight.push_back(row[c] * reciprocal);
    }
    index.start.push_back(index.child.size());
  }
  index.row_length.resize(pairs);
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    // Each pair's entry count is the difference of consecutive offsets.
    index.row_length[pair] = index.start[pair + 1] - index.start[pair];
  }

  // By child over every pair: each child's entries, ascending pair.
  std::vector<std::vector<std::uint32_t>> child_pairs(z);
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    for (std::size_t k = index.start[pair]; k < index.start[pair + 1]; ++k) {
      // Pairs are walked in ascending order, so each child's list comes out in ascending pair
      // order.
      child_pairs[index.child[k]].push_back(static_cast<std::uint32_t>(pair));
    }
  }
  std::vector<std::size_t> order(z);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ties in child order; std::sort with the tie broken here, since a stable
  // sort takes its buffer from the nothrow operator new.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t na = child_pairs[a].size(), nb = child_pairs[b].size();
    // Children with more entries come first, and equal counts keep ascending child number, so the
    // order is fully determined.
    return na != nb ? na > nb : a < b;
  });
  constexpr std::size_t lanes = OffspringRowIndex::kChildLanes;
  const std::size_t groups = (z + lanes - 1) / lanes;
  // Lanes past the last child keep the value z, which marks them as padding.
  index.lane_child.assign(groups * lanes, static_cast<std::uint32_t>(z));
  index.lane_row_start.assign(1, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    std::size_t width = 0;
    for (std::size_t l = 0; l < lanes && g * lanes + l < z; ++l) {
      const std::size_t c = order[g * lanes + l];
      index.lane_child[g * lanes + l] = static_cast<std::uint32_t>(c);
      // A group is as many rows tall as its longest child list.
      width = std::max(width, child_pairs[c].size());
    }
    for (std::size_t k = 0; k < width; ++k) {
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t c = index.lane_child[g * lanes + l];
        const bool real = c < z && k < child_pairs[c].size();
        const std::uint32_t pair = real ? child_pairs[c][k] : 0;
        index.lane_pair.push_back(pair);
        // Padding reads pair 0 and +0.0; a real entry copies the tensor value at (pair, child).
        index.lane_value.push_back(real ? values[pair * z + c] : 0.0);
      }
    }
    index.lane_row_start.push_back(index.lane_row_start.back() + width);
  }
  index.lane_entries = index.lane_pair.size();
  return index;
}

}  // namespace vessa
