// User-defined per-deme values: a map from slot name to a typed value.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vessa {

// A float64 tensor: its shape and its data in row-major order (last index
// fastest); data.size() is the product of shape (1 for an empty shape).
struct TensorValue {
  std::vector<std::uint64_t> shape;
  std::vector<double> data;

  bool operator==(const TensorValue&) const = default;
};

inline constexpr std::size_t kMaxTensorDims = 32;

// Exactly one of: boolean, 64-bit signed integer, float64, tensor. Each value
// keeps the kind of the Python value it was made from.
struct TypedValue {
  enum class Kind : std::uint8_t { Bool = 0, Int = 1, Float = 2, Tensor = 3 };

  std::variant<bool, std::int64_t, double, TensorValue> value;

  static TypedValue boolean(bool b) { return {std::variant<bool, std::int64_t, double, TensorValue>(std::in_place_index<0>, b)}; }
  static TypedValue integer(std::int64_t i) { return {std::variant<bool, std::int64_t, double, TensorValue>(std::in_place_index<1>, i)}; }
  static TypedValue real(double f) { return {std::variant<bool, std::int64_t, double, TensorValue>(std::in_place_index<2>, f)}; }
  static TypedValue tensor(std::vector<std::uint64_t> shape, std::vector<double> data) {
    return {std::variant<bool, std::int64_t, double, TensorValue>(
        std::in_place_index<3>, TensorValue{std::move(shape), std::move(data)})};
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool as_bool() const { return std::get<0>(value); }
  std::int64_t as_int() const { return std::get<1>(value); }
  double as_float() const { return std::get<2>(value); }
  const TensorValue& as_tensor() const { return std::get<3>(value); }

  // Float values compare as float64 (a NaN equals nothing).
  bool operator==(const TypedValue&) const = default;
};

// Iteration order is unspecified; nothing may rely on it. Copies are deep.
using CustomSlots = std::unordered_map<std::string, TypedValue>;

}  // namespace vessa
