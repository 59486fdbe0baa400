// migrate_csr_deterministic(individual_count_all, sperm_storage_all, indptr, dest_idx, weights,
//                           rate, stay_after)
// migrate_csr_stochastic(individual_count_all, sperm_storage_all, indptr, dest_idx, weights,
//                        rate, seed, continuous_sampling)
//
// One migration step on a stacked state handed in from Python, outside any
// session. The inputs are only read; the result is two new arrays.
#include <string>

#include "binding/arrays_py.h"
#include "binding/classes_py.h"
#include "kernels/spatial.h"
#include "module/registry_py.h"

namespace vessa::py {
namespace {

// The six arrays every migration call starts with, converted and checked.
struct MigrationArgs {
  // Holds the converted arrays; indptr and dest_idx are int64 and the other four float64.
  Array counts, sperm, indptr, dest_idx, weights, rate;
  // Left value-initialized by convert_arrays and filled by check_arrays from the counts shape.
  MigrationDims dims;
};

// Converts the first six arguments in declaration order.
Result<MigrationArgs> convert_arrays(const Args& a) {
  // Each conversion fixes the element type and dimensionality, and the first failing argument ends
  // the call before later ones are converted.
  VESSA_ASSIGN(Array counts, arg(a, 0, extract_f64_array_4d));
  VESSA_ASSIGN(Array sperm, arg(a, 1, extract_f64_array_4d));
  VESSA_ASSIGN(Array indptr, arg(a, 2, extract_i64_array_1d));
  VESSA_ASSIGN(Array dest_idx, arg(a, 3, extract_i64_array_1d));
  VESSA_ASSIGN(Array weights, arg(a, 4, extract_f64_array_1d));
  VESSA_ASSIGN(Array rate, arg(a, 5, extract_f64_array_1d));
  // dims is meaningless until check_arrays has run.
  return MigrationArgs{std::move(counts), std::move(sperm),   std::move(indptr),
                       std::move(dest_idx), std::move(weights), std::move(rate), {}};
}

// Shapes, then layout; runs after every argument has been converted.
Status check_arrays(MigrationArgs& m) {
  const std::vector<std::size_t> cs = m.counts.shape_vec();
  // Only the second extent is fixed; the other three give n_demes, n_ages and n_ztypes.
  if (cs[1] != 2)
    return Error::value(
        "individual_count_all must have shape (n_demes, 2, n_ages, n_ztypes), got " +
        shape_list(cs));
  // Counts of shape (3, 2, 5, 8) give 3 demes, 5 ages and 8 genotypes, so sperm must then be (3,
  // 5, 8, 8).
  m.dims = MigrationDims{cs[0], cs[2], cs[3]};
  const std::vector<std::size_t> ss = m.sperm.shape_vec();
  const std::size_t D = m.dims.n_demes, A = m.dims.n_ages, Z = m.dims.n_ztypes;
  if (ss[0] != D || ss[1] != A || ss[2] != Z || ss[3] != Z)
    return Error::value("sperm_storage_all must have shape (" + std::to_string(D) + ", " +
                        std::to_string(A) + ", " + std::to_string(Z) + ", " + std::to_string(Z) +
                        "), got " + shape_list(ss));
  // The two state arrays need C order and the four one-dimensional ones only contiguity; every
  // such failure gives the same error.
  if (!m.counts.c_contiguous() || !m.sperm.c_contiguous() || !m.indptr.contiguous() ||
      !m.dest_idx.contiguous() || !m.weights.contiguous() || !m.rate.contiguous())
    return not_contiguous_error();
  return {};
}

// The spans point into the argument arrays and are valid only while m and those arrays live.
MigrationInput kernel_input(const MigrationArgs& m) {
  return MigrationInput{m.counts.f64(), m.sperm.f64(),
                        CsrGraph{m.indptr.i64(), m.dest_idx.i64(), m.weights.f64()},
                        m.rate.f64(), m.dims};
}

// New zero-filled result arrays of the input shapes; `out` points into them.
PyResult new_results(const MigrationArgs& m, Ref& sperm_result, MigrationOutput& out) {
  // Both results are allocated before the kernel runs, so an allocation failure ends the call with
  // nothing computed.
  const std::size_t D = m.dims.n_demes, A = m.dims.n_ages, Z = m.dims.n_ztypes;
  double* pc = nullptr;
  double* ps = nullptr;
  // pc and ps receive the data pointers of the new arrays.
  VESSA_ASSIGN(Ref counts_result, new_f64_array({D, 2, A, Z}, &pc));
  VESSA_ASSIGN(sperm_result, new_f64_array({D, A, Z, Z}, &ps));
  // The output lengths come from the input sizes, which equal the result shapes once check_arrays
  // has passed.
  out.counts = std::span<double>(pc, m.counts.size);
  out.sperm = std::span<double>(ps, m.sperm.size);
  return counts_result;
}

constexpr Param kDetParams[] = {{"individual_count_all"},
                                {"sperm_storage_all"},
                                {"indptr"},
                                {"dest_idx"},
                                {"weights"},
                                {"rate"},
                                {"stay_after"}};
constexpr Signature kDetSig{"migrate_csr_deterministic", kDetParams};

PyResult migrate_csr_deterministic_body(Args& a) {
  // The six arrays are converted before stay_after, in parameter order.
  VESSA_ASSIGN(MigrationArgs m, convert_arrays(a));
  // Converted (and so type-checked) like every parameter, but it has no
  // effect: the result is the same for True and False.
  VESSA_ASSIGN(const bool stay_after, arg(a, 6, extract_bool));
  (void)stay_after;
  // Checks follow every conversion, so a type error in stay_after is reported before any shape
  // error.
  VESSA_TRY(check_arrays(m));
  Ref sperm_result;
  MigrationOutput out;
  VESSA_ASSIGN(Ref counts_result, new_results(m, sperm_result, out));
  // The kernel writes into the new arrays through out; if it fails, its error is returned instead
  // of the arrays.
  VESSA_TRY(csr_migration_deterministic(kernel_input(m), out));
  // The tuple order is counts, then sperm.
  return make_tuple({std::move(counts_result), std::move(sperm_result)});
}

constexpr Param kStoParams[] = {{"individual_count_all"},
                                {"sperm_storage_all"},
                                {"indptr"},
                                {"dest_idx"},
                                {"weights"},
                                {"rate"},
                                {"seed"},
                                {"continuous_sampling"}};
constexpr Signature kStoSig{"migrate_csr_stochastic", kStoParams};

PyResult migrate_csr_stochastic_body(Args& a) {
  VESSA_ASSIGN(MigrationArgs m, convert_arrays(a));
  // Seed and sampling flag are converted before the shapes are checked, as stay_after is in the
  // deterministic call.
  VESSA_ASSIGN(const std::uint64_t seed, arg(a, 6, extract_u64));
  VESSA_ASSIGN(const bool continuous, arg(a, 7, extract_bool));
  VESSA_TRY(check_arrays(m));
  Ref sperm_result;
  MigrationOutput out;
  VESSA_ASSIGN(Ref counts_result, new_results(m, sperm_result, out));
  // drawn_mode turns the boolean into the kernel's sampling mode.
  VESSA_TRY(migrate_csr_stochastic_seeded(seed, kernel_input(m), drawn_mode(continuous), out));
  return make_tuple({std::move(counts_result), std::move(sperm_result)});
}

// The shared parameter section is spliced into both docstrings by string-literal concatenation.
#define VESSA_MIGRATION_PARAMS_DOC                                                       \
  "Parameters\n"                                                                         \
  "----------\n"                                                                         \
  "individual_count_all : numpy.ndarray\n"                                               \
  "    Stacked state array, float64 of shape (n_demes, 2, n_ages, n_ztypes), C order.\n" \
  "sperm_storage_all : numpy.ndarray\n"                                                  \
  "    Stacked sperm array, float64 of shape (n_demes, n_ages, n_ztypes, n_ztypes),\n"   \
  "    C order.\n"                                                                       \
  "indptr : numpy.ndarray\n"                                                             \
  "    CSR migration row pointer (int64), n_demes + 1 entries.\n"                        \
  "dest_idx : numpy.ndarray\n"                                                           \
  "    CSR destination index per entry (int64).\n"                                       \
  "weights : numpy.ndarray\n"                                                            \
  "    CSR normalized outbound weight per entry (float64).\n"                            \
  "rate : numpy.ndarray\n"                                                               \
  "    Flat (n_demes, 2, n_ages) migration-rate column (float64).\n"

}  // namespace

const MethodDecl migrate_csr_deterministic_def = VESSA_FUNCTION(kDetSig, migrate_csr_deterministic_body,
    "Deterministic CSR migration exposed to Python.\n\n" VESSA_MIGRATION_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of numpy.ndarray\n"
    "    New stacked (individual_count, sperm_storage) arrays.\n");

// The stochastic docstring appends seed and continuous_sampling after the shared section.
const MethodDecl migrate_csr_stochastic_def = VESSA_FUNCTION(kStoSig, migrate_csr_stochastic_body,
    "Stochastic CSR migration exposed to Python.\n\n" VESSA_MIGRATION_PARAMS_DOC
    "seed : int\n"
    "    RNG seed.\n"
    "continuous_sampling : bool\n"
    "    Use continuous sampling.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of numpy.ndarray\n"
    "    New stacked arrays.\n");

}  // namespace vessa::py
