// The run driver of the age-structured session on paths Python cannot reach
// yet or cannot observe: the settlement of what transactional callbacks leave
// behind (a stand-in callback runner plays their part), and the promise that
// a run allocates nothing per tick when it records nothing.
// The replacement operator new below takes its memory from malloc, so the
// deallocation functions' free() is the matching release; GCC cannot see that
// through the inlined standard containers and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "hooks/hook_program.h"
#include "hooks/interpreter.h"
#include "sessions/age_structured.h"
#include "sessions/population_run.h"
#include "hook_fixtures.h"
#include "model_fixtures.h"

// ---------------------------------------------------------------------------
// Counting allocations: the replaced global operator new counts while the
// flag is up and otherwise behaves like the default one.

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vessa {
namespace {

using testing::tiny_session;

// One declarative hook at `early`: scale the adult females by 1 (a no-op
// that still runs the interpreter's selection).
HookProgram early_scale() {
  HookProgram p;
  p.n_events = 4;
  p.n_hooks = 1;
  p.hook_offsets = {0, 0, 1, 1, 1};
  p.deme_selector_types = {0};
  p.deme_selector_offsets = {0, 0};
  p.python_callback_slots = {-1};
  p.op_offsets = {0, 1};
  p.op_types_data = {static_cast<std::int64_t>(HookOpKind::scale)};
  p.zidx_offsets_data = {0, 1};
  p.zidx_data = {0};
  p.age_offsets_data = {0, 1};
  p.age_data = {1};
  p.sex_masks_data = {1, 0};
  p.params_data = {1.0};
  p.condition_offsets_data = {0, 0};
  p.sp_param_ids = {0};
  p.sp_every = {1};
  p.sp_start = {0};
  p.rpn_offsets = {0, 0};
  p.convert_source_z = {0};
  p.convert_target_z = {0};
  p.convert_offsets = {0, 0};
  p.clear_offsets = {0, 0};
  return p;
}

GeneticsTensors with_offspring(GeneticsTensors g, double share) {
  g.offspring_tensor = {share};
  return g;
}

// Queues like a committing transactional callback: on the call's queue, which
// a population session's call must have.
Status push_candidate(const DemeCall& call, std::uint64_t deme, double share) {
  if (!call.callback_queue) return Error::runtime("the call has no callback queue");
  DemeCandidate c;
  c.ecology = *call.context->ecology;
  c.deme = deme;
  c.genetics = with_offspring(call.context->genetics_in_force(), share);
  upsert_candidate(*call.callback_queue, std::move(c));
  return {};
}

// Tick 0: the transaction commits offspring share 0.75 into the run and
// queues a candidate of 0.5; tick 1 queues another deme's candidate of 0.25;
// tick 2 fails like a raising callback; tick 3 asks to stop.
Result<std::int32_t> scripted_runner(const DemeCall& call, std::int64_t, std::uint64_t, void*) {
  switch (call.tick) {
    case 0:
      call.context->genetics_candidate = with_offspring(call.context->genetics_in_force(), 0.75);
      VESSA_TRY(push_candidate(call, 0, 0.5));
      return std::int32_t{0};
    case 1:
      VESSA_TRY(push_candidate(call, 1, 0.25));
      return std::int32_t{0};
    case 2:
      return Error::runtime("python callback transaction failed");
    default:
      return std::int32_t{1};
  }
}

RunPlan plan(std::int64_t n_ticks, std::int64_t record_interval = 0) {
  RunPlan p;
  p.n_ticks = n_ticks;
  p.record_interval = record_interval;
  return p;
}

TEST(AgeStructuredRun, SuccessInstallsTheRunCandidateAndDropsTheQueue) {
  testing::CallbackRunnerScope scope(&scripted_runner);
  AgeStructuredSession s = tiny_session();
  s.hook_program = testing::callback_hook(HookEvent::first);
  Result<RunResult> out = run_session(s, plan(2));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->final_tick, 2);
  EXPECT_EQ(s.genetics.offspring_tensor, (std::vector<double>{0.75}));
  EXPECT_EQ(s.callback_queue.size(), 0u);
  EXPECT_EQ(s.execution_state, ExecutionState::Ready);
  EXPECT_EQ(s.phase_cursor, 0u);
}

TEST(AgeStructuredRun, FailureInstallsTheQueuedGeneticsInQueueOrder) {
  testing::CallbackRunnerScope scope(&scripted_runner);
  AgeStructuredSession s = tiny_session();
  s.hook_program = testing::callback_hook(HookEvent::first);
  Result<RunResult> out = run_session(s, plan(5));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, ErrorKind::Kernel);
  EXPECT_EQ(out.error().message, "python callback transaction failed");
  // The run's own candidate (0.75) is dropped; the last queued one stays.
  EXPECT_EQ(s.genetics.offspring_tensor, (std::vector<double>{0.25}));
  EXPECT_EQ(s.callback_queue.size(), 0u);
  EXPECT_EQ(s.execution_state, ExecutionState::Failed);
  EXPECT_EQ(s.state_tick, 2);
  EXPECT_EQ(s.phase_cursor, 0u);
}

TEST(AgeStructuredRun, StopSettlesLikeSuccess) {
  testing::CallbackRunnerScope scope(&scripted_runner);
  AgeStructuredSession s = tiny_session();
  s.hook_program = testing::callback_hook(HookEvent::first);
  s.state_tick = 3;
  s.genetics = with_offspring(s.genetics, 0.5);
  Result<RunResult> out = run_session(s, plan(4, 1));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->final_tick, 3);
  EXPECT_EQ(out->history.rows, 1u);
  EXPECT_EQ(s.execution_state, ExecutionState::Stopped);
  EXPECT_EQ(s.phase_cursor, 0u);
  EXPECT_EQ(s.genetics.offspring_tensor, (std::vector<double>{0.5}));
}

TEST(AgeStructuredRun, RefusedRunChangesNothing) {
  AgeStructuredSession s = tiny_session();
  s.execution_state = ExecutionState::Failed;
  Result<RunResult> out = run_session(s, plan(3, 1));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().kind, ErrorKind::Kernel);
  EXPECT_EQ(out.error().message, kNotReadyMessage);
  EXPECT_EQ(s.execution_state, ExecutionState::Failed);
  EXPECT_EQ(s.state_tick, 0);
}

// A manual record into a raw store stores its row only with its
// checkpoint: a capture that fails (here an ecology column emptied, which no
// Python input can do) leaves neither.
TEST(AgeStructuredRun, RecordHistoryWithAFailingCaptureStoresNothing) {
  AgeStructuredSession s = tiny_session();
  s.history = HistoryStore::create(7, PopulationDims{1, 2, 2, 1}, true, std::nullopt);
  const std::vector<double> capacity = s.ecology_params.carrying_capacity;
  s.ecology_params.carrying_capacity.clear();
  EXPECT_ERROR(record_session_history(s, false), Value, "params column is empty (n_demes == 0)");
  EXPECT_TRUE(s.history->lock().ticks().empty());
  EXPECT_EQ(s.checkpoints.size(), 0u);

  s.ecology_params.carrying_capacity = capacity;
  ASSERT_TRUE(record_session_history(s, false).ok());
  EXPECT_EQ(s.history->lock().ticks(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(s.checkpoints.size(), 1u);
}

// Allocations of one whole run of `n` ticks that records nothing.
std::size_t allocations_of_run(bool stochastic, bool bound, std::int64_t n) {
  AgeStructuredSession s = tiny_session(stochastic);
  s.hook_program = early_scale();
  if (bound) s.history = HistoryStore::create(7, PopulationDims{1, 2, 2, 1}, true, std::nullopt);
  const RunPlan p = plan(n);
  g_allocations.store(0);
  g_counting.store(true);
  Result<RunResult> out = run_session(s, p);
  g_counting.store(false);
  EXPECT_TRUE(out.ok()) << (out.ok() ? std::string() : out.error().message);
  EXPECT_EQ(s.state_tick, n);
  return g_allocations.load();
}

TEST(AgeStructuredRun, TicksAllocateNothing) {
  for (bool stochastic : {false, true})
    for (bool bound : {false, true}) {
      const std::size_t few = allocations_of_run(stochastic, bound, 3);
      const std::size_t many = allocations_of_run(stochastic, bound, 3000);
      EXPECT_EQ(few, many) << "stochastic=" << stochastic << " bound=" << bound;
    }
}

// A recorded row costs a bounded number of allocations, whatever the length
// of the run.
TEST(AgeStructuredRun, RowsCostAFixedNumberOfAllocations) {
  auto per_row = [](std::int64_t n) {
    AgeStructuredSession s = tiny_session();
    const RunPlan p = plan(n, 1);  // into the run's own store, no checkpoints
    g_allocations.store(0);
    g_counting.store(true);
    Result<RunResult> out = run_session(s, p);
    g_counting.store(false);
    EXPECT_TRUE(out.ok()) << (out.ok() ? std::string() : out.error().message);
    EXPECT_EQ(out->history.rows, static_cast<std::size_t>(n) + 1);
    return static_cast<double>(g_allocations.load()) / static_cast<double>(n);
  };
  // The row, its log cursor and the store's share of the container growth.
  EXPECT_LE(per_row(2000), 3.0);
}

}  // namespace
}  // namespace vessa
