// Exposed classes: the instance layout and its borrow flag, the once-only
// type cells with the method tables composed from slices, instances as
// arguments, and the entries CPython calls for methods, functions,
// constructors and property slots.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/arguments_py.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Exposed classes

// Every instance of an exposed class has this layout: the access flag and a
// type-erased record owned by the instance.
struct Object {
  PyObject_HEAD
  std::int64_t access;  // 0 free, >0 shared by that many, -1 exclusive
  void* record;
  void (*drop)(void*);
};

enum class Access : std::uint8_t { Shared, Exclusive };

class Borrow {
 public:
  static Result<Borrow> take(Object* obj, Access mode);
  Borrow(Borrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), mode_(o.mode_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();

 private:
  Borrow(Object* o, Access m) : obj_(o), mode_(m) {}
  Object* obj_;
  Access mode_;
};

template <class Rec>
Rec& record_of(PyObject* self) {
  auto* o = reinterpret_cast<Object*>(self);
  if (!o->record) invariant_failure("instance has no record");
  return *static_cast<Rec*>(o->record);
}

// One entry of a method table or one module function: the CPython
// definition, whose ml_doc holds only the text after the signature line, and
// its Signature (null for a method without parameters besides self).
struct MethodDecl {
  PyMethodDef def;
  const Signature* signature;
};

// A file's share of a class's method table, in table order.
using MethodSlice = std::span<const MethodDecl>;

// The cycle collector's two slots for a class whose records keep Python
// objects (see `collected`).
struct Collector {
  traverseproc traverse;
  inquiry clear;
};

struct ClassDef {
  const char* name;                 // Python name, e.g. "HistoryStore"
  const Signature* ctor_signature;  // the class's text signature; null: none
  const char* doc;                  // description after the signature
  PyGetSetDef* getset;              // may be null
  newfunc ctor;                     // null: refuse with "No constructor defined for ..."
  lenfunc length;                   // may be null
  // Null: the records keep no Python object, and the instances are not
  // tracked by the cycle collector.
  const Collector* collector = nullptr;
};

// A record that keeps Python objects takes part in the cycle collection
// through `collected<Rec, Visit, Drop>`. A session's hook program keeps its
// callables, and a callback that is a bound method of an object owning the
// session makes the usual cycle; a transaction keeps the arrays it handed
// out, which cannot lead back to it but are shown to the collector (and to
// `gc.get_referents`) as what it holds:
//
//   Visit(rec, visit, arg)  hands every Python object the record keeps to
//                           `visit` (Py_VISIT's rules: stop at a nonzero);
//   Drop(rec)               takes them out of the record and leaves it a
//                           valid record without them.
//
// The clear slot runs Drop inside a boundary: it may allocate (a bad_alloc
// is reported, never thrown into the collector), and the objects Drop takes
// out are released at the boundary's end, after the record is valid again,
// so a finaliser that their release runs finds a usable instance.
//
// An instance in use by a call is never cleared: the collector clears only
// what nothing reaches, and a running call reaches its instance; were it
// ever asked to, leaving the record alone keeps the running call's
// callables alive.
template <class Rec, int (*Visit)(const Rec&, visitproc, void*)>
int traverse_instance(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type.
  Py_VISIT(Py_TYPE(self));
  const auto* o = reinterpret_cast<const Object*>(self);
  return o->record ? Visit(*static_cast<const Rec*>(o->record), visit, arg) : 0;
}

template <class Rec, void (*Drop)(Rec&)>
int clear_instance(PyObject* self) {
  auto* o = reinterpret_cast<Object*>(self);
  boundary_void([o] {
    if (o->record && o->access == 0) Drop(*static_cast<Rec*>(o->record));
  });
  return 0;
}

template <class Rec, int (*Visit)(const Rec&, visitproc, void*), void (*Drop)(Rec&)>
inline constexpr Collector collected{&traverse_instance<Rec, Visit>, &clear_instance<Rec, Drop>};

// Once-only cell holding a class's type object and the method table and
// docstrings composed for it.
struct TypeCell {
  PyTypeObject* type = nullptr;
  const char* class_name = nullptr;  // the ClassDef's name, for binding errors
  std::string docstring;
  std::string qualname;
  std::vector<std::string> method_docs;
  std::vector<PyMethodDef> methods;
};

// "name(p1, p2=default)\n--\n\n" for a function, "name($self, ...)" for a
// method (`self` true); an absent Signature has no parameters.
std::string text_signature_line(const char* name, const Signature* sig, bool self);

// The class's type, created on first use with the method table made of
// `slices` in order; each method's docstring is its text signature line
// followed by its description.
Result<PyTypeObject*> get_type(TypeCell& cell, const ClassDef& def,
                               std::initializer_list<MethodSlice> slices);

// A module function's definition with its composed docstring, kept for the
// life of the process.
PyMethodDef* function_def(const MethodDecl& decl);

// A new instance of `type` owning `rec`.
// The instance is owned before the record is built: if building it throws,
// the instance goes (without a record) as any other.
template <class Rec>
PyResult create_instance(PyTypeObject* type, Rec&& rec) {
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return fetch_error();
  auto* o = reinterpret_cast<Object*>(self.get());
  o->access = 0;  // the allocation zeroed the rest: no record yet
  o->record = new Rec(std::forward<Rec>(rec));
  o->drop = [](void* p) { delete static_cast<std::remove_cvref_t<Rec>*>(p); };
  return self;
}

// An argument that must be an instance of an exposed class (or of a
// subclass), held for shared use until this value is dropped: the caller may
// read its record and keep a new reference to what the record shares.
class SharedInstance {
 public:
  SharedInstance(SharedInstance&&) noexcept = default;
  SharedInstance(const SharedInstance&) = delete;
  SharedInstance& operator=(const SharedInstance&) = delete;
  SharedInstance& operator=(SharedInstance&&) = delete;

  PyObject* get() const { return obj_.get(); }
  template <class Rec>
  Rec& record() const {
    return record_of<Rec>(obj_.get());
  }

 private:
  friend Result<SharedInstance> extract_instance(PyObject* obj, PyTypeObject* type);
  SharedInstance(Ref obj, Borrow borrow) : obj_(std::move(obj)), borrow_(std::move(borrow)) {}
  Ref obj_;
  Borrow borrow_;  // released before obj_ is dropped
};

// Another object gives the conversion TypeError "'{}' object cannot be
// converted to '{class name}'" (so `arg()` prefixes it); an instance held
// exclusively gives RuntimeError "Already mutably borrowed" (not prefixed).
Result<SharedInstance> extract_instance(PyObject* obj, PyTypeObject* type);
// The same, the class given by its type getter (`history_store_type`, ...).
Result<SharedInstance> extract_instance(PyObject* obj, Result<PyTypeObject*> (*type_of)());
// Any sequence but a str, item by item in order with `extract_instance`.
Result<std::vector<SharedInstance>> extract_instance_list(PyObject* obj,
                                                          Result<PyTypeObject*> (*type_of)());

// Converters for `arg()`: arg(a, 0, instance_of(history_store_type)).
inline auto instance_of(Result<PyTypeObject*> (*type_of)()) {
  return [type_of](PyObject* o) { return extract_instance(o, type_of); };
}
inline auto instance_list_of(Result<PyTypeObject*> (*type_of)()) {
  return [type_of](PyObject* o) { return extract_instance_list(o, type_of); };
}

// Entry points for method tables.
using MethodBody = PyResult (*)(PyObject* self, Args& args);
using NoArgBody = PyResult (*)(PyObject* self);

PyResult check_instance(PyObject* self, PyTypeObject* type);

template <const Signature& S, TypeCell& Cell, Access A, MethodBody Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return boundary([&]() -> PyResult {
    Args a;
    VESSA_TRY(bind_fastcall(S, Cell.class_name, args, nargs, kwnames, a));
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self, a);
  });
}

template <TypeCell& Cell, Access A, NoArgBody Body>
PyObject* noarg_entry(PyObject* self, PyObject*) {
  return boundary([&]() -> PyResult {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self);
  });
}

template <const Signature& S, PyResult (*Body)(Args&)>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyResult {
    Args a;
    VESSA_TRY(bind_fastcall(S, nullptr, args, nargs, kwnames, a));
    return Body(a);
  });
}

// Constructor slot: binds the tuple/dict arguments, then runs Body(type, args).
template <const Signature& S, TypeCell& Cell, PyResult (*Body)(PyTypeObject*, Args&)>
PyObject* ctor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyResult {
    Args a;
    VESSA_TRY(bind_tuple(S, Cell.class_name, args, kwargs, a));
    return Body(type, a);
  });
}

// Property slots: the instance is checked and taken for `A` before the body.
using GetterBody = PyResult (*)(PyObject* self);
using SetterBody = Status (*)(PyObject* self, PyObject* value);  // value null: delete
using LengthBody = Result<Py_ssize_t> (*)(PyObject* self);

template <TypeCell& Cell, Access A, GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) {
  return boundary([&]() -> PyResult {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self);
  });
}

template <TypeCell& Cell, Access A, SetterBody Body>
int setter_entry(PyObject* self, PyObject* value, void*) {
  return boundary_status([&]() -> Status {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self, value);
  });
}

template <TypeCell& Cell, Access A, LengthBody Body>
Py_ssize_t length_entry(PyObject* self) {
  return boundary_len([&]() -> Result<Py_ssize_t> {
    VESSA_TRY(check_instance(self, Cell.type));
    VESSA_ASSIGN(Borrow b, Borrow::take(reinterpret_cast<Object*>(self), A));
    return Body(self);
  });
}

// A method with parameters takes its Python name from its Signature.
#define VESSA_METHOD(sig, cell, access, body, doc)                                           \
  ::vessa::py::MethodDecl {                                                                   \
    {sig.name,                                                                                \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(                          \
         &::vessa::py::method_entry<sig, cell, access, body>)),                               \
     METH_FASTCALL | METH_KEYWORDS, doc},                                                     \
        &sig                                                                                  \
  }
#define VESSA_NOARG_METHOD(pyname, cell, access, body, doc)                                    \
  ::vessa::py::MethodDecl {                                                                    \
    {pyname, &::vessa::py::noarg_entry<cell, access, body>, METH_NOARGS, doc}, nullptr         \
  }
#define VESSA_FUNCTION(sig, body, doc)                                                    \
  ::vessa::py::MethodDecl {                                                               \
    {sig.name,                                                                            \
     reinterpret_cast<PyCFunction>(                                                       \
         reinterpret_cast<void (*)(void)>(&::vessa::py::function_entry<sig, body>)),     \
     METH_FASTCALL | METH_KEYWORDS, doc},                                                 \
        &sig                                                                              \
  }
// Bound self of a module function is the module.
Status add_to_module(PyObject* module, const char* name, PyObject* obj);

}  // namespace vessa::py
