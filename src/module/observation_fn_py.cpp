// project_observation(ind, mask, dimensions, selected, collapse_age, aggregate)
#include "binding/arrays_py.h"
#include "binding/classes_py.h"
#include "output/observation.h"
#include "module/registry_py.h"

namespace vessa::py {
namespace {

// Parameter names in positional order; project_observation_body reads them by index 0 to 5, so the
// two lists must stay aligned.
constexpr Param kParams[] = {{"ind"},      {"mask"},         {"dimensions"},
                             {"selected"}, {"collapse_age"}, {"aggregate"}};
constexpr Signature kSig{"project_observation", kParams};

// Every argument is converted before contiguity is checked, so a wrong type or an unreadable
// argument is reported ahead of a layout problem.
PyResult project_observation_body(Args& a) {
  VESSA_ASSIGN(Array ind, arg(a, 0, f64_array(1)));
  VESSA_ASSIGN(Array mask, arg(a, 1, f64_array(1)));
  VESSA_ASSIGN(auto dims, arg(a, 2, extract_four_u64));
  VESSA_ASSIGN(std::vector<std::uint64_t> selected, arg(a, 3, extract_u64_list));
  VESSA_ASSIGN(bool collapse_age, arg(a, 4, extract_bool));
  VESSA_ASSIGN(bool aggregate, arg(a, 5, extract_bool));
  if (!ind.contiguous() || !mask.contiguous()) return not_contiguous_type_error();
  // The projection's result vector is moved into the new returned array rather than copied.
  VESSA_ASSIGN(std::vector<double> out,
               project_state(ind.f64(), mask.f64(), dims, selected, collapse_age, aggregate));
  return vector_to_array(std::move(out));
}

}  // namespace

const MethodDecl project_observation_def = VESSA_FUNCTION(kSig, project_observation_body,
    "Apply the same native projection to a current-state snapshot.");

}  // namespace vessa::py
