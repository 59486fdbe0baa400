// Error values shared by every layer of the engine.
//
// Fallible functions return `Result<T>` (or `Status` when there is no value).
// The records and kernels never touch Python; the call boundary turns an
// `Error` into the matching Python exception. Internal invariant failures are
// a different thing: they throw `InvariantFailure` (or come from checked
// container access / allocation), and the boundary raises them as the fatal
// exception class.
#pragma once

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace vessa {

enum class ErrorKind : std::uint8_t {
  Value,      // ValueError: bad value, shape, length, range, layout, deme
  Key,        // KeyError: unknown field, column or tensor name
  Type,       // TypeError
  Runtime,    // RuntimeError: refused by state, access clash
  // A tick kernel, hook event, lifecycle stage or checkpoint capture failed:
  // RuntimeError with the text, unless a failed Python callback left its own
  // exception to raise in its place. Marked where the kernel returns.
  Kernel,
  Overflow,   // OverflowError
  Attribute,  // AttributeError
  Import,     // ImportError
  System,     // SystemError
  Python,     // a Python exception is already set (binding layer only)
};

struct Error {
  ErrorKind kind = ErrorKind::Runtime;
  std::string message;

  static Error value(std::string m) { return {ErrorKind::Value, std::move(m)}; }
  static Error key(std::string m) { return {ErrorKind::Key, std::move(m)}; }
  static Error type(std::string m) { return {ErrorKind::Type, std::move(m)}; }
  static Error runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
  static Error kernel(std::string m) { return {ErrorKind::Kernel, std::move(m)}; }
  static Error overflow(std::string m) { return {ErrorKind::Overflow, std::move(m)}; }
  static Error attribute(std::string m) { return {ErrorKind::Attribute, std::move(m)}; }
  // The Python error indicator already holds the exception to raise.
  static Error python() { return {ErrorKind::Python, {}}; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT
  static Status success() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_{};
  bool failed_ = false;
};

// Marks an error as a kernel failure (see ErrorKind::Kernel). An error whose
// Python exception is already set stays as it is.
inline Error kernel_failure(Error error) {
  if (error.kind != ErrorKind::Python) error.kind = ErrorKind::Kernel;
  return error;
}
template <class T>
Result<T> as_kernel_failure(Result<T>&& result) {
  if (result.ok()) return std::move(result);
  return kernel_failure(std::move(result).error());
}
inline Status as_kernel_failure(Status&& status) {
  if (status.ok()) return status;
  return kernel_failure(std::move(status).error());
}

// Thrown only for broken internal invariants (never for bad input). The call
// boundary catches it and raises the fatal BaseException subclass.
// It remembers where it was thrown and on which thread, for the failure
// report written to the standard error stream.
class InvariantFailure : public std::logic_error {
 public:
  explicit InvariantFailure(const std::string& what,
                            std::source_location where = std::source_location::current())
      : std::logic_error(what), where_(where), thread_(std::this_thread::get_id()) {}

  const std::source_location& where() const { return where_; }
  std::thread::id thread() const { return thread_; }

 private:
  std::source_location where_;
  std::thread::id thread_;
};

[[noreturn]] inline void invariant_failure(
    const std::string& what, std::source_location where = std::source_location::current()) {
  throw InvariantFailure(what, where);
}

}  // namespace vessa

// Propagate an error from an expression yielding Status or Result<T>.
#define VESSA_CONCAT_INNER(a, b) a##b
#define VESSA_CONCAT(a, b) VESSA_CONCAT_INNER(a, b)

#define VESSA_TRY(expr)                                   \
  do {                                                    \
    auto&& vessa_try_result_ = (expr);                    \
    if (!vessa_try_result_.ok())                          \
      return std::move(vessa_try_result_).error();        \
  } while (0)

// VESSA_ASSIGN(auto x, expr): declare x from a Result<T>, or return its error.
#define VESSA_ASSIGN(decl, expr) VESSA_ASSIGN_IMPL(VESSA_CONCAT(vessa_res_, __LINE__), decl, expr)
#define VESSA_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
