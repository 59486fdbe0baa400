/*
 * Records parameter changes. Free helpers turn typed or journal values into LogEntry records, and
 * ParameterLogStore keeps those entries in append order behind a mutex, each method taking the
 * lock for its whole body. append_plain and append_typed add an entry only when the old and new
 * values differ, and report whether they did. truncate and rollback cut from the end and
 * drop_front cuts from the front; rollback is the only one that refuses a position past the end.
 */
#include "output/parameter_log.h"

#include <algorithm>

namespace vessa {

bool typed_values_differ(const std::optional<TypedValue>& a, const std::optional<TypedValue>& b) {
  // Two absent values are equal, while one absent and one present always differ.
  if (!a && !b) return false;
  if (!a || !b) return true;
  // Different kinds never compare equal; equal kinds compare by value with
  // float64 equality for floats and tensor elements.
  return !(*a == *b);
}

// Absent values and tensors give 0.0 and true gives 1.0, so a typed entry's plain fields carry a
// number only for bool, int and float. The final return is reached only for a kind outside the
// switch.
double typed_summary(const std::optional<TypedValue>& v) {
  if (!v) return 0.0;
  switch (v->kind()) {
    case TypedValue::Kind::Bool: return v->as_bool() ? 1.0 : 0.0;
    case TypedValue::Kind::Int: return static_cast<double>(v->as_int());
    case TypedValue::Kind::Float: return v->as_float();
    case TypedValue::Kind::Tensor: return 0.0;
  }
  return 0.0;
}

// Only codes 0, 2, 4 and 6 have their own label; any other code, such as 1 or 7, gives "update".
const char* phase_event_label(std::uint64_t code) {
  switch (code) {
    case 0: return "first";
    case 2: return "early";
    case 4: return "late";
    case 6: return "finish";
    default: return "update";
  }
}

const char* settable_param_name(std::uint64_t param_id) {
  static constexpr const char* kNames[] = {"carrying_capacity", "eggs_per_female", "sex_ratio",
                                           "sperm_displacement_rate",
                                           "low_density_growth_rate"};
  // Ids 0 to 4 index the table, and any larger id gives an empty name.
  return param_id < 5 ? kNames[param_id] : "";
}

LogEntry log_entry_from_journal_row(std::int64_t tick, std::uint64_t param_id, double old_value,
                                    double new_value, std::uint64_t phase, std::uint64_t deme) {
  LogEntry e;
  e.name = settable_param_name(param_id);
  e.tick = tick;
  e.old_value = old_value;
  e.new_value = new_value;
  e.event = phase_event_label(phase);
  e.deme = deme;
  return e;
}

std::size_t ParameterLogStore::size() const {
  StoreGuard g(mutex_);
  return entries_.size();
}

void ParameterLogStore::append(LogEntry entry) {
  StoreGuard g(mutex_);
  entries_.push_back(std::move(entry));
}

void ParameterLogStore::append_all(std::vector<LogEntry>&& entries) {
  // Empty input returns without taking the lock. Otherwise the caller's vector is left empty once
  // its entries have been moved in.
  if (entries.empty()) return;
  StoreGuard g(mutex_);
  // push_back grows the storage geometrically; reserving the exact new size
  // on every flush would copy the whole log each time.
  for (LogEntry& e : entries) entries_.push_back(std::move(e));
  entries.clear();
}

void ParameterLogStore::truncate(std::size_t n) {
  StoreGuard g(mutex_);
  // When n is at or beyond the size, nothing is removed and no error is raised.
  if (n < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(n), entries_.end());
}

void ParameterLogStore::drop_front(std::size_t n) {
  StoreGuard g(mutex_);
  // n is clamped to the size, so a count that is too large empties the log.
  entries_.erase(entries_.begin(),
                 entries_.begin() + static_cast<std::ptrdiff_t>(std::min(n, entries_.size())));
}

Status ParameterLogStore::rollback(std::uint64_t position) {
  StoreGuard g(mutex_);
  // A position equal to the size is accepted and removes nothing.
  if (position > entries_.size()) return Error::value(kInvalidLogMark);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position), entries_.end());
  return {};
}

void ParameterLogStore::clear() {
  StoreGuard g(mutex_);
  entries_.clear();
}

std::vector<LogEntry> ParameterLogStore::entries() const {
  StoreGuard g(mutex_);
  // Returns a copy taken under the lock, so the caller can read it without holding the mutex.
  return entries_;
}

bool ParameterLogStore::append_plain(std::int64_t tick, std::string name, double old_value,
                                     double new_value, std::string event, std::uint64_t deme) {
  if (!plain_values_differ(old_value, new_value)) return false;
  LogEntry e{std::move(name), tick, old_value, new_value, std::move(event), std::nullopt, deme};
  append(std::move(e));
  return true;
}

bool ParameterLogStore::append_typed(std::int64_t tick, std::string name,
                                     std::optional<TypedValue> old_value,
                                     std::optional<TypedValue> new_value, std::string event,
                                     std::uint64_t deme) {
  if (!typed_values_differ(old_value, new_value)) return false;
  LogEntry e;
  e.name = std::move(name);
  e.tick = tick;
  e.old_value = typed_summary(old_value);
  e.new_value = typed_summary(new_value);
  e.event = std::move(event);
  // Keeps the full optional pair next to the numeric summaries above, so tensor values are not
  // lost.
  e.typed_values.emplace(std::move(old_value), std::move(new_value));
  e.deme = deme;
  append(std::move(e));
  return true;
}

}  // namespace vessa
