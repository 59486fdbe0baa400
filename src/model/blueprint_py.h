// Import of the Python Blueprint contract object.
#pragma once

#include "model/blueprint.h"
#include "binding/boundary_py.h"

namespace vessa::py {

// Reads the 23 attributes in their fixed order; the first failing read ends
// the import (no later attribute is touched). Nothing is validated.
Result<Blueprint> import_blueprint(PyObject* source);

}  // namespace vessa::py
