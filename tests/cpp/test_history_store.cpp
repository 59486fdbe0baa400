// The history store operations that only the sessions reach: recording live
// state, boundary stamps, journal flushes, mask observation, exports, and the
// store lock's refusal of re-entry and of use after an abandoned scope.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/checkpoint_list.h"
#include "output/history.h"
#include "output/parameter_log.h"

using namespace vessa;

namespace {

std::vector<double> seq(std::size_t n, double base) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<double>(i);
  return v;
}

}  // namespace

TEST(HistoryStore, RecordRowRawKeepsCountsThenSperm) {
  auto store = HistoryStore::create(1 + 4 + 2, {1, 2, 1, 2}, true, std::nullopt);
  auto h = store->lock();
  const auto counts = seq(4, 1.0), sperm = seq(2, 10.0);
  auto r = h.record_row(5, counts, sperm, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(h.row_values(0)[0], 5.0);
  EXPECT_EQ(std::vector<double>(h.row_values(0).begin(), h.row_values(0).end()),
            (std::vector<double>{5, 1, 2, 3, 4, 10, 11}));
  // An identical continuation row stores nothing; a different one is refused.
  r = h.record_row(5, counts, sperm, true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(h.size(), 1u);
  const auto other = seq(4, 2.0);
  r = h.record_row(5, other, sperm, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kHistoryPayloadMismatch);
  r = h.record_row(5, counts, sperm, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "History already contains tick 5.");
  r = h.record_row(4, counts, sperm, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kHistoryBeforeLatest);
  // A state of the wrong size never builds its row.
  r = h.record_row(6, counts, {}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kHistoryInvalidRow);
  EXPECT_EQ(h.size(), 1u);
}

TEST(HistoryStore, RecordRowObservationIgnoresSperm) {
  auto store = HistoryStore::create(1, {1, 2, 1, 2}, false, std::nullopt);
  auto h = store->lock();
  const std::vector<double> mask{1, 1, 0, 1};
  ASSERT_TRUE(h.configure_mask_observation(mask).ok());
  EXPECT_EQ(h.width(), 1u + 2u);
  const auto counts = seq(4, 1.0);  // (sex, age, z): 1 2 | 3 4
  const std::vector<double> sperm{99.0};
  auto r = h.record_row(0, counts, sperm, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<double>(h.row_values(0).begin(), h.row_values(0).end()),
            (std::vector<double>{0, 3, 4}));
  // A counts slice of the wrong length fails with the projection's message.
  const auto short_counts = seq(3, 1.0);
  r = h.record_row(1, short_counts, sperm, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kObservationLayoutMismatch);
  EXPECT_EQ(h.size(), 1u);
}

TEST(HistoryStore, ConfigureMaskObservation) {
  auto store = HistoryStore::create(7, {2, 1, 2, 3}, false, std::nullopt);
  auto h = store->lock();
  const std::vector<double> bad(5, 1.0);
  auto s = h.configure_mask_observation(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kObservationLayoutMismatch);
  EXPECT_EQ(h.width(), 7u);
  ASSERT_TRUE(h.configure_mask_observation({}).ok());  // rows hold only the tick
  EXPECT_EQ(h.width(), 1u);
  const std::vector<double> two_blocks(12, 1.0);
  ASSERT_TRUE(h.configure_mask_observation(two_blocks).ok());
  EXPECT_EQ(h.width(), 1u + 2u * 2u * 1u * 2u);  // groups x demes x sexes x ages
  EXPECT_EQ(h.selection().size(), 2u);
}

TEST(HistoryStore, MaskObservationOfAHugeLayoutAllocatesNothing) {
  // 2^60 demes: the selection stays implicit and no zero state is built.
  auto store = HistoryStore::create(1, {std::uint64_t{1} << 60, 1, 1, 1}, false, std::nullopt);
  auto h = store->lock();
  const std::vector<double> mask{1.0};
  ASSERT_TRUE(h.configure_mask_observation(mask).ok());
  EXPECT_EQ(h.width(), (std::uint64_t{1} << 60) + 1);
  auto overflow = HistoryStore::create(1, {std::uint64_t{1} << 62, 4, 1, 1}, false, std::nullopt);
  auto o = overflow->lock();
  const std::vector<double> mask4(4, 1.0);
  EXPECT_FALSE(o.configure_mask_observation(mask4).ok());
}

TEST(HistoryStore, StampNewestBoundary) {
  auto store = HistoryStore::create(2, {1, 1, 1, 1}, true, std::nullopt);
  auto h = store->lock();
  h.stamp_newest_boundary(3, "Stopped");  // nothing to stamp
  const std::vector<double> c{1.0};
  ASSERT_TRUE(h.record_row(1, c, {}, false).ok());
  ASSERT_TRUE(h.record_row(2, c, {}, false).ok());
  h.stamp_newest_boundary(4, "Stopped");
  const auto b = h.boundaries();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].phase, 0u);
  EXPECT_EQ(b[0].label, "Ready");
  EXPECT_EQ(b[1].tick, 2);
  EXPECT_EQ(b[1].phase, 4u);
  EXPECT_EQ(b[1].label, "Stopped");
}

TEST(HistoryStore, CursorsFollowFlushesAndCutsRollThemBack) {
  auto store = HistoryStore::create(2, {2, 1, 1, 1}, true, std::nullopt);
  auto d0 = ParameterLogStore::create(), d1 = ParameterLogStore::create();
  auto h = store->lock();
  h.bind_logs({d0, d1});
  const std::vector<double> c{0.0};
  ASSERT_TRUE(h.record_row(0, c, {}, false).ok());
  h.flush_to_primary({log_entry_from_journal_row(0, 2, 0.5, 0.25, 4, 0),
                      log_entry_from_journal_row(0, 0, 10, 20, 6, 0)});
  EXPECT_TRUE(h.flush_to_deme(1, {log_entry_from_journal_row(0, 4, 1, 2, 2, 1)}));
  EXPECT_FALSE(h.flush_to_deme(2, {log_entry_from_journal_row(0, 4, 1, 2, 2, 2)}));
  ASSERT_TRUE(h.record_row(1, c, {}, false).ok());
  const auto cursors = h.cursors();
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].entry_counts, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(cursors[1].entry_counts, (std::vector<std::uint64_t>{2, 0, 1}));
  const auto entries = h.primary_log()->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "sex_ratio");
  EXPECT_EQ(entries[0].event, "late");
  EXPECT_EQ(entries[1].name, "carrying_capacity");
  EXPECT_EQ(entries[1].event, "finish");
  EXPECT_FALSE(entries[0].typed_values.has_value());
  ASSERT_TRUE(h.cut_timeline_at(0).ok());
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.primary_log()->size(), 0u);
  EXPECT_EQ(d1->size(), 0u);
}

// The check a restore makes before its first write: it refuses exactly what
// the cut refuses, and neither refusal nor check changes the rows or logs.
TEST(HistoryStore, CutCheckAgreesWithTheCutAndChangesNothing) {
  auto store = HistoryStore::create(2, {1, 1, 1, 1}, true, std::uint64_t{3});
  auto h = store->lock();
  const std::vector<double> c{0.0};
  for (std::int64_t t = 0; t < 5; ++t) {
    ASSERT_TRUE(h.record_row(t, c, {}, false).ok());
    h.flush_to_primary({log_entry_from_journal_row(t, 0, 10, 20, 0, 0)});
  }
  // Rows 2 to 4 are retained; tick 1 was evicted and tick 7 never recorded.
  for (const std::int64_t tick : {std::int64_t{1}, std::int64_t{7}}) {
    const Status check = h.check_cut_at(tick);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error().message,
              "Tick " + std::to_string(tick) + " not found in history.");
    const Status cut = h.cut_timeline_at(tick);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message, check.error().message);
  }
  EXPECT_TRUE(h.check_cut_at(3).ok());
  EXPECT_EQ(h.ticks(), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(h.primary_log()->size(), 5u);
  ASSERT_TRUE(h.cut_timeline_at(3).ok());
  EXPECT_EQ(h.ticks(), (std::vector<std::int64_t>{2, 3}));
}

TEST(HistoryStore, ExportAndOldestTick) {
  auto store = HistoryStore::create(2, {1, 1, 1, 1}, true, std::uint64_t{2});
  auto h = store->lock();
  EXPECT_EQ(h.export_rows_flat().rows, 0u);
  EXPECT_TRUE(h.export_rows_flat().values.empty());
  EXPECT_FALSE(h.oldest_tick().has_value());
  for (std::int64_t t = 0; t < 4; ++t) {
    const std::vector<double> c{static_cast<double>(10 * t)};
    ASSERT_TRUE(h.record_row(t, c, {}, false).ok());
  }
  const RowBlock all = h.export_rows_flat();
  EXPECT_EQ(all.rows, 2u);
  EXPECT_EQ(all.values, (std::vector<double>{2, 20, 3, 30}));
  ASSERT_TRUE(h.oldest_tick().has_value());
  EXPECT_EQ(*h.oldest_tick(), 2);

  // The checkpoints the store can no longer restore go, the rest keep order.
  struct Cp {
    std::int64_t tick;
  };
  CheckpointList<Cp> cps;
  for (std::int64_t t : {0, 3, 1, 2, 5}) cps.push_back({t});
  cps.retain_from(*h.oldest_tick());
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[0].tick, 3);
  EXPECT_EQ(cps[1].tick, 2);
  EXPECT_EQ(cps[2].tick, 5);
}

TEST(HistoryStore, RowTickSaturates) {
  EXPECT_EQ(row_tick(std::nan("")), 0);
  EXPECT_EQ(row_tick(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row_tick(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row_tick(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row_tick(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row_tick(-2.75), -2);
  EXPECT_EQ(row_tick(9007199254740993.0), 9007199254740992);
}

TEST(HistoryStore, RecordRowRefusesATickNoFloatRowHolds) {
  // INT64_MAX as a float64 is 2^63, which is no signed 64-bit tick: the row
  // is refused like one of the wrong width, and nothing is stored.
  auto store = HistoryStore::create(2, {1, 1, 1, 1}, true, std::nullopt);
  auto h = store->lock();
  const std::vector<double> counts{1.0};
  auto refused = h.record_row(std::numeric_limits<std::int64_t>::max(), counts, {}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kHistoryInvalidRow);
  EXPECT_TRUE(h.empty());
  auto lowest = h.record_row(std::numeric_limits<std::int64_t>::min(), counts, {}, false);
  ASSERT_TRUE(lowest.ok() && *lowest);
  EXPECT_EQ(h.ticks(), std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()});
}

TEST(HistoryStore, FirstRecordedTickStopsAtTheLastTick) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t tick, n_ticks, interval, from;
    std::optional<std::int64_t> first;
  };
  const Case cases[] = {
      {0, 0, 1, 0, 0},                       // the start boundary
      {5, 0, 3, 5, std::nullopt},            // no tick to reach a multiple
      {5, 1, 3, 5, 6},
      {5, -4, 3, 5, std::nullopt},           // a negative count runs nothing
      {-7, 3, 4, -7, -4},                    // negative ticks: remainder taken nonnegative
      {-7, 2, 4, -7, std::nullopt},
      {kMin, kMax, 1, kMin, kMin},
      {kMin, kMax, kMax, kMin + 2, std::nullopt},  // the next multiple, 0, is past the end, -1
      {-3, kMax, kMax, -3, 0},
      {kMax - 1, 2, std::int64_t{1} << 40, kMax - 1, std::nullopt},  // 2^63 is no tick
      {kMax - 1, kMax, 5, kMax - 1, std::nullopt},
      {kMax - 2, kMax, 7, kMax - 2, kMax},   // 7 divides 2^63 - 1
      {0, kMax, 2, 11, 12},                  // from above the start
      {20, 5, 2, 11, 20},                    // from below the start: the start counts
      {3, 10, 0, 3, std::nullopt},           // no interval records nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(first_recorded_tick(c.tick, c.n_ticks, c.interval, c.from), c.first)
        << c.tick << " " << c.n_ticks << " " << c.interval << " " << c.from;
}

TEST(HistoryStore, AllocationRefusalsAreErrorsNotFailures) {
  // More values than a vector can hold: refused as an error, nothing thrown.
  const std::size_t too_many = std::numeric_limits<std::size_t>::max() / sizeof(double);
  auto r = allocate_values(too_many, "History row");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Overflow);
  EXPECT_EQ(r.error().message,
            "History row of " + std::to_string(too_many) + " values does not fit in memory");
  auto ok = allocate_values(3, "History row");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), std::vector<double>(3, 0.0));
}

TEST(HistoryStore, RecordRowObservationChecksTheWidthBeforeProjecting) {
  // Two demes, one sex, two ages, one ztype; the selector yields 1 x 2 x 1 x 2
  // values, so only a width of 5 fits.
  auto store = HistoryStore::create(4, {2, 1, 2, 1}, false, std::nullopt);
  auto h = store->lock();
  ASSERT_TRUE(h.configure_observation({1.0, 2.0}, {1, 0}, false, false).ok());
  const std::vector<double> counts{1, 2, 3, 4};
  auto narrow = h.record_row(0, counts, {}, false);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().message, kHistoryInvalidRow);
  // The state is still checked first.
  auto bad = h.record_row(0, std::vector<double>{1, 2, 3}, {}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, kObservationLayoutMismatch);
  EXPECT_EQ(h.size(), 0u);

  auto fits = HistoryStore::create(5, {2, 1, 2, 1}, false, std::nullopt);
  auto f = fits->lock();
  ASSERT_TRUE(f.configure_observation({1.0, 2.0}, {1, 0}, false, false).ok());
  ASSERT_TRUE(f.record_row(7, counts, {}, false).ok());
  const std::vector<double> expected{7.0, 3.0, 8.0, 1.0, 4.0};
  const auto row = f.row_values(0);
  EXPECT_EQ(std::vector<double>(row.begin(), row.end()), expected);
}

TEST(StoreLock, ReentryIsAnInvariantFailureNotADeadlock) {
  auto store = HistoryStore::create(1, {1, 1, 1, 1}, true, std::nullopt);
  auto h = store->lock();
  EXPECT_THROW((void)store->lock(), InvariantFailure);
  EXPECT_EQ(h.size(), 0u);  // the held lock is unaffected
}

TEST(StoreLock, AFailureWhileHeldPoisonsTheStore) {
  auto store = HistoryStore::create(1, {1, 1, 1, 1}, true, std::nullopt);
  try {
    auto h = store->lock();
    (void)h.row_values(0);  // checked access: out of range
    FAIL() << "expected an exception";
  } catch (const std::out_of_range&) {
  }
  EXPECT_THROW((void)store->lock(), InvariantFailure);

  auto log = ParameterLogStore::create();
  log->append(log_entry_from_journal_row(0, 1, 1, 2, 0, 0));
  EXPECT_EQ(log->size(), 1u);
}

TEST(ParameterLogStore, ChangeRulesAndTruncation) {
  auto log = ParameterLogStore::create();
  EXPECT_FALSE(log->append_plain(0, "x", 0.0, -0.0, "update", 0));
  EXPECT_TRUE(log->append_plain(0, "x", std::nan(""), std::nan(""), "update", 0));
  EXPECT_FALSE(log->append_typed(0, "x", std::nullopt, std::nullopt, "update", 0));
  EXPECT_TRUE(log->append_typed(0, "x", TypedValue::integer(1), TypedValue::real(1.0), "u", 0));
  EXPECT_FALSE(log->append_typed(0, "x", TypedValue::tensor({2}, {1, 2}),
                                 TypedValue::tensor({2}, {1, 2}), "u", 0));
  EXPECT_TRUE(log->append_typed(0, "x", TypedValue::tensor({2}, {1, 2}),
                                TypedValue::tensor({1, 2}, {1, 2}), "u", 0));
  EXPECT_EQ(log->size(), 3u);
  log->truncate(5);
  EXPECT_EQ(log->size(), 3u);
  log->truncate(1);
  EXPECT_EQ(log->size(), 1u);
  EXPECT_FALSE(log->rollback(2).ok());
  EXPECT_TRUE(log->rollback(0).ok());
  EXPECT_EQ(log->size(), 0u);
  EXPECT_STREQ(phase_event_label(1), "update");
  EXPECT_STREQ(phase_event_label(7), "update");
  EXPECT_STREQ(phase_event_label(2), "early");
}

namespace {

LogEntry entry_at(std::int64_t tick) {
  return log_entry_from_journal_row(tick, 0, 1.0, 2.0, 0, 0);
}

}  // namespace

// With max_rows the store's own primary log keeps only what a retained row
// can be cut back to (within a factor of two), and cutting the timeline at a
// retained row still leaves exactly the entries flushed before that row.
TEST(HistoryStore, OwnPrimaryLogIsBoundedWithTheRows) {
  auto store = HistoryStore::create(1 + 2, {1, 2, 1, 1}, true, std::uint64_t{10});
  const std::vector<double> counts{1.0, 2.0};
  std::size_t largest = 0;
  for (std::int64_t tick = 0; tick < 10000; ++tick) {
    auto h = store->lock();
    ASSERT_TRUE(h.record_row(tick, counts, {}, false).ok());
    h.flush_to_primary({entry_at(tick), entry_at(tick)});  // two entries per tick
    largest = std::max(largest, h.primary_log()->size());
  }
  auto h = store->lock();
  EXPECT_EQ(h.ticks().front(), 9990);
  EXPECT_LE(largest, 2u * 2u * 10u + 128u);
  // The cursors are positions in the log as it now is.
  const std::vector<LogCursor> cursors = h.cursors();
  ASSERT_EQ(cursors.size(), 10u);
  const auto entries = h.primary_log()->entries();
  ASSERT_GE(entries.size(), 20u);
  for (const LogCursor& c : cursors) {
    // Row t was recorded before tick t's two entries were flushed.
    ASSERT_LE(c.entry_counts[0], entries.size());
    ASSERT_GE(c.entry_counts[0], 2u);
    EXPECT_EQ(entries[c.entry_counts[0] - 1].tick, c.tick - 1);
  }
  ASSERT_TRUE(h.cut_timeline_at(9995).ok());
  const auto cut = h.primary_log()->entries();
  EXPECT_EQ(cut.back().tick, 9994);
  EXPECT_EQ(h.ticks().back(), 9995);
}

// A log that Python bound is the caller's: nothing of it is dropped.
TEST(HistoryStore, BoundPrimaryLogKeepsEverything) {
  auto store = HistoryStore::create(1 + 2, {1, 2, 1, 1}, true, std::uint64_t{10});
  auto log = ParameterLogStore::create();
  store->lock().bind_log(log);
  const std::vector<double> counts{1.0, 2.0};
  for (std::int64_t tick = 0; tick < 1000; ++tick) {
    auto h = store->lock();
    ASSERT_TRUE(h.record_row(tick, counts, {}, false).ok());
    h.flush_to_primary({entry_at(tick)});
  }
  EXPECT_EQ(log->size(), 1000u);
  EXPECT_EQ(store->lock().cursors().front().entry_counts[0], 990u);
}
