#include "common/format.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace vessa {

std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits that read back as v, in scientific form: "-d.ddde+XX".
  // (The fixed form would spell out the exact binary value of large numbers,
  // and the unformatted overload breaks length ties by the nearer value, so
  // neither gives the shortest digits positionally.)
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  if (res.ec != std::errc()) return "NaN";  // cannot happen with this buffer
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t e_pos = text.find('e');
  const std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(),
                  exponent);

  std::string out;
  std::string digits;
  for (char ch : mantissa) {
    if (ch == '-') out += '-';
    else if (ch != '.') digits += ch;
  }
  // The value is 0.d1d2d3... times 10^(exponent + 1): `point` digits stand
  // before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

namespace {

template <class T>
std::string join_values(std::span<const T> values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(values[i]);
  }
  return s;
}

}  // namespace

std::string join_decimal(std::span<const std::int64_t> values) { return join_values(values); }
std::string join_decimal(std::span<const std::uint64_t> values) { return join_values(values); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace vessa
