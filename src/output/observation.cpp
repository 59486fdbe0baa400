/*
 * Checks and computes the observation projection. projection_layout validates the dimensions, the
 * mask length and the deme selection using overflow-checked products, then yields the output
 * shape. project_into fills a buffer of exactly that shape. project_state joins the two through a
 * guarded allocation, and validate_selector runs only the check, against a zero state of the full
 * layout. Every size refusal comes back as the single layout-mismatch ValueError, and an
 * allocation the heap refuses comes back as an OverflowError.
 */
#include "output/observation.h"

#include <new>
#include <stdexcept>
#include <string>

namespace vessa {
namespace {

// One error for every kind of refusal, so callers cannot tell a wrong length from an overflowing
// product.
Error mismatch() { return Error::value(kObservationLayoutMismatch); }

// Returns true when the product fits. On overflow `out` holds a wrapped value, but every caller
// returns at once.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

// The identity selection 0..count-1 lies below n exactly when count <= n. For example, count 4 and
// n 4 give a largest deme of 3. An explicit list is checked entry by entry, and an empty list
// passes.
bool DemeSelection::all_below(std::uint64_t n) const {
  if (identity_) return count_ <= n;
  for (std::uint64_t d : list_)
    if (d >= n) return false;
  return true;
}

Result<ProjectionLayout> projection_layout(const std::uint64_t* state_len, std::size_t mask_len,
                                           const PopulationDims& dims,
                                           const DemeSelection& selected, bool collapse_age,
                                           bool aggregate) {
  const auto [n_demes, n_sexes, n_ages, n_ztypes] = dims;
  // Values per deme. A product that does not fit cannot describe any real
  // state, so it is the same mismatch as a wrong length.
  std::uint64_t block = 0;
  // For example, dims (3,2,4,5) give block = 2*4*5 = 40 values per deme and expected = 120.
  if (!mul(n_sexes, n_ages, block) || !mul(block, n_ztypes, block)) return mismatch();
  // A zero block is refused here because the modulo below would otherwise divide by zero.
  if (block == 0) return mismatch();
  std::uint64_t expected = 0;
  if (!mul(n_demes, block, expected)) return mismatch();
  // A null state_len skips only this one check.
  if (state_len && *state_len != expected) return mismatch();
  if (selected.empty()) return mismatch();
  // The mask must hold whole blocks. For example, 80 weights with block 40 give 2 groups, while 90
  // weights are refused.
  if (mask_len % block != 0) return mismatch();
  // Every index is checked here, so project_into can index the state without bounds checks.
  if (!selected.all_below(n_demes)) return mismatch();

  ProjectionLayout out;
  out.groups = static_cast<std::size_t>(mask_len / block);
  // For example, dims (3,2,4,5), a mask of 80 and selection [0,2,2] give 2x3x2x4 = 48 values. With
  // both aggregate and collapse_age set, they give 2x1x2x1 = 4.
  out.rows = aggregate ? 1 : static_cast<std::size_t>(selected.size());
  out.sexes = static_cast<std::size_t>(n_sexes);
  out.ages = collapse_age ? 1 : static_cast<std::size_t>(n_ages);
  std::uint64_t len = 0;
  // The bound keeps length * sizeof(double) within size_t, so the byte size of the allocation
  // cannot wrap.
  if (!mul(out.groups, out.rows, len) || !mul(len, out.sexes, len) || !mul(len, out.ages, len) ||
      len > static_cast<std::uint64_t>(SIZE_MAX / sizeof(double)))
    return mismatch();
  out.length = static_cast<std::size_t>(len);
  return out;
}

void project_into(std::span<const double> state, std::span<const double> mask,
                  const PopulationDims& dims, const DemeSelection& selected, bool collapse_age,
                  bool aggregate, const ProjectionLayout& layout, std::span<double> out) {
  // A wrong length is treated as an invariant failure rather than a returned error, because the
  // caller must pass the layout's own length.
  if (out.size() != layout.length) invariant_failure("projection buffer has the wrong length");
  // Every size below is bounded by the lengths the layout checked.
  const std::size_t S = static_cast<std::size_t>(dims[1]);
  const std::size_t A = static_cast<std::size_t>(dims[2]);
  const std::size_t Z = static_cast<std::size_t>(dims[3]);
  const std::size_t AZ = A * Z;
  const std::size_t E = S * AZ;
  const std::size_t n_selected = static_cast<std::size_t>(selected.size());

  const double* st = state.data();
  const double* mk = mask.data();
  // k walks `out` in group, row, sex, age order, which is the row-major order of ProjectionLayout.
  std::size_t k = 0;
  for (std::size_t g = 0; g < layout.groups; ++g) {
    // Mask block g starts at g*E. The state and the mask share the sex x age x ztype layout, so
    // the same `off` indexes both.
    const double* mblock = mk + g * E;
    for (std::size_t j = 0; j < layout.rows; ++j) {
      // With aggregate set, every output value sums all selected slots; otherwise each value uses
      // slot j alone.
      const std::size_t d_first = aggregate ? 0 : j;
      const std::size_t d_end = aggregate ? n_selected : j + 1;
      for (std::size_t s = 0; s < S; ++s) {
        for (std::size_t a = 0; a < layout.ages; ++a) {
          const std::size_t t_first = collapse_age ? 0 : a;
          const std::size_t t_end = collapse_age ? A : a + 1;
          // Plain left-to-right sums from +0.0, genotypes innermost, then
          // ages, then demes: the exact nesting callers compare against.
          double value = 0.0;
          for (std::size_t di = d_first; di < d_end; ++di) {
            // A deme listed twice is summed twice when aggregate is set.
            const std::size_t d = static_cast<std::size_t>(selected[di]);
            const double* sdeme = st + d * E;
            double deme_sum = 0.0;
            for (std::size_t t = t_first; t < t_end; ++t) {
              const std::size_t off = s * AZ + t * Z;
              double age_sum = 0.0;
              for (std::size_t z = 0; z < Z; ++z) age_sum += sdeme[off + z] * mblock[off + z];
              deme_sum += age_sum;
            }
            value += deme_sum;
          }
          out[k++] = value;
        }
      }
    }
  }
}

Result<std::vector<double>> project_state(std::span<const double> state,
                                          std::span<const double> mask,
                                          const PopulationDims& dims,
                                          const DemeSelection& selected, bool collapse_age,
                                          bool aggregate) {
  const std::uint64_t state_len = state.size();
  VESSA_ASSIGN(const ProjectionLayout layout,
               projection_layout(&state_len, mask.size(), dims, selected, collapse_age,
                                 aggregate));
  // The output can be far larger than the inputs (mask blocks times selected
  // demes times ages); a size the heap refuses is an error, not a failure of
  // the engine.
  VESSA_ASSIGN(std::vector<double> out, allocate_values(layout.length, "Observation"));
  project_into(state, mask, dims, selected, collapse_age, aggregate, layout, out);
  return out;
}

// Both bad_alloc and length_error (n above max_size) map to the same OverflowError. On success the
// values are zero-initialised.
Result<std::vector<double>> allocate_values(std::size_t n, const char* what) {
  try {
    return std::vector<double>(n);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Error::overflow(std::string(what) + " of " + std::to_string(n) +
                         " values does not fit in memory");
}

// Passes no state length, so the state is taken to match the full layout and is never built.
Result<std::size_t> validate_selector(std::span<const double> mask, const PopulationDims& dims,
                                      const DemeSelection& selected, bool collapse_age,
                                      bool aggregate) {
  VESSA_ASSIGN(const ProjectionLayout layout,
               projection_layout(nullptr, mask.size(), dims, selected, collapse_age, aggregate));
  return layout.length;
}

}  // namespace vessa
