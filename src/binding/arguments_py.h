// Argument binding: a callable's parameters and `Signature`, the matching of
// a call's positional and keyword arguments to them (`Args`), and the
// conversion of each bound argument in declaration order (`arg`, `arg_or`,
// ...), whose TypeError names the argument.
//
// Callables are declared once, as tables: a `Signature` (the callable's own
// name, and each parameter's name with its default) plus a
// body that receives the bound arguments and converts them in declaration
// order with the `arg_*` helpers. The class builder composes each docstring's
// text signature line from the Signature, so a parameter's name, whether it
// is required and its default are written in one place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <span>
#include <type_traits>

#include "binding/conversions_py.h"

namespace vessa::py {

// ---------------------------------------------------------------------------
// Argument binding

inline constexpr std::size_t kMaxParams = 16;

// An optional parameter's default, typed: it gives both the value an absent
// argument takes (`arg_or`, `bool_or`; None for `arg_optional`) and the text
// the text signature shows for it, so the default is written once.
struct Default {
  enum class Kind : std::uint8_t { Required, None, Int, Bool, Str };
  Kind kind = Kind::Required;
  std::int64_t integer = 0;
  bool boolean = false;
  const char* str = nullptr;    // a str default's value
  const char* shown = nullptr;  // a str default's text in the signature
};

// None: shown as "None"; the argument is read with `arg_optional`.
constexpr Default none_default() { return {Default::Kind::None}; }
// An integer, shown in decimal ("0").
constexpr Default int_default(std::int64_t v) { return {Default::Kind::Int, v}; }
// A boolean, shown as "True" or "False".
constexpr Default bool_default(bool v) { return {Default::Kind::Bool, 0, v}; }
// A str, shown as `shown` (a signature may show a placeholder, "...").
constexpr Default str_default(const char* value, const char* shown) {
  return {Default::Kind::Str, 0, false, value, shown};
}

// One parameter: its name and, for an optional one, its default. Required
// parameters come first.
struct Param {
  const char* name;
  Default dflt{};

  constexpr bool required() const { return dflt.kind == Default::Kind::Required; }
  // The default as the text signature shows it ("0", "None", "False").
  std::string default_text() const;
};

// The value of `p`'s default as a T; a default of another kind (or an
// integer outside T's range) is a broken table, not a user error.
template <class T>
T default_value(const Param& p) {
  using Kind = Default::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    if (p.dflt.kind != Kind::Bool) invariant_failure(std::string("no bool default: ") + p.name);
    return p.dflt.boolean;
  } else if constexpr (std::is_integral_v<T>) {
    if (p.dflt.kind != Kind::Int || !std::in_range<T>(p.dflt.integer))
      invariant_failure(std::string("no integer default in range: ") + p.name);
    return static_cast<T>(p.dflt.integer);
  } else {
    static_assert(std::is_same_v<T, std::string>, "defaults are bool, integer or str");
    if (p.dflt.kind != Kind::Str) invariant_failure(std::string("no str default: ") + p.name);
    return std::string(p.dflt.str);
  }
}

struct Signature {
  // The callable's own name ("tick", "__new__", "project_observation"). A
  // message shows it as "name()", or as "Class.name()" for a method of a
  // class: the class comes from the type the method is bound to, so one
  // Signature serves every class that has the method.
  const char* name;
  std::span<const Param> params;

  // The leading parameters without a default.
  constexpr std::size_t required() const {
    std::size_t n = 0;
    while (n < params.size() && params[n].required()) ++n;
    return n;
  }
};

struct Array;

// The bound arguments of one call. Arrays converted through `arg()` are
// watched until the call ends: the conversion of a later argument can run
// Python code (`__index__`, `__float__`, `__iter__`, ...) that resizes an
// array already converted, or sets its shape, strides or dtype, and the work
// would then read freed or reinterpreted memory. Each `arg()` re-checks the
// arrays converted before it, so after the last conversion every borrowed
// array is known to be as it was captured.
class Args {
 public:
  const Signature* sig = nullptr;
  std::array<PyObject*, kMaxParams> slot{};  // borrowed; null when absent

  Args();
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  PyObject* operator[](std::size_t i) const { return slot[i]; }
  // Absent or None.
  bool absent(std::size_t i) const { return slot[i] == nullptr || slot[i] == Py_None; }
  const char* name(std::size_t i) const { return sig->params[i].name; }

  // Starts watching `arr`, the converted argument i.
  void watch(std::size_t i, const Array& arr) const;
  // ValueError "argument '{name}': the array was changed while the arguments
  // were converted" for the first watched array whose buffer, shape,
  // strides, dtype or flags differ from their state at conversion.
  Status check_watched() const;

 private:
  std::size_t watch_base_;  // this call's first entry in the thread's watch list
};

// "Class.name()" for a method of the class named `owner`, "name()" for a
// module function (`owner` null): the callable as binding errors name it.
std::string called_name(const Signature& sig, const char* owner);

// Match a call's arguments to `sig`; the errors name the callable by
// `called_name(sig, owner)`.
Status bind_fastcall(const Signature& sig, const char* owner, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, Args& out);
// The slots borrow from `args` and `kwargs`, which the caller holds.
Status bind_tuple(const Signature& sig, const char* owner, PyObject* args, PyObject* kwargs,
                  Args& out);

// A conversion failed with the pending Python error: an exact TypeError is
// replaced by "argument '{name}': {message}" (keeping its cause); any other
// exception passes unchanged.
Error argument_error(const char* name);
// Convert argument i with `conv`, applying the prefix rule on failure. The
// arrays converted before are re-checked afterwards (see `Args`), and an
// array result is watched from now on.
template <class Conv>
auto arg(const Args& a, std::size_t i, Conv conv) -> decltype(conv(a[i])) {
  auto r = conv(a[i]);
  if (!r.ok()) {
    if (r.error().kind == ErrorKind::Python) return argument_error(a.name(i));
    return r;
  }
  VESSA_TRY(a.check_watched());
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, Result<Array>>)
    a.watch(i, r.value());
  return r;
}

// Optional argument: absent or None gives std::nullopt.
template <class T, class Conv>
Result<std::optional<T>> arg_optional(const Args& a, std::size_t i, Conv conv) {
  if (a.absent(i)) return std::optional<T>{};
  auto r = arg(a, i, conv);
  if (!r.ok()) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// An optional argument with a default: absent takes the parameter's default
// (`default_value`), anything given (None included) goes through the
// conversion.
template <class T, class Conv>
Result<T> arg_or(const Args& a, std::size_t i, Conv conv) {
  if (!a[i]) return default_value<T>(a.sig->params[i]);
  return arg(a, i, conv);
}

// An optional boolean argument: absent takes the parameter's default; None
// is refused like any other non-boolean.
inline Result<bool> bool_or(const Args& a, std::size_t i) {
  return arg_or<bool>(a, i, extract_bool);
}

}  // namespace vessa::py
