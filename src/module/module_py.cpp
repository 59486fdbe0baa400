// Module initialisation: one module object per process, bound to the first
// interpreter that imports it, with the classes and functions registered in
// a fixed order.
#include <atomic>

#include "binding/classes_py.h"
#include "module/registry_py.h"

namespace vessa::py {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_vessa_core",
    "",  // an empty docstring, not an absent one
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;

struct Entry {
  const char* name;
  Result<PyTypeObject*> (*type)();  // a class, or
  const MethodDecl* function;      // a module function
};

// Registration order is part of the module's interface (`__all__` lists it).
const Entry kEntries[] = {
    {"HistoryStore", &history_store_type, nullptr},
    {"ParameterLog", &parameter_log_type, nullptr},
    {"project_observation", nullptr, &project_observation_def},
    {"EngineSession", &engine_session_type, nullptr},
    {"DiscreteEngineSession", &discrete_engine_session_type, nullptr},
    {"HeterogeneousSpatialEngineSession", &spatial_session_type, nullptr},
    {"equilibrium_metrics", nullptr, &equilibrium_metrics_def},
    {"equilibrium_metrics_flat", nullptr, &equilibrium_metrics_flat_def},
    {"migrate_csr_deterministic", nullptr, &migrate_csr_deterministic_def},
    {"migrate_csr_stochastic", nullptr, &migrate_csr_stochastic_def},
    {"compute_offspring_tensor", nullptr, &compute_offspring_tensor_def},
};

Status init_module(PyObject* module) {
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return fetch_error();
  Ref name_ref = Ref::steal(modname);
  for (const Entry& e : kEntries) {
    if (e.type) {
      VESSA_ASSIGN(PyTypeObject * t, e.type());
      VESSA_TRY(add_to_module(module, e.name, reinterpret_cast<PyObject*>(t)));
    } else {
      PyMethodDef* def = function_def(*e.function);
      PyObject* fn = PyCFunction_NewEx(def, module, name_ref.get());
      if (!fn) return fetch_error();
      Ref fn_ref = Ref::steal(fn);
      VESSA_TRY(add_to_module(module, def->ml_name, fn));
    }
  }
  return {};
}

PyResult import_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return fetch_error();
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id)
    return Error{ErrorKind::Import,
                 "_vessa_core is loaded by one interpreter per process: modules built on its "
                 "binding layer do not yet support sub-interpreters (see the binding layer's "
                 "issue tracker)"};
  if (g_module) return Ref::borrow(g_module);
  PyObject* m = PyModule_Create2(&g_module_def, 1013);
  if (!m) return fetch_error();
  Ref module = Ref::steal(m);
  VESSA_TRY(init_module(m));
  g_module = Ref(module).release();  // the cell keeps one reference for the process
  return module;
}

}  // namespace
}  // namespace vessa::py

PyMODINIT_FUNC PyInit__vessa_core(void) {
  return vessa::py::boundary([] { return vessa::py::import_module(); });
}
