// settle_call on a minimal session record: the population entry-point policies
// against every way a call can end, with and without a bound store; one deme
// of the spatial session under the deme-event policy; and the bracket around
// a call, the guards before it and its end on a throw.
#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "model_fixtures.h"
#include "output/history.h"
#include "output/parameter_log.h"
#include "sessions/settlement.h"
#include "sessions/spatial.h"
#include "sessions/spatial_settlement.h"

namespace vessa {
namespace {

// The members settle_call reads and writes, nothing else.
struct Record {
  std::vector<EcoJournalRow> eco_journal;
  std::shared_ptr<HistoryStore> history;
  GeneticsTensors genetics;
  CallbackQueue callback_queue;
  std::uint64_t phase_cursor = 7;
  ExecutionState execution_state = ExecutionState::Running;
};

GeneticsTensors with_offspring(double share) {
  GeneticsTensors g = testing::tiny_genetics();
  g.offspring_tensor = {share};
  return g;
}

double offspring(const GeneticsTensors& g) { return g.offspring_tensor.data()[0]; }

// A record in force with offspring share 1, a context holding one audit row
// (phase 3) and a candidate of share 0.75, and two queued candidates (0.25,
// then 0.5).
struct Fixture {
  Blueprint bp = testing::tiny_blueprint();
  EcologyParams eco = testing::tiny_ecology();
  Record s;
  EcoContext context;
  ParameterLogRef log = ParameterLogStore::create();

  explicit Fixture(bool bound) {
    s.genetics = testing::tiny_genetics();
    context = EcoContext(bp, eco, s.genetics, 3, 0, 5);
    context.journal.push_back(EcoJournalRow{5, 1, 2.0, 3.0, 2});
    context.genetics_candidate = with_offspring(0.75);
    for (double share : {0.25, 0.5}) {
      DemeCandidate c;
      c.ecology = eco;
      c.deme = share < 0.3 ? 0 : 1;
      c.genetics = with_offspring(share);
      upsert_candidate(s.callback_queue, std::move(c));
    }
    if (bound) {
      s.history = HistoryStore::create(7, PopulationDims{1, 2, 2, 1}, true, std::nullopt);
      s.history->lock().bind_log(log);
    }
  }
};

struct Case {
  const char* name;
  const SettlementPolicy* policy;
  CallEnd end;
  bool bound;
  // Expected afterwards.
  std::size_t journal_rows;
  std::size_t log_rows;
  double genetics;
  std::size_t queued;
  std::uint64_t phase;
  ExecutionState state;
};

const Case kCases[] = {
    // EngineSession.tick: rows to the journal even with a store, the
    // candidate also after an error, the queue dropped.
    {"tick_completed", &kTickSettlement, CallEnd::Completed, true, 1, 0, 0.75, 0, 0,
     ExecutionState::Ready},
    {"tick_stopped", &kTickSettlement, CallEnd::Stopped, false, 1, 0, 0.75, 0, 3,
     ExecutionState::Stopped},
    {"tick_failed", &kTickSettlement, CallEnd::Failed, true, 1, 0, 0.75, 0, 3,
     ExecutionState::Failed},
    // trigger_event: rows to the bound primary log, the candidate always, the
    // queue kept, the state and phase left as they were unless it stopped or
    // failed.
    {"event_completed_bound", &kEventSettlement, CallEnd::Completed, true, 0, 1, 0.75, 2, 7,
     ExecutionState::Running},
    {"event_completed_unbound", &kEventSettlement, CallEnd::Completed, false, 1, 0, 0.75, 2, 7,
     ExecutionState::Running},
    {"event_stopped", &kEventSettlement, CallEnd::Stopped, true, 0, 1, 0.75, 2, 7,
     ExecutionState::Stopped},
    {"event_failed", &kEventSettlement, CallEnd::Failed, true, 0, 1, 0.75, 2, 7,
     ExecutionState::Failed},
    // run: the rest of the rows to the log or journal, the candidate only at a
    // normal end; after a failure the rows and candidate are dropped and the
    // queued genetics installed in order (the last stays).
    {"run_completed_unbound", &kRunSettlement, CallEnd::Completed, false, 1, 0, 0.75, 0, 0,
     ExecutionState::Ready},
    {"run_completed_bound", &kRunSettlement, CallEnd::Completed, true, 0, 1, 0.75, 0, 0,
     ExecutionState::Ready},
    // The phase is the context's, as after a tick.
    {"run_stopped", &kRunSettlement, CallEnd::Stopped, false, 1, 0, 0.75, 0, 3,
     ExecutionState::Stopped},
    {"run_failed_unbound", &kRunSettlement, CallEnd::Failed, false, 0, 0, 0.5, 0, 3,
     ExecutionState::Failed},
    {"run_failed_bound", &kRunSettlement, CallEnd::Failed, true, 0, 0, 0.5, 0, 3,
     ExecutionState::Failed},
    // An interrupted run fails at a tick boundary: its rows settle as after a
    // normal end, the rest as after a failure.
    {"run_interrupted_unbound", &kRunSettlement, CallEnd::Interrupted, false, 1, 0, 0.5, 0, 3,
     ExecutionState::Failed},
    {"run_interrupted_bound", &kRunSettlement, CallEnd::Interrupted, true, 0, 1, 0.5, 0, 3,
     ExecutionState::Failed},
};

class Settlement : public ::testing::TestWithParam<Case> {};

TEST_P(Settlement, FollowsThePolicyOfItsEntryPoint) {
  const Case& c = GetParam();
  Fixture f(c.bound);
  settle_call(f.s, f.context, *c.policy, c.end);
  EXPECT_EQ(f.s.eco_journal.size(), c.journal_rows);
  EXPECT_EQ(f.log->size(), c.log_rows);
  EXPECT_EQ(offspring(f.s.genetics), c.genetics);
  EXPECT_EQ(f.s.callback_queue.size(), c.queued);
  EXPECT_EQ(f.s.phase_cursor, c.phase);
  EXPECT_EQ(f.s.execution_state, c.state);
  // The context is left without rows or candidate in every case.
  EXPECT_TRUE(f.context.journal.empty());
  EXPECT_FALSE(f.context.genetics_candidate.has_value());
  if (c.journal_rows == 1) {
    EXPECT_EQ(f.s.eco_journal[0], (EcoJournalRow{5, 1, 2.0, 3.0, 2}));
  }
  if (c.log_rows == 1) {
    const std::vector<LogEntry> entries = f.log->entries();
    EXPECT_EQ(entries[0].name, "eggs_per_female");
    EXPECT_EQ(entries[0].event, "early");
    EXPECT_EQ(entries[0].new_value, 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, Settlement, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// One deme of the spatial session under the deme-event policy

// Two demes sharing bank variant 0; deme 1's ecology copy with carrying capacity 5,
// a context on it holding one audit row (phase 2) and a candidate (equal to
// variant 0, or with offspring share 0.75).
struct DemeFixture {
  SpatialSession s;
  EcologyParams copy;
  EcoContext context;
  std::vector<ParameterLogRef> logs{ParameterLogStore::create(), ParameterLogStore::create()};

  DemeFixture(bool bound, bool new_variant) {
    Blueprint bp = testing::small_blueprint();
    bp.n_demes = 2;
    s = assemble_spatial_session(std::move(bp), testing::demes_ecology(2),
                                 {testing::small_genetics()}, {0, 0},
                                 std::vector<double>(24, 1.0), std::vector<double>(24, 0.0), 4,
                                 false, false, 1);
    copy = spatial_deme_ecology(s, 1);
    copy.carrying_capacity = {5.0};
    context = EcoContext(s.blueprint, copy, spatial_deme_genetics(s, 1), 2, 0, 4);
    context.journal.push_back(EcoJournalRow{4, 0, 1100.0, 5.0, 2});
    GeneticsTensors candidate = testing::small_genetics();
    if (new_variant) candidate.offspring_tensor = std::vector<double>(8, 0.75);
    context.genetics_candidate = std::move(candidate);
    if (bound) {
      s.history = HistoryStore::create(25, PopulationDims{2, 2, 3, 2}, true, std::nullopt);
      s.history->lock().bind_logs(logs);
    }
  }
};

struct DemeCase {
  const char* name;
  CallEnd end;
  bool bound;
  bool new_variant;
  ExecutionState state;
};

const DemeCase kDemeCases[] = {
    {"completed_bound_matching", CallEnd::Completed, true, false, ExecutionState::Ready},
    {"completed_unbound_new", CallEnd::Completed, false, true, ExecutionState::Ready},
    {"stopped_bound_new", CallEnd::Stopped, true, true, ExecutionState::Stopped},
    {"failed_unbound_new", CallEnd::Failed, false, true, ExecutionState::Failed},
    {"failed_bound_matching", CallEnd::Failed, true, false, ExecutionState::Failed},
};

class DemeEventSettlement : public ::testing::TestWithParam<DemeCase> {};

// Rows to the deme's own log, else the journal tagged with the deme; the copy
// written back and the candidate interned whatever happened; the queue
// dropped; the state kept unless the event stopped or failed.
TEST_P(DemeEventSettlement, SettlesIntoItsDeme) {
  const DemeCase& c = GetParam();
  DemeFixture f(c.bound, c.new_variant);
  SpatialDeme target{.session = f.s, .deme = 1, .ecology_copy = &f.copy};
  settle_call(target, f.context, kDemeEventSettlement, c.end);

  const std::size_t bank = c.new_variant ? 2 : 1;
  EXPECT_EQ(f.s.tensor_bank.size(), bank);
  EXPECT_EQ(f.s.deme_variant_ids, (std::vector<std::uint64_t>{0, bank - 1}));
  EXPECT_EQ(f.s.ecology_columns.carrying_capacity, (std::vector<double>{1000.0, 5.0}));
  EXPECT_EQ(f.s.execution_state, c.state);
  EXPECT_EQ(f.s.phase_cursor, 0u);
  EXPECT_EQ(f.s.tick, 4);
  EXPECT_TRUE(f.context.journal.empty());
  EXPECT_FALSE(f.context.genetics_candidate.has_value());
  EXPECT_EQ(f.logs[0]->size(), 0u);
  if (c.bound) {
    EXPECT_TRUE(f.s.eco_journal.empty());
    const std::vector<LogEntry> entries = f.logs[1]->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "carrying_capacity");
    EXPECT_EQ(entries[0].event, "early");
    EXPECT_EQ(entries[0].deme, 1u);
    EXPECT_EQ(entries[0].old_value, 1100.0);
    EXPECT_EQ(entries[0].new_value, 5.0);
  } else {
    ASSERT_EQ(f.s.eco_journal.size(), 1u);
    EXPECT_EQ(f.s.eco_journal[0].deme, 1u);
    EXPECT_EQ(f.s.eco_journal[0].row, (EcoJournalRow{4, 0, 1100.0, 5.0, 2}));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, DemeEventSettlement, ::testing::ValuesIn(kDemeCases),
                         [](const ::testing::TestParamInfo<DemeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The guards before a call and the end of a call that throws

struct GuardCase {
  const char* name;
  ExecutionState state;
  std::int64_t tick;
  TickCheck check;
  // Expected: ErrorKind::Runtime / Overflow with their texts, or Running.
  std::optional<ErrorKind> error;
};

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

const GuardCase kGuardCases[] = {
    {"ready", ExecutionState::Ready, 5, TickCheck::AtEntry, std::nullopt},
    {"ready_largest_at_entry", ExecutionState::Ready, kLargest, TickCheck::AtEntry,
     ErrorKind::Overflow},
    // A run refuses that tick in its loop, after the boundary's recording.
    {"ready_largest_each_tick", ExecutionState::Ready, kLargest, TickCheck::EachTick,
     std::nullopt},
    // Not Ready comes first, also at the largest tick.
    {"stopped_largest", ExecutionState::Stopped, kLargest, TickCheck::AtEntry,
     ErrorKind::Runtime},
    {"failed", ExecutionState::Failed, 0, TickCheck::EachTick, ErrorKind::Runtime},
    {"running_largest", ExecutionState::Running, kLargest, TickCheck::AtEntry,
     ErrorKind::Runtime},
};

class ReadyGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ReadyGuard, ChecksReadyThenTheTickThenRuns) {
  const GuardCase& c = GetParam();
  Record s;
  s.execution_state = c.state;
  const Status st = ready_guard(s, c.tick, c.check);
  if (!c.error) {
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(s.execution_state, ExecutionState::Running);
    return;
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, *c.error);
  EXPECT_EQ(st.error().message,
            *c.error == ErrorKind::Runtime ? kNotReadyMessage : kTickOverflowMessage);
  EXPECT_EQ(s.execution_state, c.state);  // a refusal changes nothing
}

INSTANTIATE_TEST_SUITE_P(Orders, ReadyGuard, ::testing::ValuesIn(kGuardCases),
                         [](const ::testing::TestParamInfo<GuardCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FailOnThrow, PassesTheResultOrFailsTheSessionBeforeSettling) {
  Record s;
  int settled = 0;
  Result<std::int32_t> r =
      fail_on_throw(s, [] { return Result<std::int32_t>(3); }, [&] { ++settled; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 3);
  EXPECT_EQ(settled, 0);
  EXPECT_EQ(s.execution_state, ExecutionState::Running);

  // The settlement on a throw sees the session Failed already, and the
  // exception goes on.
  ExecutionState seen = ExecutionState::Ready;
  EXPECT_THROW(fail_on_throw(
                   s, []() -> Result<std::int32_t> { invariant_failure("broken"); },
                   [&] {
                     ++settled;
                     seen = s.execution_state;
                   }),
               InvariantFailure);
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(seen, ExecutionState::Failed);
  EXPECT_EQ(s.execution_state, ExecutionState::Failed);
}

TEST(FailOnThrow, LetsTheThreadsEndPassUntouched) {
  // A thread ended inside the body (as the interpreter ends one at exit) no
  // longer holds the interpreter lock: the session is neither made Failed
  // nor settled, and the end goes on past the caller's next line.
  Record s;
  int settled = 0;
  bool after = false;
  std::thread t([&] {
    (void)fail_on_throw(
        s, []() -> Result<std::int32_t> { pthread_exit(nullptr); }, [&] { ++settled; });
    after = true;
  });
  t.join();
  EXPECT_FALSE(after);
  EXPECT_EQ(settled, 0);
  EXPECT_EQ(s.execution_state, ExecutionState::Running);
}

}  // namespace
}  // namespace vessa
