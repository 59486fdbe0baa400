/*
 * Matches one Python call's positional and keyword arguments to the parameter slots of a
 * `Signature`, and builds CPython-style TypeError messages for too many, duplicate, unexpected or
 * missing arguments. `bind_fastcall` (vectorcall layout) and `bind_tuple` (tuple plus dict) both
 * fill the slots by position first, then place each keyword through `place_keyword`, and finish
 * with `check_missing`. Because positionals come first, a keyword naming an already filled slot is
 * reported as a duplicate. `argument_error` rewrites a conversion's pending exact TypeError so
 * that its message names the argument.
 */
#include "binding/arguments_py.h"

#include <string>
#include <string_view>
#include <vector>

namespace vessa::py {

// ---------------------------------------------------------------------------
// Argument binding

namespace {

Error type_error(std::string msg) { return Error::type(std::move(msg)); }

// Builds the list the way Python words it: one name gives 'a', two give 'a' and 'b', three give
// 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (i + 1 == names.size())
        out += names.size() > 2 ? ", and " : " and ";
      else
        out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

Error too_many_positional(const Signature& sig, const char* owner, std::size_t given) {
  const std::size_t n = sig.params.size();
  const char* verb = given == 1 ? "was" : "were";
  // With no optional parameters the message gives a single count; otherwise it gives a range, e.g.
  // required 1, n 3, given 4: "takes from 1 to 3 positional arguments but 4 were given".
  if (sig.required() == n)
    return type_error(called_name(sig, owner) + " takes " + std::to_string(n) +
                      " positional arguments but " + std::to_string(given) + " " + verb +
                      " given");
  return type_error(called_name(sig, owner) + " takes from " + std::to_string(sig.required()) +
                    " to " + std::to_string(n) + " positional arguments but " +
                    std::to_string(given) + " " + verb + " given");
}

Status place_keyword(const Signature& sig, const char* owner, PyObject* key, PyObject* value,
                     Args& out) {
  Py_ssize_t len = 0;
  // The view uses the returned length rather than a terminator; if the conversion fails, the
  // pending Python error is returned through fetch_error().
  const char* name = PyUnicode_AsUTF8AndSize(key, &len);
  if (!name) return fetch_error();
  std::string_view k(name, static_cast<std::size_t>(len));
  for (std::size_t j = 0; j < sig.params.size(); ++j) {
    if (k == sig.params[j].name) {
      // A slot already set, whether by a positional argument or an earlier keyword, makes this a
      // duplicate.
      if (out.slot[j])
        return type_error(called_name(sig, owner) + " got multiple values for argument '" +
                          std::string(k) + "'");
      out.slot[j] = value;
      return {};
    }
  }
  return type_error(called_name(sig, owner) + " got an unexpected keyword argument '" +
                    std::string(k) + "'");
}

Status check_missing(const Signature& sig, const char* owner, const Args& out) {
  std::vector<const char*> missing;
  // Only the leading required parameters are checked; optional slots may stay null, which `arg_or`
  // and `absent` read as absent.
  for (std::size_t i = 0; i < sig.required(); ++i)
    if (!out.slot[i]) missing.push_back(sig.params[i].name);
  if (missing.empty()) return {};
  return type_error(called_name(sig, owner) + " missing " + std::to_string(missing.size()) +
                    " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                    ": " + quoted_list(missing));
}

}  // namespace

std::string Param::default_text() const {
  // Required parameters have no default text; a Str default shows its `shown` text, not its value.
  // The trailing return covers a kind outside the enum.
  switch (dflt.kind) {
    case Default::Kind::Required: return "";
    case Default::Kind::None: return "None";
    case Default::Kind::Int: return std::to_string(dflt.integer);
    case Default::Kind::Bool: return dflt.boolean ? "True" : "False";
    case Default::Kind::Str: return dflt.shown;
  }
  return "";
}

std::string called_name(const Signature& sig, const char* owner) {
  std::string out;
  if (owner) out.append(owner).append(".");
  return out.append(sig.name).append("()");
}

Status bind_fastcall(const Signature& sig, const char* owner, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, Args& out) {
  // `slot` holds kMaxParams entries, so a larger Signature would overrun it; this is a broken
  // table, not a user error.
  if (sig.params.size() > kMaxParams) invariant_failure("too many parameters in a Signature");
  out.sig = &sig;
  // PyVectorcall_NARGS strips the offset flag from nargs; keyword values follow the positionals in
  // `args`, hence index npos + k below.
  const auto npos = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (npos > sig.params.size()) return too_many_positional(sig, owner, npos);
  for (std::size_t i = 0; i < npos; ++i) out.slot[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      VESSA_TRY(place_keyword(sig, owner, PyTuple_GET_ITEM(kwnames, k),
                              args[static_cast<Py_ssize_t>(npos) + k], out));
  }
  return check_missing(sig, owner, out);
}

Status bind_tuple(const Signature& sig, const char* owner, PyObject* args, PyObject* kwargs,
                  Args& out) {
  if (sig.params.size() > kMaxParams) invariant_failure("too many parameters in a Signature");
  out.sig = &sig;
  // A null tuple counts as zero positionals.
  const auto npos = static_cast<std::size_t>(args ? PyTuple_GET_SIZE(args) : 0);
  if (npos > sig.params.size()) return too_many_positional(sig, owner, npos);
  for (std::size_t i = 0; i < npos; ++i) out.slot[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Non-string keys are refused here because place_keyword converts each key with
      // PyUnicode_AsUTF8AndSize.
      if (!PyUnicode_Check(key)) return type_error(called_name(sig, owner) + " keywords must be strings");
      VESSA_TRY(place_keyword(sig, owner, key, value, out));
    }
  }
  return check_missing(sig, owner, out);
}
// The replaced exception and what its message was made from are Refs: the
// exception's traceback and arguments may hold objects whose finalisers call
// the engine, so their last references go to the call's release point.
Error argument_error(const char* name) {
  // Taking the raised exception clears the error indicator; with none pending, fetch_error()
  // reports that state.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return fetch_error();
  // Only an exact TypeError is rewritten; subclasses and other exceptions are re-raised unchanged.
  if (Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    VESSA_ASSIGN(const Ref text, checked(PyObject_Str(exc.get())));
    // The replacement is created empty and then given a one-element args tuple holding the
    // prefixed message, so str() of it reads "argument 'name': original text".
    Ref replaced = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s", ""));
    const Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!replaced || !msg) return fetch_error();
    VESSA_ASSIGN(const Ref argtuple, checked(PyTuple_Pack(1, msg.get())));
    PyException_SetArgs(replaced.get(), argtuple.get());
    PyObject* cause = PyException_GetCause(exc.get());  // new reference or null
    if (cause) PyException_SetCause(replaced.get(), cause);  // steals
    PyErr_SetRaisedException(replaced.release());
  } else {
    PyErr_SetRaisedException(exc.release());
  }
  return Error::python();
}

}  // namespace vessa::py
