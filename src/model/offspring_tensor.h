// The offspring tensor of one genetics variant together with an index of the
// entries each (mother, father) row holds.
//
// A pair of genotypes produces only a few child genotypes (one locus with 8
// alleles: at most 4 of 36), so the reproduction stages walk the entries a
// row holds instead of the whole row. The index is derived from the values
// alone and rebuilt by every assignment; the values can only be replaced as a
// whole, never edited in place, so whoever writes a genetics record (import,
// a whole-tensor write, a refresh, a callback's candidate, a variant bank)
// keeps the two in step without knowing about the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vessa {

// The entries of every (mother, father) row of a Z x Z x Z tensor whose
// value is not a zero of either sign (a NaN counts as an entry), in
// ascending child order, with the sum of each full row (left to right, from
// +0.0) and its reciprocal. Only meaningful when `indexed`: the tensor holds
// exactly Z^3 values for some Z.
struct OffspringRowIndex {
  bool indexed = false;
  std::size_t n_ztypes = 0;
  // Z*Z + 1 offsets into `child`, `value` and `weight`; row (f, m) is pair
  // f * Z + m and owns [start[pair], start[pair + 1]).
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> child;
  std::vector<double> value;
  // value x (1 / row sum): the genotype shares the stochastic split uses.
  std::vector<double> weight;
  std::vector<double> row_sum;         // Z*Z
  std::vector<double> row_reciprocal;  // Z*Z: 1 / row_sum
  // Every entry is finite: a father without eggs may then be given 0 eggs
  // (its entries add +-0, which leaves every sum as it is).
  bool all_finite = true;
  // The same entries by child over every pair, in groups of kChildLanes
  // children that are walked side by side: group g covers lanes
  // [g * kChildLanes, (g + 1) * kChildLanes) of `lane_child` (Z for a lane
  // past the last child) and rows [lane_row_start[g], lane_row_start[g + 1])
  // of `lane_pair` and `lane_value` (kChildLanes values a row). Row k of a
  // group holds, for each lane's child, its k-th entry in ascending pair
  // order; a child with fewer entries than the group's longest is padded with
  // pair 0 and +0.0. The children are grouped by descending number of
  // entries, so the padding is small. `lane_entries` counts the padded
  // entries, `row_length` (Z*Z) the entries of each pair.
  static constexpr std::size_t kChildLanes = 4;
  std::vector<std::uint32_t> lane_child;
  std::vector<std::size_t> lane_row_start;
  std::vector<std::uint32_t> lane_pair;
  std::vector<double> lane_value;
  std::size_t lane_entries = 0;
  std::vector<std::uint64_t> row_length;
  // Names this index among every index built in the process (0: none):
  // copies share it, a rebuild takes a new one. Tables derived from an index
  // are keyed by it.
  std::uint64_t serial = 0;

  std::span<const std::uint32_t> children(std::size_t pair) const {
    return {child.data() + start[pair], start[pair + 1] - start[pair]};
  }
  std::span<const double> values(std::size_t pair) const {
    return {value.data() + start[pair], start[pair + 1] - start[pair]};
  }
  std::span<const double> weights(std::size_t pair) const {
    return {weight.data() + start[pair], start[pair + 1] - start[pair]};
  }
};

// Builds the index of `values` (any length; a length that is not a cube
// gives an index that is not `indexed`).
OffspringRowIndex index_offspring_rows(std::span<const double> values);

// Flat (mother, father, child) values with their row index. Reads like a
// const std::vector<double>; writes replace the whole tensor.
class OffspringTensor {
 public:
  OffspringTensor() : rows_(index_offspring_rows({})) {}
  OffspringTensor(std::vector<double> values)  // NOLINT: assigned like a vector
      : values_(std::move(values)), rows_(index_offspring_rows(values_)) {}
  OffspringTensor(std::initializer_list<double> values)
      : OffspringTensor(std::vector<double>(values)) {}
  OffspringTensor(const OffspringTensor&) = default;
  OffspringTensor& operator=(const OffspringTensor&) = default;
  // A moved-from tensor is the empty tensor with its own (empty) index.
  OffspringTensor(OffspringTensor&& other) noexcept
      : values_(std::move(other.values_)), rows_(std::move(other.rows_)) {
    other.clear_after_move();
  }
  OffspringTensor& operator=(OffspringTensor&& other) noexcept {
    if (this != &other) {
      values_ = std::move(other.values_);
      rows_ = std::move(other.rows_);
      other.clear_after_move();
    }
    return *this;
  }
  OffspringTensor& operator=(std::vector<double> values) {
    values_ = std::move(values);
    rows_ = index_offspring_rows(values_);
    return *this;
  }
  OffspringTensor& operator=(std::initializer_list<double> values) {
    return *this = std::vector<double>(values);
  }
  // `n` copies of `value`, as std::vector::assign; the index follows.
  void assign(std::size_t n, double value) { *this = std::vector<double>(n, value); }

  const std::vector<double>& values() const { return values_; }
  operator const std::vector<double>&() const { return values_; }  // NOLINT
  const double* data() const { return values_.data(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const double* begin() const { return values_.data(); }
  const double* end() const { return values_.data() + values_.size(); }
  double operator[](std::size_t i) const { return values_[i]; }

  const OffspringRowIndex& rows() const { return rows_; }

  // The values alone decide: the index follows from them.
  friend bool operator==(const OffspringTensor& a, const OffspringTensor& b) {
    return a.values_ == b.values_;
  }
  friend bool operator==(const OffspringTensor& a, const std::vector<double>& b) {
    return a.values_ == b;
  }

 private:
  void clear_after_move() noexcept {
    values_.clear();
    rows_ = OffspringRowIndex{};
  }

  std::vector<double> values_;
  OffspringRowIndex rows_;
};

}  // namespace vessa
