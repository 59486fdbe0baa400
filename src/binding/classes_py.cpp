#include "binding/classes_py.h"

#include <list>
#include <string>

namespace vessa::py {

// ---------------------------------------------------------------------------
// Exposed classes

Result<Borrow> Borrow::take(Object* obj, Access mode) {
  if (mode == Access::Shared) {
    if (obj->access < 0) return Error::runtime("Already mutably borrowed");
    ++obj->access;
  } else {
    if (obj->access != 0) return Error::runtime("Already borrowed");
    obj->access = -1;
  }
  return Borrow(obj, mode);
}

Borrow::~Borrow() {
  if (!obj_) return;
  if (mode_ == Access::Shared)
    --obj_->access;
  else
    obj_->access = 0;
}

PyResult check_instance(PyObject* self, PyTypeObject* type) {
  if (!type || !PyObject_TypeCheck(self, type)) {
    VESSA_ASSIGN(const std::string name, type_name(self));
    std::string msg = "'" + name + "' object cannot be converted to '" +
                      (type ? std::string(_PyType_Name(type)) : std::string("?")) + "'";
    return Error::type(msg);
  }
  return Ref();
}

Result<SharedInstance> extract_instance(PyObject* obj, PyTypeObject* type) {
  if (!type) invariant_failure("extract_instance: no type object");
  if (!PyObject_TypeCheck(obj, type)) return downcast_error(obj, _PyType_Name(type));
  VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(obj), Access::Shared));
  return SharedInstance(Ref::borrow(obj), std::move(b));
}

Result<SharedInstance> extract_instance(PyObject* obj, Result<PyTypeObject*> (*type_of)()) {
  VESSA_ASSIGN(PyTypeObject * type, type_of());
  return extract_instance(obj, type);
}

Result<std::vector<SharedInstance>> extract_instance_list(PyObject* obj,
                                                          Result<PyTypeObject*> (*type_of)()) {
  VESSA_ASSIGN(PyTypeObject * type, type_of());
  VESSA_TRY(check_sequence(obj, "a list"));
  return iterate<SharedInstance>(obj, [type](PyObject* o) { return extract_instance(o, type); });
}

namespace {

void free_instance(PyObject* self, PyTypeObject* tp) {
  boundary_void([&] {
    auto* o = reinterpret_cast<Object*>(self);
    if (o->record) {
      void* rec = std::exchange(o->record, nullptr);
      o->drop(rec);
    }
  });
  tp->tp_free(self);
  Py_DECREF(tp);
}

void generic_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (!PyType_IS_GC(tp)) {
    free_instance(self, tp);
    return;
  }
  // Out of the collector's lists before the record goes: what dropping it
  // releases may run Python code, and with it a collection.
  PyObject_GC_UnTrack(self);
  // A record can hold the last reference to another session (a callback
  // bound to an object that owns it). What keeps freeing a chain of them
  // flat is the release loop: a deallocation that runs as one of its
  // releases leaves what its record dropped to that loop (`boundary_void`).
  // The trashcan is passed as CPython's own containers pass it, for
  // deallocations that reach this one through other containers.
  Py_TRASHCAN_BEGIN(self, generic_dealloc)
  free_instance(self, tp);
  Py_TRASHCAN_END
}

PyObject* refuse_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return boundary([&]() -> PyResult {
    return Error::type(std::string("No constructor defined for ") + _PyType_Name(type));
  });
}

// "p1, p2=default" (with "$self, " in front for a method).
std::string parameter_list(const Signature* sig, bool self) {
  std::string out = self ? "$self" : "";
  if (!sig) return out;
  for (const Param& p : sig->params) {
    if (!out.empty()) out += ", ";
    out += p.name;
    if (!p.required()) {
      out += '=';
      out += p.default_text();
    }
  }
  return out;
}

}  // namespace

std::string text_signature_line(const char* name, const Signature* sig, bool self) {
  return std::string(name) + "(" + parameter_list(sig, self) + ")\n--\n\n";
}

Result<PyTypeObject*> get_type(TypeCell& cell, const ClassDef& def,
                               std::initializer_list<MethodSlice> slices) {
  if (cell.type) return cell.type;
  cell.class_name = def.name;
  cell.qualname = std::string("builtins.") + def.name;
  if (def.ctor_signature)
    cell.docstring = std::string(def.name) + "(" + parameter_list(def.ctor_signature, false) +
                     ")\n--\n\n" + def.doc;
  else
    cell.docstring = def.doc;
  // The docstrings first: the table points into them.
  cell.method_docs.clear();
  cell.methods.clear();
  for (const MethodSlice& slice : slices)
    for (const MethodDecl& m : slice)
      cell.method_docs.push_back(text_signature_line(m.def.ml_name, m.signature, true) +
                                 (m.def.ml_doc ? m.def.ml_doc : ""));
  std::size_t k = 0;
  for (const MethodSlice& slice : slices)
    for (const MethodDecl& m : slice) {
      PyMethodDef d = m.def;
      d.ml_doc = cell.method_docs[k++].c_str();
      cell.methods.push_back(d);
    }
  cell.methods.push_back({nullptr, nullptr, 0, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(cell.docstring.c_str())});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&generic_dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.ctor ? def.ctor : &refuse_constructor)});
  if (cell.methods.size() > 1) slots.push_back({Py_tp_methods, cell.methods.data()});
  if (def.getset) slots.push_back({Py_tp_getset, def.getset});
  if (def.length) slots.push_back({Py_mp_length, reinterpret_cast<void*>(def.length)});
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (def.collector) {
    flags |= Py_TPFLAGS_HAVE_GC;
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(def.collector->traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(def.collector->clear)});
    slots.push_back({Py_tp_free, reinterpret_cast<void*>(&PyObject_GC_Del)});
  }
  slots.push_back({0, nullptr});
  PyType_Spec type_def{cell.qualname.c_str(), static_cast<int>(sizeof(Object)), 0, flags,
                       slots.data()};
  PyObject* t = PyType_FromSpec(&type_def);
  if (!t) return fetch_error();
  cell.type = reinterpret_cast<PyTypeObject*>(t);
  return cell.type;
}

PyMethodDef* function_def(const MethodDecl& decl) {
  // The module is made once per process, so each function is composed once;
  // a list keeps every element where it was made.
  struct Composed {
    std::string doc;
    PyMethodDef def;
  };
  static std::list<Composed> composed;
  Composed& c = composed.emplace_back();
  c.doc = text_signature_line(decl.def.ml_name, decl.signature, false) +
          (decl.def.ml_doc ? decl.def.ml_doc : "");
  c.def = decl.def;
  c.def.ml_doc = c.doc.c_str();
  return &c.def;
}
Status add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return fetch_error();
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return fetch_error();
    }
  }
  PyObject* pyname = PyUnicode_FromString(name);
  if (!pyname) {
    Py_DECREF(all);
    return fetch_error();
  }
  int rc = PyList_Check(all) ? PyList_Append(all, pyname) : -1;
  Py_DECREF(all);
  if (rc < 0) {
    Py_DECREF(pyname);
    PyErr_Clear();
    invariant_failure(std::string("could not append __name__ to __all__: ") + name);
  }
  rc = PyObject_SetAttr(module, pyname, obj);
  Py_DECREF(pyname);
  if (rc < 0) return fetch_error();
  return {};
}

}  // namespace vessa::py
