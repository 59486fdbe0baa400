#include "output/history.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "common/messages.h"

namespace vessa {
namespace {

// A whole float64 that is a signed 64-bit tick: -2^63 is one, 2^63 (the
// float64 that 2^63 - 1 rounds to) is not. NaN fails both comparisons.
bool integral_tick(double t) {
  return t >= -9223372036854775808.0 && t < 9223372036854775808.0 && t == std::trunc(t);
}

Error tick_not_found(std::int64_t tick) {
  return Error::value("Tick " + std::to_string(tick) + " not found in history.");
}

constexpr const char* kBatchWidth = "History row width does not match schema";
constexpr const char* kBatchTick = "History tick must be a finite integer";
constexpr const char* kBatchOrder =
    "History ticks must be strictly increasing and unique; batch starts before the latest tick";

}  // namespace

std::int64_t row_tick(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

bool same_recorded_row(std::span<const double> stored, const MatrixView& rows, std::size_t r) {
  if (stored.size() != rows.cols) return false;
  for (std::size_t c = 0; c < rows.cols; ++c) {
    const double a = stored[c];
    const double b = rows.at(r, c);
    if (!(a == b) && !(std::isnan(a) && std::isnan(b))) return false;
  }
  return true;
}

Status row_tick_refusal(std::int64_t tick) {
  if (tick > kLargestRowTick) [[unlikely]] return Error::overflow(row_tick_overflow_message(tick));
  return {};
}

std::optional<std::int64_t> first_recorded_tick(std::int64_t tick, std::int64_t n_ticks,
                                                std::int64_t interval, std::int64_t from) {
  if (interval <= 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The last boundary the run could reach; no tick goes past the largest.
  const std::int64_t steps = std::max<std::int64_t>(n_ticks, 0);
  const std::int64_t last = tick > kMax - steps ? kMax : tick + steps;
  from = std::max(tick, from);
  if (from > last) return std::nullopt;
  // The first multiple of `interval` at or above `from`, by the remainder
  // taken nonnegative (ticks may be negative), if the run reaches it. No
  // difference overflows: last - from <= last - tick <= steps.
  std::int64_t r = from % interval;
  if (r < 0) r += interval;
  const std::int64_t ahead = r == 0 ? 0 : interval - r;
  if (ahead > last - from) return std::nullopt;
  return from + ahead;
}

Status run_rows_refusal(std::int64_t tick, std::int64_t n_ticks, std::int64_t interval) {
  const std::optional<std::int64_t> first =
      first_recorded_tick(tick, n_ticks, interval, kLargestRowTick + 1);
  if (!first) return {};
  return row_tick_refusal(*first);
}

HistoryStore::HistoryStore(std::uint64_t width, const PopulationDims& dims, bool raw,
                           std::optional<std::uint64_t> max_rows)
    : max_rows_(max_rows),
      width_(width),
      dims_(dims),
      raw_(raw),
      primary_log_(ParameterLogStore::create()) {}

// ---------------------------------------------------------------------------
// Configuration

DemeSelection HistoryStore::Lock::selection() const {
  return s_->select_all_ ? DemeSelection::every(s_->dims_[0])
                         : DemeSelection::list(s_->selected_);
}

Status HistoryStore::Lock::configure_mask_observation(std::span<const double> mask) {
  // Validated as a projection of a zero state would be; the zero state of
  // D*S*A*Z values is never built, so a huge declared layout allocates nothing.
  VESSA_ASSIGN(const std::size_t len, validate_selector(mask, s_->dims_,
                                                        DemeSelection::every(s_->dims_[0]),
                                                        false, false));
  const std::uint64_t width = static_cast<std::uint64_t>(len) + 1;
  // Every retained row must keep the store's width; the sessions configure a
  // store this way only before its first row.
  if (!s_->rows_.empty() && width != s_->width_)
    invariant_failure("configure_mask_observation would change the width of a store with rows");
  s_->mask_.assign(mask.begin(), mask.end());
  s_->select_all_ = true;
  s_->selected_.clear();
  s_->width_ = width;
  return {};
}

Status HistoryStore::Lock::configure_observation(std::vector<double> mask,
                                                 std::vector<std::uint64_t> selected,
                                                 bool collapse_age, bool aggregate) {
  VESSA_TRY(validate_selector(mask, s_->dims_, DemeSelection::list(selected), collapse_age,
                              aggregate));
  s_->mask_ = std::move(mask);
  s_->selected_ = std::move(selected);
  s_->select_all_ = false;
  s_->collapse_age_ = collapse_age;
  s_->aggregate_ = aggregate;
  return {};
}

void HistoryStore::Lock::set_max_rows(std::optional<std::uint64_t> max_rows) {
  s_->max_rows_ = max_rows;
  evict_to_max_rows();
}

// ---------------------------------------------------------------------------
// Rows

std::optional<std::int64_t> HistoryStore::Lock::oldest_tick() const {
  if (s_->rows_.empty()) return std::nullopt;
  return row_tick(s_->rows_.front().values.at(0));
}

std::optional<std::int64_t> HistoryStore::Lock::newest_tick() const {
  if (s_->rows_.empty()) return std::nullopt;
  return row_tick(s_->rows_.back().values.at(0));
}

Status HistoryStore::Lock::check_row(std::span<const double> row, bool continuation,
                                     bool& duplicate) const {
  duplicate = false;
  if (row.empty() || row.size() != s_->width_ || !integral_tick(row[0]))
    return Error::value(kHistoryInvalidRow);
  if (s_->rows_.empty()) return {};
  const std::vector<double>& newest = s_->rows_.back().values;
  const double t = row[0];
  const double last = newest.at(0);
  if (t < last) return Error::value(kHistoryBeforeLatest);
  if (t == last) {
    if (!continuation)
      return Error::value("History already contains tick " + std::to_string(row_tick(t)) + ".");
    const MatrixView candidate{reinterpret_cast<const char*>(row.data()), 1, row.size(), 0,
                               static_cast<std::ptrdiff_t>(sizeof(double))};
    if (!same_recorded_row(newest, candidate, 0)) return Error::value(kHistoryPayloadMismatch);
    duplicate = true;
  }
  return {};
}

void HistoryStore::Lock::push(std::vector<double>&& row) {
  const std::int64_t tick = row_tick(row.at(0));
  Recorded rec;
  rec.boundary = BoundaryRecord{tick, 0, "Ready"};
  rec.cursor.tick = tick;
  // One log lock at a time, each released before the next (the store's own
  // lock stays held).
  rec.cursor.entry_counts.reserve(1 + s_->deme_logs_.size());
  rec.cursor.entry_counts.push_back(s_->primary_base_ + s_->primary_log_->size());
  for (const ParameterLogRef& log : s_->deme_logs_) rec.cursor.entry_counts.push_back(log->size());
  rec.values = std::move(row);
  s_->rows_.push_back(std::move(rec));
  evict_to_max_rows();
}

Result<bool> HistoryStore::Lock::append_row(std::vector<double>&& row, bool continuation) {
  bool duplicate = false;
  VESSA_TRY(check_row(row, continuation, duplicate));
  if (duplicate) return false;
  push(std::move(row));
  return true;
}

Result<bool> HistoryStore::Lock::record_row(std::int64_t tick, std::span<const double> counts,
                                            std::span<const double> sperm, bool continuation) {
  // The length is known before anything is built: a row that cannot have the
  // store's width is refused without allocating it (in observation mode only
  // after the selector has been checked against the state, as a projection
  // would check it). The one allocation is the row itself, and a row the heap
  // cannot hold is an error that leaves the store usable.
  if (s_->raw_) {
    std::size_t len = 0;
    if (__builtin_add_overflow(counts.size(), sperm.size(), &len) || len >= s_->width_ ||
        len + 1 != s_->width_)
      return Error::value(kHistoryInvalidRow);
    VESSA_ASSIGN(std::vector<double> row, allocate_values(len + 1, "History row"));
    row[0] = static_cast<double>(tick);
    std::copy(counts.begin(), counts.end(), row.begin() + 1);
    std::copy(sperm.begin(), sperm.end(),
              row.begin() + 1 + static_cast<std::ptrdiff_t>(counts.size()));
    return append_row(std::move(row), continuation);
  }
  const DemeSelection selected = selection();
  const std::uint64_t state_len = counts.size();
  VESSA_ASSIGN(const ProjectionLayout layout,
               projection_layout(&state_len, s_->mask_.size(), s_->dims_, selected,
                                 s_->collapse_age_, s_->aggregate_));
  if (layout.length >= s_->width_ || layout.length + 1 != s_->width_)
    return Error::value(kHistoryInvalidRow);
  VESSA_ASSIGN(std::vector<double> row, allocate_values(layout.length + 1, "History row"));
  row[0] = static_cast<double>(tick);
  project_into(counts, s_->mask_, s_->dims_, selected, s_->collapse_age_, s_->aggregate_, layout,
               std::span<double>(row).subspan(1));
  return append_row(std::move(row), continuation);
}

Status HistoryStore::Lock::append_batch(const MatrixView& rows, bool continuation) {
  if (rows.cols != s_->width_) return Error::value(kBatchWidth);
  if (rows.rows == 0) return {};
  // Validate the whole batch first: a refused batch stores nothing.
  std::size_t first = 0;
  if (continuation && !s_->rows_.empty()) {
    const double t0 = rows.at(0, 0);
    if (!integral_tick(t0)) return Error::value(kBatchTick);
    const std::vector<double>& newest = s_->rows_.back().values;
    if (t0 == newest.at(0)) {
      if (!same_recorded_row(newest, rows, 0)) return Error::value(kHistoryPayloadMismatch);
      first = 1;
    }
  }
  if (first < rows.rows) {
    const double t = rows.at(first, 0);
    if (!integral_tick(t)) return Error::value(kBatchTick);
    if (!s_->rows_.empty() && !(t > s_->rows_.back().values.at(0)))
      return Error::value(kBatchOrder);
    double prev = t;
    for (std::size_t r = first + 1; r < rows.rows; ++r) {
      const double tr = rows.at(r, 0);
      if (!integral_tick(tr)) return Error::value(kBatchTick);
      if (!(tr > prev)) return Error::value(kBatchOrder);
      prev = tr;
    }
  }
  // Copy the rows out before storing any, so that a copy the heap refuses
  // (strided views can describe far more values than they hold) stores
  // nothing. Rows that max_rows would evict at once within this batch are
  // never copied: nothing is appended to the logs between them, so their
  // cursors and boundaries would leave no trace either.
  std::size_t from = first;
  if (s_->max_rows_ && rows.rows - first > *s_->max_rows_)
    from = rows.rows - static_cast<std::size_t>(*s_->max_rows_);
  std::vector<std::vector<double>> copies;
  try {
    copies.reserve(rows.rows - from);
    for (std::size_t r = from; r < rows.rows; ++r) {
      std::vector<double> row(rows.cols);
      for (std::size_t c = 0; c < rows.cols; ++c) row[c] = rows.at(r, c);
      copies.push_back(std::move(row));
    }
  } catch (const std::exception&) {  // bad_alloc or length_error
    return Error::overflow("History batch of " + std::to_string(rows.rows - from) + " rows of " +
                           std::to_string(rows.cols) + " values does not fit in memory");
  }
  // Every check append_row makes has passed above.
  for (std::vector<double>& row : copies) push(std::move(row));
  return {};
}

void HistoryStore::Lock::evict_to_max_rows() {
  if (!s_->max_rows_) return;
  bool evicted = false;
  while (s_->rows_.size() > *s_->max_rows_) {
    s_->rows_.pop_front();
    evicted = true;
  }
  if (!evicted || !s_->own_primary_log_ || s_->rows_.empty()) return;
  // The oldest retained row's cursor is the earliest position any restore
  // can cut the own log back to; what lies before it is dropped once it is
  // at least half the log, so each entry is moved O(1) times on average.
  const std::vector<std::uint64_t>& oldest = s_->rows_.front().cursor.entry_counts;
  if (oldest.empty() || oldest[0] <= s_->primary_base_) return;
  const std::uint64_t unreachable = oldest[0] - s_->primary_base_;
  const std::size_t size = s_->primary_log_->size();
  if (unreachable < 64 || unreachable < size / 2) return;
  s_->primary_log_->drop_front(static_cast<std::size_t>(unreachable));
  s_->primary_base_ = oldest[0];
}

void HistoryStore::Lock::stamp_newest_boundary(std::uint64_t phase, std::string_view label) {
  if (s_->rows_.empty()) return;
  BoundaryRecord& b = s_->rows_.back().boundary;
  b.phase = phase;
  b.label.assign(label);
}

void HistoryStore::Lock::clear() { s_->rows_.clear(); }

Status HistoryStore::Lock::truncate(std::int64_t tick) {
  // Ticks strictly increase, so "the rows at or below tick" is a prefix.
  if (s_->rows_.empty() || s_->rows_.front().boundary.tick > tick)
    return Error::value("No records with tick <= " + std::to_string(tick) + " exist.");
  while (s_->rows_.back().boundary.tick > tick) s_->rows_.pop_back();
  return {};
}

const HistoryStore::Recorded* HistoryStore::Lock::boundary_at(std::int64_t tick) const {
  for (const Recorded& r : s_->rows_)
    if (r.cursor.tick == tick) return &r;
  return nullptr;
}

Status HistoryStore::Lock::check_cut_at(std::int64_t tick) const {
  if (!boundary_at(tick)) return tick_not_found(tick);
  return {};
}

Status HistoryStore::Lock::cut_timeline_at(std::int64_t tick) {
  const Recorded* found = boundary_at(tick);
  if (!found) return tick_not_found(tick);
  const std::vector<std::uint64_t> counts = found->cursor.entry_counts;
  while (!s_->rows_.empty() && s_->rows_.back().cursor.tick > tick) s_->rows_.pop_back();
  // Logs one at a time; a log shorter than its count is left as it is, logs
  // bound after the row was recorded are not touched.
  if (!counts.empty())
    s_->primary_log_->truncate(static_cast<std::size_t>(
        counts[0] > s_->primary_base_ ? counts[0] - s_->primary_base_ : 0));
  for (std::size_t m = 0; m + 1 < counts.size() && m < s_->deme_logs_.size(); ++m)
    s_->deme_logs_[m]->truncate(static_cast<std::size_t>(counts[m + 1]));
  return {};
}

// ---------------------------------------------------------------------------
// Queries

RowBlock HistoryStore::Lock::export_rows_flat() const {
  RowBlock out;
  out.rows = s_->rows_.size();
  out.cols = static_cast<std::size_t>(s_->width_);
  std::size_t total = 0;
  for (const Recorded& r : s_->rows_) total += r.values.size();
  out.values.reserve(total);
  for (const Recorded& r : s_->rows_) out.values.insert(out.values.end(), r.values.begin(), r.values.end());
  return out;
}

Result<RowBlock> HistoryStore::Lock::query(std::uint64_t start,
                                           std::optional<std::uint64_t> end) const {
  const std::uint64_t e = end.value_or(s_->width_);
  if (start > e || e > s_->width_) return Error::value("History column slice is out of bounds");
  RowBlock out;
  out.rows = s_->rows_.size();
  out.cols = static_cast<std::size_t>(e - start);
  // Bounded by the rows held, but a copy under the lock: a copy the heap
  // refuses must fail the call, not abandon the store.
  const std::size_t total = out.rows * out.cols;
  try {
    out.values.reserve(total);
  } catch (const std::bad_alloc&) {
    return Error::overflow("History query of " + std::to_string(total) +
                           " values does not fit in memory");
  }
  for (const Recorded& r : s_->rows_) {
    const auto b = r.values.begin() + static_cast<std::ptrdiff_t>(start);
    out.values.insert(out.values.end(), b, b + static_cast<std::ptrdiff_t>(out.cols));
  }
  return out;
}

Result<std::vector<double>> HistoryStore::Lock::row(std::int64_t tick) const {
  for (const Recorded& r : s_->rows_)
    if (row_tick(r.values.at(0)) == tick) return r.values;
  return tick_not_found(tick);
}

std::vector<std::int64_t> HistoryStore::Lock::ticks() const {
  std::vector<std::int64_t> out;
  out.reserve(s_->rows_.size());
  for (const Recorded& r : s_->rows_) out.push_back(row_tick(r.values.at(0)));
  return out;
}

std::vector<BoundaryRecord> HistoryStore::Lock::boundaries() const {
  std::vector<BoundaryRecord> out;
  out.reserve(s_->rows_.size());
  for (const Recorded& r : s_->rows_) out.push_back(r.boundary);
  return out;
}

std::vector<LogCursor> HistoryStore::Lock::cursors() const {
  std::vector<LogCursor> out;
  out.reserve(s_->rows_.size());
  for (const Recorded& r : s_->rows_) {
    out.push_back(r.cursor);
    // Positions in the primary log as it now holds its entries.
    std::vector<std::uint64_t>& counts = out.back().entry_counts;
    if (!counts.empty()) counts[0] = counts[0] > s_->primary_base_ ? counts[0] - s_->primary_base_ : 0;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parameter logs

void HistoryStore::Lock::bind_log(ParameterLogRef log) {
  if (!log) invariant_failure("bind_log: no parameter log");
  // A log Python binds is the caller's and keeps everything. The retained
  // cursors keep the counts they were recorded with: base + position is the
  // entry count the own log had at that row, as if it had never dropped its
  // front, and a later cut applies that count to the new log.
  s_->primary_base_ = 0;
  s_->own_primary_log_ = false;
  s_->primary_log_ = std::move(log);
}

void HistoryStore::Lock::bind_logs(std::vector<ParameterLogRef> logs) {
  for (const ParameterLogRef& l : logs)
    if (!l) invariant_failure("bind_logs: no parameter log");
  s_->deme_logs_ = std::move(logs);
}

void HistoryStore::Lock::flush_to_primary(std::vector<LogEntry>&& entries) {
  s_->primary_log_->append_all(std::move(entries));
}

bool HistoryStore::Lock::flush_to_deme(std::uint64_t deme, std::vector<LogEntry>&& entries) {
  if (deme >= s_->deme_logs_.size()) {
    entries.clear();
    return false;
  }
  s_->deme_logs_[static_cast<std::size_t>(deme)]->append_all(std::move(entries));
  return true;
}

// ---------------------------------------------------------------------------

Status observe_history(HistoryStore& source, HistoryStore& target) {
  if (&source == &target) return Error::value(kObserveSameStore);
  HistoryStore::Lock src = source.lock();
  HistoryStore::Lock dst = target.lock();
  if (!src.raw()) return Error::value(kObserveNotRaw);
  const PopulationDims& d = src.dimensions();
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(d[0], d[1], &n) || __builtin_mul_overflow(n, d[2], &n) ||
      __builtin_mul_overflow(n, d[3], &n) || n == std::numeric_limits<std::uint64_t>::max() ||
      src.width() < n + 1)
    return Error::value(kObserveWidth);
  for (std::size_t i = 0; i < src.size(); ++i) {
    std::span<const double> values = src.row_values(i);
    if (values.size() < n + 1) return Error::value(kObserveWidth);
    const std::int64_t tick = row_tick(values[0]);
    VESSA_TRY(dst.record_row(tick, values.subspan(1, static_cast<std::size_t>(n)), {}, false));
  }
  return {};
}

}  // namespace vessa
