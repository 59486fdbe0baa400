#include "hooks/deme_call.h"

#include <string>

namespace vessa {

Error counts_not_finite(const char* stage, std::int64_t tick) {
  return Error::runtime(std::string("population counts are no longer finite after ") + stage +
                        " at tick " + std::to_string(tick));
}

}  // namespace vessa
