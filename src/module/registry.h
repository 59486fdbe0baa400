// What each part of the module contributes to registration. The module's
// init routine adds these in a fixed order (see module.cpp).
#pragma once

#include "binding/classes.h"

namespace vessa::py {

// Classes: the type object, created on first need.
Result<PyTypeObject*> history_store_type();
Result<PyTypeObject*> parameter_log_type();
Result<PyTypeObject*> engine_session_type();
Result<PyTypeObject*> discrete_engine_session_type();
Result<PyTypeObject*> spatial_session_type();
Result<PyTypeObject*> hook_transaction_type();  // never registered

// Module functions.
extern const MethodDecl project_observation_def;
extern const MethodDecl equilibrium_metrics_def;
extern const MethodDecl equilibrium_metrics_flat_def;
extern const MethodDecl migrate_csr_deterministic_def;
extern const MethodDecl migrate_csr_stochastic_def;
extern const MethodDecl compute_offspring_tensor_def;

}  // namespace vessa::py
