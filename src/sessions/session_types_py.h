// The three session classes, each created on first need by its own file.
#pragma once

#include "binding/boundary_py.h"

namespace vessa::py {

Result<PyTypeObject*> engine_session_type();           // age_structured_py.cpp
Result<PyTypeObject*> discrete_engine_session_type();  // discrete_generation_py.cpp
Result<PyTypeObject*> spatial_session_type();          // spatial_py.cpp

}  // namespace vessa::py
