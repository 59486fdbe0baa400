// The history store: the recorded history of one population.
//
// One row per recorded tick, oldest first, each with the boundary it was
// recorded at (phase cursor and execution-state label) and a cursor of the
// entry counts of the bound parameter logs at that moment. A row holds either
// the raw state (raw mode) or its observation projection (observation mode).
// The store is bounded by `max_rows` (the oldest rows go first) and can be cut
// back to a recorded tick together with its parameter logs, so that a run
// restored from a checkpoint continues one exact timeline.
//
// A store is shared (std::shared_ptr) by its Python handle and every session
// bound to it, and guarded by its own lock. All work on it goes through a
// `HistoryStore::Lock`, which holds that lock for its scope:
//
//     auto store = HistoryStore::create(width, dims, /*raw=*/true, std::nullopt);
//     {
//       HistoryStore::Lock h = store->lock();
//       VESSA_ASSIGN(bool stored, h.record_row(tick, counts, sperm, true));
//       if (stored) h.stamp_newest_boundary(phase, "Ready");
//     }
//
// Lock order: a store's lock before any of its parameter logs' locks, logs
// one at a time; two stores together only source before target (observe).
// Nothing here calls into Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "output/observation.h"
#include "output/parameter_log.h"
#include "output/store_lock.h"

namespace vessa {

// Element 0 of a row as a signed 64-bit tick: NaN gives 0, values at or above
// 2^63 give INT64_MAX, values below -2^63 give INT64_MIN, everything else is
// truncated toward zero.
std::int64_t row_tick(double v);

// Element 0 of a row is the tick as a float64, which holds every integer up
// to 2^53 exactly; above it neighbouring ticks round to one value, so two
// recorded ticks could share a row tick and a row could name a tick the
// session never had. Session ticks themselves go on to 2^63 - 1; only their
// recordings stop at this bound.
inline constexpr std::int64_t kLargestRowTick = std::int64_t{1} << 53;

// OverflowError (row_tick_overflow_message) when a row recorded at `tick`
// would carry a tick above kLargestRowTick; changes nothing.
Status row_tick_refusal(std::int64_t tick);

// The first tick at or above `from` that a run of `n_ticks` ticks (below 1:
// none) from `tick` records with `interval` > 0, or none: the ticks between
// `tick` and `tick + n_ticks` inclusive that `interval` divides (the start
// boundary included), as if the run completed all its ticks. No tick goes
// past 2^63 - 1, so a multiple beyond it is never recorded however long the
// run. Every check of what a run would record, made before its first tick,
// counts the recordings this way.
std::optional<std::int64_t> first_recorded_tick(std::int64_t tick, std::int64_t n_ticks,
                                                std::int64_t interval, std::int64_t from);

// The refusal of the first row a run would record above kLargestRowTick
// (`first_recorded_tick` from kLargestRowTick + 1), so that a run is refused
// before its first tick rather than failing partway. No refusal when
// `interval` <= 0.
Status run_rows_refusal(std::int64_t tick, std::int64_t n_ticks, std::int64_t interval);

struct BoundaryRecord {
  std::int64_t tick = 0;
  std::uint64_t phase = 0;
  std::string label;
};

// Entry counts of the bound logs when a row was recorded: element 0 for the
// primary log, element 1 + m for deme log m.
struct LogCursor {
  std::int64_t tick = 0;
  std::vector<std::uint64_t> entry_counts;
};

// A read-only float64 matrix with arbitrary byte strides (a borrowed NumPy
// array, for instance). Elements are read with memcpy, so no alignment is
// assumed.
struct MatrixView {
  const char* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // bytes
  std::ptrdiff_t col_stride = 0;  // bytes

  double at(std::size_t r, std::size_t c) const {
    double v;
    std::memcpy(&v, data + static_cast<std::ptrdiff_t>(r) * row_stride +
                        static_cast<std::ptrdiff_t>(c) * col_stride,
                sizeof v);
    return v;
  }
};

// Whether row `r` of `rows` records the same state as `stored`: as many
// values, and each pair equal under float64 == or both NaN. So a row
// holding a NaN is the same as itself, whatever the NaN's sign or payload,
// while 0.0 and -0.0 stay the same as they are under ==, and a NaN against
// a number, or at another place, is a difference. Every check of a row
// against the newest recorded one (a run's boundary, a continuation batch,
// record_history) goes through it.
bool same_recorded_row(std::span<const double> stored, const MatrixView& rows, std::size_t r);

// Rows back to back, oldest first: a (rows, cols) row-major matrix.
struct RowBlock {
  std::vector<double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

inline constexpr const char* kHistoryInvalidRow = "History row has an invalid width or tick";
inline constexpr const char* kHistoryBeforeLatest =
    "Kernel History starts before the latest recorded tick";
inline constexpr const char* kHistoryPayloadMismatch =
    "Kernel History boundary payload does not match the latest recorded state";

class HistoryStore {
 public:
  // Stores the configuration as given and checks nothing (the Python
  // constructor refuses a zero width or max_rows). Allocates nothing that
  // depends on the dimensions.
  static std::shared_ptr<HistoryStore> create(std::uint64_t width, const PopulationDims& dims,
                                              bool raw, std::optional<std::uint64_t> max_rows) {
    return std::make_shared<HistoryStore>(width, dims, raw, max_rows);
  }
  HistoryStore(std::uint64_t width, const PopulationDims& dims, bool raw,
               std::optional<std::uint64_t> max_rows);
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  class Lock;
  // Takes the store's lock. Re-entering it on the same thread, or using a
  // store whose lock an internal failure abandoned, is an invariant failure.
  Lock lock();

 private:
  friend class Lock;
  struct Recorded {
    std::vector<double> values;  // exactly `width` elements, element 0 the tick
    BoundaryRecord boundary;
    LogCursor cursor;
  };

  mutable StoreMutex mutex_{"history store"};
  std::optional<std::uint64_t> max_rows_;
  std::deque<Recorded> rows_;  // oldest at the front; O(1) append and eviction
  std::uint64_t width_;
  PopulationDims dims_;
  bool raw_;
  std::vector<double> mask_;
  bool select_all_ = true;  // selected = 0, 1, ..., D-1, never materialised
  std::vector<std::uint64_t> selected_;
  bool collapse_age_ = false;
  bool aggregate_ = false;
  ParameterLogRef primary_log_;
  // The primary log is the store's own until Python binds one. Entries of the
  // own log older than every retained row can never be restored to; they are
  // erased from its front (in batches), and `primary_base_` counts them: a
  // row's cursor holds base + log position, so erasing needs no rewrite.
  bool own_primary_log_ = true;
  std::uint64_t primary_base_ = 0;
  std::vector<ParameterLogRef> deme_logs_;
};

// Exclusive access to one store for the scope of the object. Every operation
// of the store runs through it; a failing operation changes nothing.
class HistoryStore::Lock {
 public:
  explicit Lock(HistoryStore& s) : s_(&s), guard_(s.mutex_) {}
  Lock(Lock&&) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  Lock& operator=(Lock&&) = delete;

  // -- configuration
  std::uint64_t width() const { return s_->width_; }
  const PopulationDims& dimensions() const { return s_->dims_; }
  bool raw() const { return s_->raw_; }
  std::optional<std::uint64_t> max_rows() const { return s_->max_rows_; }
  std::span<const double> mask() const { return s_->mask_; }
  DemeSelection selection() const;
  bool collapse_age() const { return s_->collapse_age_; }
  bool aggregate() const { return s_->aggregate_; }

  // Observation mode from a mask alone (identity selection; collapse_age and
  // aggregate kept); the width becomes 1 + the projection's length.
  Status configure_mask_observation(std::span<const double> mask);
  // Installs a selector after validating it against the store's dimensions.
  // The width and the mode are not changed.
  Status configure_observation(std::vector<double> mask, std::vector<std::uint64_t> selected,
                               bool collapse_age, bool aggregate);

  // Sets the bound and evicts the oldest rows beyond it at once. The Python
  // layer refuses 0; here 0 would simply keep no row.
  void set_max_rows(std::optional<std::uint64_t> max_rows);

  // -- rows
  std::size_t size() const { return s_->rows_.size(); }
  bool empty() const { return s_->rows_.empty(); }
  // The tick (as an integer) of the oldest / newest retained row.
  std::optional<std::int64_t> oldest_tick() const;
  std::optional<std::int64_t> newest_tick() const;
  std::span<const double> row_values(std::size_t i) const { return s_->rows_.at(i).values; }

  // Builds the row of a live state (raw: tick, counts, sperm; observation:
  // tick and the projection of counts, sperm unused) and appends it.
  // Returns false for a continuation row that is the same as the newest
  // (same_recorded_row), which changes nothing.
  Result<bool> record_row(std::int64_t tick, std::span<const double> counts,
                          std::span<const double> sperm, bool continuation);
  // Validates one complete row, takes it over and appends it with the
  // boundary (tick, 0, "Ready") and a cursor of the bound logs, then evicts.
  Result<bool> append_row(std::vector<double>&& row, bool continuation);
  // A batch from Python: validated as a whole before any row is stored.
  Status append_batch(const MatrixView& rows, bool continuation);
  void evict_to_max_rows();

  // Phase and label of the newest boundary (after a stored record_row).
  void stamp_newest_boundary(std::uint64_t phase, std::string_view label);

  void clear();
  // Keeps the rows at or below `tick`; the logs are not touched.
  Status truncate(std::int64_t tick);
  // Restores the timeline to the recorded boundary at `tick`, cutting the
  // bound logs back to their counts at that row. Refused with nothing changed
  // ("Tick {} not found in history.") when no retained row is at `tick`.
  Status cut_timeline_at(std::int64_t tick);
  // The refusal of `cut_timeline_at(tick)`, or none; changes nothing.
  Status check_cut_at(std::int64_t tick) const;

  // -- queries (copies; nothing refers into the store afterwards)
  RowBlock export_rows_flat() const;
  Result<RowBlock> query(std::uint64_t start, std::optional<std::uint64_t> end) const;
  Result<std::vector<double>> row(std::int64_t tick) const;
  std::vector<std::int64_t> ticks() const;
  std::vector<BoundaryRecord> boundaries() const;
  std::vector<LogCursor> cursors() const;

  // -- parameter logs
  const ParameterLogRef& primary_log() const { return s_->primary_log_; }
  const std::vector<ParameterLogRef>& deme_logs() const { return s_->deme_logs_; }
  void bind_log(ParameterLogRef log);
  void bind_logs(std::vector<ParameterLogRef> logs);
  // A journal flush into the primary log (one log lock for the batch).
  void flush_to_primary(std::vector<LogEntry>&& entries);
  // Appends to deme log `deme`; false (entries dropped) when that deme has no log.
  bool flush_to_deme(std::uint64_t deme, std::vector<LogEntry>&& entries);

 private:
  Status check_row(std::span<const double> row, bool continuation, bool& duplicate) const;
  void push(std::vector<double>&& row);
  // The oldest retained row whose boundary is at `tick`, or null.
  const Recorded* boundary_at(std::int64_t tick) const;

  HistoryStore* s_;
  StoreGuard guard_;
};

inline HistoryStore::Lock HistoryStore::lock() { return Lock(*this); }

inline constexpr const char* kObserveSameStore = "Observation destination must be independent";
inline constexpr const char* kObserveNotRaw = "observe() is only valid on raw-mode History";
inline constexpr const char* kObserveWidth =
    "Raw history row width does not match population dimensions";

// Replays every raw row of `source` (tick and counts) into `target` through
// its record_row, oldest first. Locks source, then target. On the first
// failure the rows replayed before it stay in `target`.
Status observe_history(HistoryStore& source, HistoryStore& target);

}  // namespace vessa
