// The parameter log: the append-only timeline of parameter changes of one
// population, shared (reference-counted, behind its own lock) by its Python
// handles and by every history store bound to it.
//
// Entries only ever leave at the end: by rollback to a position, by clear, and
// by a history timeline cut. Lock order everywhere: a history store's lock
// before any log lock, and at most one log lock at a time. No method here
// calls anything that could take another lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/custom_slots.h"
#include "common/error.h"
#include "output/store_lock.h"

namespace vessa {

// The two sides of a typed change; a side is absent when the value was None.
using TypedPair = std::pair<std::optional<TypedValue>, std::optional<TypedValue>>;

struct LogEntry {
  std::string name;
  std::int64_t tick = 0;
  double old_value = 0.0;  // for a typed entry: the summary of the old side
  double new_value = 0.0;  // for a typed entry: the summary of the new side
  std::string event;
  std::optional<TypedPair> typed_values;  // present only on typed entries
  std::uint64_t deme = 0;
};

// Plain change rule: a change unless the values compare equal under IEEE
// equality (a NaN on either side is always a change; +0.0 equals -0.0).
inline bool plain_values_differ(double a, double b) { return !(a == b); }

// Typed change rule: absent against absent is no change; absent against
// present, or two kinds, is a change; equal kinds compare by value (floats
// and tensor elements by IEEE equality, tensors also by shape).
bool typed_values_differ(const std::optional<TypedValue>& a, const std::optional<TypedValue>& b);

// A typed side as a float: an integer to the nearest float64, a boolean 1 or
// 0, a float itself, a tensor or an absent side 0.
double typed_summary(const std::optional<TypedValue>& v);

// A typed side that snapshot() can show: present and not a tensor.
inline bool typed_side_is_scalar(const std::optional<TypedValue>& v) {
  return v.has_value() && v->kind() != TypedValue::Kind::Tensor;
}

// The event label of a phase cursor carried by an audit row.
const char* phase_event_label(std::uint64_t code);

// The name of a settable scalar by param_id (0 to 4); "" for any other id.
const char* settable_param_name(std::uint64_t param_id);

// One set_param audit row as a plain entry. The commit that wrote the row
// journals only changed values, so no change rule applies here.
LogEntry log_entry_from_journal_row(std::int64_t tick, std::uint64_t param_id, double old_value,
                                    double new_value, std::uint64_t phase, std::uint64_t deme);

inline constexpr const char* kInvalidLogMark = "Invalid parameter log transaction mark";

class ParameterLogStore {
 public:
  static std::shared_ptr<ParameterLogStore> create() {
    return std::make_shared<ParameterLogStore>();
  }
  ParameterLogStore() = default;
  ParameterLogStore(const ParameterLogStore&) = delete;
  ParameterLogStore& operator=(const ParameterLogStore&) = delete;

  // Every method takes the store's own lock for its one step.
  std::size_t size() const;
  void append(LogEntry entry);
  // Appends a batch in order under one lock (a journal flush).
  void append_all(std::vector<LogEntry>&& entries);
  // Keeps the first n entries; nothing happens when n is not below the count.
  void truncate(std::size_t n);
  // Erases the first n entries (all of them when n is not below the count).
  void drop_front(std::size_t n);
  // Removes every entry at index `position` or later; a position above the
  // count is refused and changes nothing.
  Status rollback(std::uint64_t position);
  void clear();
  // A deep copy of every entry, taken in one pass under the lock.
  std::vector<LogEntry> entries() const;

  // Appends a plain entry when the plain change rule finds a change.
  bool append_plain(std::int64_t tick, std::string name, double old_value, double new_value,
                    std::string event, std::uint64_t deme);
  // Appends a typed entry when the typed change rule finds a change.
  bool append_typed(std::int64_t tick, std::string name, std::optional<TypedValue> old_value,
                    std::optional<TypedValue> new_value, std::string event, std::uint64_t deme);

 private:
  mutable StoreMutex mutex_{"parameter log"};
  std::vector<LogEntry> entries_;
};

using ParameterLogRef = std::shared_ptr<ParameterLogStore>;

}  // namespace vessa
