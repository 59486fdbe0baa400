// What each part of the module contributes to registration. The module's
// init routine adds these in a fixed order (see module.cpp).
#pragma once

#include "binding/classes_py.h"
#include "hooks/transaction_py.h"
#include "output/history_py.h"
#include "output/parameter_log_py.h"
#include "sessions/session_types_py.h"

// Classes: the type object, created on first need (`history_store_type`,
// `parameter_log_type`, the session types; `hook_transaction_type` is never
// registered), declared beside each class.

namespace vessa::py {

// Module functions.
extern const MethodDecl project_observation_def;
extern const MethodDecl equilibrium_metrics_def;
extern const MethodDecl equilibrium_metrics_flat_def;
extern const MethodDecl migrate_csr_deterministic_def;
extern const MethodDecl migrate_csr_stochastic_def;
extern const MethodDecl compute_offspring_tensor_def;

}  // namespace vessa::py
