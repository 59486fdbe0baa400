// The age-structured session record on paths that Python cannot reach yet:
// audit rows of an explicit event going to a bound history's primary log,
// and the settlement of what a transactional callback leaves behind (its
// genetics candidate and its queued deme candidate), with a stand-in
// callback runner.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hooks/hook_program.h"
#include "hooks/interpreter.h"
#include "output/history.h"
#include "output/parameter_log.h"
#include "sessions/age_structured.h"
#include "hook_fixtures.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::tiny_session;

// One hook at `event`: a set_param of `param_id` to `value`, or (slot >= 0)
// a callback hook of that slot with a stand-in callable.
HookProgram one_hook(HookEvent event, std::int64_t param_id, double value, std::int64_t slot = -1) {
  if (slot >= 0) {
    HookProgram p = testing::callback_hook(event);
    p.python_callback_slots = {slot};
    return p;
  }
  HookProgram p;
  p.n_events = 4;
  p.n_hooks = 1;
  p.hook_offsets = {0, 0, 0, 0, 0};
  for (std::size_t e = static_cast<std::size_t>(event) + 1; e < 5; ++e) p.hook_offsets[e] = 1;
  p.deme_selector_types = {0};
  p.deme_selector_offsets = {0, 0};
  p.python_callback_slots = {slot};
  p.op_offsets = {0, 1};
  p.op_types_data = {static_cast<std::int64_t>(HookOpKind::set_param)};
  p.zidx_offsets_data = {0, 0};
  p.age_offsets_data = {0, 0};
  p.sex_masks_data = {1, 1};
  p.params_data = {0.0};
  p.condition_offsets_data = {0, 0};
  p.sp_param_ids = {param_id};
  p.sp_every = {1};
  p.sp_start = {0};
  p.rpn_offsets = {0, 1};
  p.rpn_kinds = {static_cast<std::int64_t>(RpnTokenKind::literal)};
  p.rpn_payload = {0};
  p.sp_literals = {value};
  p.convert_source_z = {0};
  p.convert_target_z = {0};
  p.convert_offsets = {0, 0};
  p.clear_offsets = {0, 0};
  p.has_set_param = true;
  return p;
}

std::shared_ptr<HistoryStore> bound_store(ParameterLogRef log) {
  auto store = HistoryStore::create(1 + 4 + 2, PopulationDims{1, 2, 2, 1}, true, std::nullopt);
  store->lock().bind_log(std::move(log));
  return store;
}

TEST(AgeStructuredSession, ExplicitEventRowsGoToTheBoundPrimaryLog) {
  AgeStructuredSession s = tiny_session();
  ParameterLogRef log = ParameterLogStore::create();
  s.history = bound_store(log);
  s.hook_program = one_hook(HookEvent::finish, 1, 3.0);
  Result<std::int32_t> r = trigger_session_event(s, 3, 0);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 0);
  EXPECT_TRUE(s.eco_journal.empty());
  std::vector<LogEntry> entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "eggs_per_female");
  EXPECT_EQ(entries[0].event, "finish");
  EXPECT_EQ(entries[0].tick, 0);
  EXPECT_EQ(entries[0].old_value, 2.0);
  EXPECT_EQ(entries[0].new_value, 3.0);
  EXPECT_EQ(entries[0].deme, 0u);
}

TEST(AgeStructuredSession, SingleTickKeepsItsRowsInTheJournalWithABoundStore) {
  AgeStructuredSession s = tiny_session();
  ParameterLogRef log = ParameterLogStore::create();
  s.history = bound_store(log);
  s.hook_program = one_hook(HookEvent::early, 0, 50.0);
  Result<std::int32_t> r = tick_session(s, 0);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(s.eco_journal.size(), 1u);
  EXPECT_EQ(s.eco_journal[0].phase_cursor, 2u);
  EXPECT_EQ(log->size(), 0u);
  EXPECT_EQ(s.history->lock().size(), 0u);  // a tick records no row
}

// Stand-in for a successful transactional callback that changed its
// transaction: a genetics candidate in the context and a queued candidate.
Result<std::int32_t> committing_runner(const DemeCall& call, std::int64_t, std::uint64_t, void*) {
  GeneticsTensors g = call.context->genetics_in_force();
  g.offspring_tensor = {0.5};
  call.context->genetics_candidate = g;
  if (!call.callback_queue) return Error::runtime("the call has no callback queue");
  DemeCandidate candidate;
  candidate.ecology = *call.context->ecology;
  candidate.deme = call.deme;
  candidate.genetics = g;
  upsert_candidate(*call.callback_queue, std::move(candidate));
  return std::int32_t{0};
}

TEST(AgeStructuredSession, TickInstallsTheCandidateAndDropsTheQueue) {
  testing::CallbackRunnerScope scope(&committing_runner);
  AgeStructuredSession s = tiny_session();
  s.hook_program = one_hook(HookEvent::first, 0, 0.0, 0);
  Result<std::int32_t> r = tick_session(s, 0);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(s.genetics.offspring_tensor, (std::vector<double>{0.5}));
  EXPECT_EQ(s.callback_queue.size(), 0u);
  // Reproduction of this tick already used the candidate: 8 eggs viable of
  // 16, 4 + 4 newborns, 2 + 2 after survival.
  EXPECT_EQ(s.individual_count, (std::vector<double>{0.0, 2.0, 0.0, 2.0}));
  EXPECT_EQ(s.state_tick, 1);
  EXPECT_EQ(s.execution_state, ExecutionState::Ready);
}

TEST(AgeStructuredSession, ExplicitEventInstallsTheCandidateAndKeepsTheQueue) {
  testing::CallbackRunnerScope scope(&committing_runner);
  AgeStructuredSession s = tiny_session();
  s.hook_program = one_hook(HookEvent::late, 0, 0.0, 0);
  Result<std::int32_t> r = trigger_session_event(s, 2, 5);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(s.genetics.offspring_tensor, (std::vector<double>{0.5}));
  const CallbackQueue& queued = s.callback_queue;
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].deme, 5u);
  EXPECT_EQ(s.state_tick, 0);
}

TEST(AgeStructuredSession, ConstructionChecksNewAdultAgeLast) {
  AgeStructuredSession ok = tiny_session();
  Blueprint bp = ok.blueprint;
  bp.new_adult_age = 3;
  bp.adult_ages = {};
  Result<AgeStructuredSession> bad =
      make_age_structured_session(bp, ok.ecology_params, ok.genetics, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Value);
  EXPECT_EQ(bad.error().message, "Blueprint.new_adult_age 3 is outside [0, 2]");
  GeneticsTensors short_genetics = ok.genetics;
  short_genetics.meiosis_map.clear();
  bad = make_age_structured_session(bp, ok.ecology_params, short_genetics, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "genetics meiosis_map: expected 2 elements, got 0");
}

}  // namespace
}  // namespace vessa
