// compute_offspring_tensor(meiosis, fusion)
#include "binding/arrays_py.h"
#include "binding/classes_py.h"
#include "kernels/offspring.h"
#include "module/registry_py.h"

namespace vessa::py {
namespace {

constexpr Param kParams[] = {{"meiosis"}, {"fusion"}};
constexpr Signature kSig{"compute_offspring_tensor", kParams};

// Both tables must arrive as 3-D float64 arrays; their shapes are then checked against each other.
PyResult compute_offspring_tensor_body(Args& a) {
  VESSA_ASSIGN(Array meiosis, arg(a, 0, f64_array(3)));
  VESSA_ASSIGN(Array fusion, arg(a, 1, f64_array(3)));
  const std::vector<std::size_t> ms = meiosis.shape_vec();
  const std::vector<std::size_t> fs = fusion.shape_vec();
  if (ms[0] != 2)
    return Error::value("meiosis must have a leading sex axis of 2, got shape " + shape_list(ms));
  // Z comes from meiosis axis 1 and G from axis 2, so meiosis of shape (2, 4, 3) requires fusion
  // of shape (3, 3, 4).
  const std::size_t Z = ms[1], G = ms[2];
  if (fs[0] != G || fs[1] != G || fs[2] != Z)
    return Error::value("fusion shape must be (" + std::to_string(G) + ", " + std::to_string(G) +
                        ", " + std::to_string(Z) + "), got " + shape_list(fs));
  if (!meiosis.c_contiguous()) return Error::value("meiosis must be C-contiguous");
  if (!fusion.c_contiguous()) return Error::value("fusion must be C-contiguous");
  // The output holds Z*Z*Z values (Z = 4 gives 64). The product and its byte size are both
  // checked, and either overflow is reported as an overflow error before anything is allocated.
  std::size_t n = 0;
  const std::size_t dims[] = {Z, Z, Z};
  if (!product_size(dims, n) || !check_array_bytes({&n, 1}, sizeof(double)).ok())
    return Error::overflow("an offspring tensor of " + std::to_string(Z) +
                           " genotypes does not fit in memory");
  double* out = nullptr;
  VESSA_ASSIGN(Ref result, new_f64_array({n}, &out));
  // With zero gametes or zero genotypes the kernel is not called and the new array is returned as
  // allocated; Z = 0 gives an empty array.
  if (G > 0 && Z > 0)
    compute_offspring_tensor(meiosis.f64().data(), fusion.f64().data(), Z, G, out);
  return result;
}

}  // namespace

const MethodDecl compute_offspring_tensor_def = VESSA_FUNCTION(kSig, compute_offspring_tensor_body,
    "Offspring genotype shares from a meiosis table and a gamete fusion table.\n\n"
    "meiosis is a float64 array of shape (2, n_ztypes, n_gtypes): the gamete weights of each\n"
    "genotype, females first. fusion is a float64 array of shape (n_gtypes, n_gtypes, n_ztypes):\n"
    "the zygote genotype weights of an egg and a sperm gamete. Returns a new 1-D float64 array of\n"
    "n_ztypes**3 values in (mother, father, child) row-major order. Gamete weights of zero are\n"
    "skipped, so they never meet an infinite or NaN fusion entry.");

}  // namespace vessa::py
