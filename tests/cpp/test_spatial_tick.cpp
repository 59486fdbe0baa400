// The spatial tick without an interpreter: several demes run through thread
// pools of different sizes must give the same bytes, hooks included. Built
// with ThreadSanitizer by `make tsan`.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/messages.h"
#include "hooks/hook_program.h"
#include "hooks/transaction.h"
#include "kernels/thread_pool.h"
#include "hook_fixtures.h"
#include "model_fixtures.h"
#include "kernels/spatial.h"
#include "sessions/spatial.h"
#include "sessions/spatial_run.h"

namespace vessa {
namespace {

using testing::demes_ecology;
using testing::small_blueprint;
using testing::small_genetics;

constexpr std::size_t kDemes = 23;

// A ring: deme d sends to d + 1 and d + 2 (mod D).
void ring(Blueprint& bp, std::size_t n) {
  bp.n_demes = static_cast<std::int64_t>(n);
  bp.migration_indptr.clear();
  bp.migration_dest_idx.clear();
  bp.migration_weights.clear();
  for (std::size_t d = 0; d <= n; ++d) bp.migration_indptr.push_back(static_cast<std::int64_t>(2 * d));
  for (std::size_t d = 0; d < n; ++d) {
    bp.migration_dest_idx.push_back(static_cast<std::int64_t>((d + 1) % n));
    bp.migration_dest_idx.push_back(static_cast<std::int64_t>((d + 2) % n));
    bp.migration_weights.push_back(0.7);
    bp.migration_weights.push_back(0.3);
  }
}

SpatialSession make_session(bool stochastic, bool continuous, std::uint64_t seed) {
  Blueprint bp = small_blueprint();
  bp.stochastic = stochastic;
  bp.continuous_sampling = continuous;
  ring(bp, kDemes);
  EcologyParams eco = demes_ecology(kDemes);
  // Growth modes 0..4 as the fixture sets them, calibrated rates kept sane.
  for (std::size_t d = 0; d < kDemes; ++d) {
    for (std::size_t i = 0; i < 6; ++i) {
      eco.survival_rates[d * 6 + i] = 0.6 + 0.01 * static_cast<double>(d % 7);
      eco.mating_rates[d * 6 + i] = 1.0;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      eco.reproduction_rates[d * 3 + i] = i == 0 ? 0.0 : 1.0;
      eco.fertility[d * 3 + i] = i == 0 ? 0.0 : 1.0;
      eco.competition_weights[d * 3 + i] = 1.0;
    }
  }
  eco.migration_rate.assign(kDemes * 6, 0.15);
  std::vector<GeneticsTensors> bank{small_genetics(), small_genetics()};
  bank[1].fecundity_fitness = {0.5, 0.5, 1.0, 1.0};
  std::vector<std::uint64_t> ids(kDemes);
  for (std::size_t d = 0; d < kDemes; ++d) ids[d] = d % 2;
  std::vector<double> counts(kDemes * 12), sperm(kDemes * 12, 0.0);
  for (std::size_t i = 0; i < counts.size(); ++i)
    counts[i] = static_cast<double>((i * 37) % 101) + (i % 12 < 6 ? 5.0 : 3.0);
  return assemble_spatial_session(std::move(bp), std::move(eco), std::move(bank), std::move(ids),
                                  std::move(counts), std::move(sperm), 0, false, false, seed);
}

// One hook per op: a set_param of a literal in `event`, or a stop when the
// selected cell is above -1 (always), each for a list of demes.
struct SimpleHook {
  std::int64_t event;
  HookOpKind kind;
  double value;
  std::vector<std::int64_t> demes;
};

HookProgram program_of(const std::vector<SimpleHook>& hooks) {
  HookProgram p;
  p.n_events = 4;
  p.n_hooks = static_cast<std::int64_t>(hooks.size());
  p.hook_offsets = {0};
  for (std::int64_t e = 0; e < 4; ++e) {
    std::int64_t n = 0;
    for (const SimpleHook& h : hooks) n += h.event == e;
    p.hook_offsets.push_back(p.hook_offsets.back() + n);
  }
  for (auto* offs : {&p.op_offsets, &p.deme_selector_offsets, &p.zidx_offsets_data,
                     &p.age_offsets_data, &p.condition_offsets_data, &p.rpn_offsets,
                     &p.convert_offsets, &p.clear_offsets})
    offs->assign(1, 0);
  auto close = [](std::vector<std::int64_t>& offs, std::int64_t n) { offs.push_back(offs.back() + n); };
  for (std::int64_t e = 0; e < 4; ++e) {
    for (const SimpleHook& h : hooks) {
      if (h.event != e) continue;
      p.deme_selector_types.push_back(3);  // a list of demes
      p.deme_selector_data.insert(p.deme_selector_data.end(), h.demes.begin(), h.demes.end());
      close(p.deme_selector_offsets, static_cast<std::int64_t>(h.demes.size()));
      p.python_callback_slots.push_back(-1);
      close(p.op_offsets, 1);
      p.op_types_data.push_back(static_cast<std::int64_t>(h.kind));
      p.params_data.push_back(h.kind == HookOpKind::set_param ? 0.0 : -1.0);
      p.zidx_data.push_back(0);
      close(p.zidx_offsets_data, 1);
      p.age_data.push_back(1);
      close(p.age_offsets_data, 1);
      p.sex_masks_data.push_back(1);
      p.sex_masks_data.push_back(1);
      close(p.condition_offsets_data, 0);
      p.sp_param_ids.push_back(0);
      p.sp_every.push_back(1);
      p.sp_start.push_back(0);
      if (h.kind == HookOpKind::set_param) {
        p.rpn_kinds.push_back(static_cast<std::int64_t>(RpnTokenKind::literal));
        p.rpn_payload.push_back(static_cast<std::int64_t>(p.sp_literals.size()));
        p.sp_literals.push_back(h.value);
        close(p.rpn_offsets, 1);
        p.has_set_param = true;
      } else {
        close(p.rpn_offsets, 0);
      }
      p.convert_source_z.push_back(0);
      p.convert_target_z.push_back(0);
      close(p.convert_offsets, 0);
      close(p.clear_offsets, 0);
    }
  }
  return p;
}

struct RunResult {
  std::vector<double> counts, sperm, columns;
  std::vector<std::uint64_t> words;
  std::vector<SpatialJournalRow> journal;
  std::int64_t tick = 0;
  std::uint64_t phase = 0;
  ExecutionState state = ExecutionState::Ready;
};

RunResult run_with(std::size_t workers, bool stochastic, bool continuous, bool hooks, int ticks) {
  ThreadPool pool(workers);
  SpatialSession s = make_session(stochastic, continuous, 99);
  if (hooks)
    install_spatial_hook_program(
        s, program_of({{0, HookOpKind::set_param, 800.0, {1, 4, 9}},
                       {1, HookOpKind::set_param, 1200.0, {2, 9, 17}}}));
  for (int t = 0; t < ticks; ++t) {
    Result<std::int64_t> r = run_spatial_tick(s, pool);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (r.ok()) {
      EXPECT_EQ(r.value(), t + 1);
    }
  }
  RunResult out;
  out.counts = s.individual_count_all;
  out.sperm = s.sperm_storage_all;
  out.columns = s.ecology_columns.carrying_capacity;
  for (const RngStream& r : s.rng_streams)
    for (std::uint64_t w : r.words()) out.words.push_back(w);
  out.journal = s.eco_journal;
  out.tick = s.tick;
  out.phase = s.phase_cursor;
  out.state = s.execution_state;
  return out;
}

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Mode {
  bool stochastic, continuous, hooks;
};

class SpatialTickModes : public ::testing::TestWithParam<Mode> {};

TEST_P(SpatialTickModes, SameBytesForEveryWorkerCount) {
  const Mode m = GetParam();
  const RunResult ref = run_with(1, m.stochastic, m.continuous, m.hooks, 4);
  for (std::size_t workers : {2u, 3u, 8u}) {
    const RunResult got = run_with(workers, m.stochastic, m.continuous, m.hooks, 4);
    EXPECT_TRUE(same_bytes(ref.counts, got.counts)) << workers;
    EXPECT_TRUE(same_bytes(ref.sperm, got.sperm)) << workers;
    EXPECT_TRUE(same_bytes(ref.columns, got.columns)) << workers;
    EXPECT_EQ(ref.words, got.words) << workers;
    ASSERT_EQ(ref.journal.size(), got.journal.size());
    for (std::size_t i = 0; i < ref.journal.size(); ++i) {
      EXPECT_EQ(ref.journal[i].deme, got.journal[i].deme);
      EXPECT_EQ(ref.journal[i].row, got.journal[i].row);
    }
    EXPECT_EQ(got.tick, 4);
    EXPECT_EQ(got.state, ExecutionState::Ready);
  }
  if (m.hooks) {
    // Deme 9 commits 800 at "first" and 1200 at "early" on the first tick.
    ASSERT_FALSE(ref.journal.empty());
    EXPECT_EQ(ref.journal[0].deme, 1u);
    EXPECT_EQ(ref.columns[9], 1200.0);
    EXPECT_EQ(ref.columns[1], 800.0);
    EXPECT_EQ(ref.columns[0], 1000.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SpatialTickModes,
                         ::testing::Values(Mode{false, false, false}, Mode{true, false, false},
                                           Mode{true, true, false}, Mode{true, false, true},
                                           Mode{false, false, true}));

TEST(SpatialTick, StopsMergeTheLowestPhaseAndFreezeTheTick) {
  for (std::size_t workers : {1u, 4u}) {
    ThreadPool pool(workers);
    SpatialSession s = make_session(true, false, 5);
    install_spatial_hook_program(s, program_of({{2, HookOpKind::stop_if_above, 0.0, {3, 11}},
                                                {1, HookOpKind::stop_if_above, 0.0, {20}}}));
    const std::vector<double> before = s.individual_count_all;
    Result<std::int64_t> r = run_spatial_tick(s, pool);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), 0);
    EXPECT_EQ(s.execution_state, ExecutionState::Stopped);
    EXPECT_EQ(s.phase_cursor, 2u);  // deme 20 stopped at "early", 3 and 11 at "late"
    // Each deme's outcome carries its own phase; the demes that ran on have none.
    ASSERT_EQ(s.work.outcomes.size(), kDemes);
    for (std::size_t d = 0; d < kDemes; ++d) {
      const std::optional<std::uint64_t> want =
          d == 20 ? std::optional<std::uint64_t>(2)
                  : d == 3 || d == 11 ? std::optional<std::uint64_t>(4) : std::nullopt;
      EXPECT_EQ(s.work.outcomes[d].phase, want) << d;
    }
    EXPECT_FALSE(same_bytes(before, s.individual_count_all));
    Result<std::int64_t> again = run_spatial_tick(s, pool);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(again.error().message, kNotReadyMessage);
  }
}

TEST(SpatialTick, FirstFailingDemeDecides) {
  ThreadPool pool(4);
  SpatialSession s = make_session(false, false, 5);
  install_spatial_hook_program(s, program_of({{0, HookOpKind::set_param, 2000.0, {0}},
                                              {0, HookOpKind::set_param, -5.0, {6}},
                                              {0, HookOpKind::set_param, -7.0, {12}},
                                              {0, HookOpKind::set_param, 3000.0, {14}}}));
  Result<std::int64_t> r = run_spatial_tick(s, pool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Kernel);
  EXPECT_EQ(r.error().message,
            "set_param value out of bounds: 'carrying_capacity' requires a value in [0, "
            "1000000000000], got -5 (tick 0)");
  EXPECT_EQ(s.execution_state, ExecutionState::Failed);
  EXPECT_EQ(s.phase_cursor, 0u);
  // Rows of deme 0 stay, deme 14's are dropped; nothing is written back.
  ASSERT_EQ(s.eco_journal.size(), 1u);
  EXPECT_EQ(s.eco_journal[0].deme, 0u);
  EXPECT_EQ(s.eco_journal[0].row.new_value, 2000.0);
  EXPECT_EQ(s.ecology_columns.carrying_capacity[0], 1000.0);
  EXPECT_EQ(s.tick, 0);
}

// Stand-in for a transactional callback at "first" that changes its
// transaction at every even deme: carrying capacity 10 * deme + 1, and at
// deme 4 a fecundity fitness no variant has. A deme's candidate must come
// back in its outcome, so its call has no callback queue.
Result<std::int32_t> committing_runner(const DemeCall& call, std::int64_t, std::uint64_t, void*) {
  if (call.callback_queue) return Error::runtime("a deme's call has a callback queue");
  if (call.deme % 2 != 0) return std::int32_t{0};
  TransactionPayload p = make_transaction_payload(*call.context, call.individual_count,
                                                  call.sperm_storage, call.rng);
  p.touched = true;
  p.ecology.carrying_capacity = {10.0 * static_cast<double>(call.deme) + 1.0};
  if (call.deme == 4) p.genetics.fecundity_fitness = {0.25, 0.25, 1.0, 1.0};
  VESSA_TRY(commit_transaction(p, std::nullopt, call));
  return std::int32_t{0};
}

TEST(SpatialTick, CallbackCandidatesComeBackInTheOutcomes) {
  testing::CallbackRunnerScope scope(&committing_runner);
  ThreadPool pool(4);
  SpatialSession s = make_session(false, false, 5);
  install_spatial_hook_program(s, testing::callback_hook(HookEvent::first));
  ASSERT_EQ(deme_phase_mode(s), DemePhaseMode::Sequential);
  Result<std::int64_t> r = run_spatial_tick(s, pool);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 1);
  EXPECT_EQ(s.execution_state, ExecutionState::Ready);
  for (std::size_t d = 0; d < kDemes; ++d) {
    const double want = d % 2 == 0 ? 10.0 * static_cast<double>(d) + 1.0
                                   : 1000.0 + 100.0 * static_cast<double>(d);
    EXPECT_EQ(s.ecology_columns.carrying_capacity[d], want) << d;
    // Every candidate was taken over by the merge.
    EXPECT_FALSE(s.work.outcomes[d].candidate) << d;
  }
  // Even demes held variant 0: the unchanged candidates match it, deme 4's is
  // appended.
  ASSERT_EQ(s.tensor_bank.size(), 3u);
  EXPECT_EQ(s.tensor_bank[2].fecundity_fitness, (std::vector<double>{0.25, 0.25, 1.0, 1.0}));
  for (std::size_t d = 0; d < kDemes; ++d)
    EXPECT_EQ(s.deme_variant_ids[d], d == 4 ? 2u : d % 2) << d;
  EXPECT_EQ(s.phase_cursor, 0u);
}

// While `g_breaks`: commits a candidate at deme 0, then breaks an invariant
// at deme 1. Afterwards: does nothing.
bool g_breaks = true;
Result<std::int32_t> throwing_runner(const DemeCall& call, std::int64_t, std::uint64_t, void*) {
  if (!g_breaks || call.deme > 1) return std::int32_t{0};
  if (call.deme == 0) return committing_runner(call, 0, 0, nullptr);
  invariant_failure("broken callback");
}

// A throw ends every spatial entry point Failed, and what the thrown call
// had committed is settled by no later call.
TEST(SpatialTick, AThrowFailsTheSessionAndLeavesNothingForTheNextTick) {
  testing::CallbackRunnerScope scope(&throwing_runner);
  g_breaks = true;
  ThreadPool pool(2);
  SpatialSession s = make_session(false, false, 5);
  install_spatial_hook_program(s, testing::callback_hook(HookEvent::first));
  EXPECT_THROW((void)run_spatial_tick(s, pool), InvariantFailure);
  EXPECT_EQ(s.execution_state, ExecutionState::Failed);
  EXPECT_EQ(s.tick, 0);

  ASSERT_TRUE(install_spatial_state(s, std::vector<double>(s.individual_count_all),
                                    std::vector<double>(s.sperm_storage_all), 0)
                  .ok());
  EXPECT_THROW((void)trigger_spatial_deme_event(s, 1, 0), InvariantFailure);
  EXPECT_EQ(s.execution_state, ExecutionState::Failed);

  ASSERT_TRUE(install_spatial_state(s, std::vector<double>(s.individual_count_all),
                                    std::vector<double>(s.sperm_storage_all), 0)
                  .ok());
  g_breaks = false;  // the same program, its callback now harmless
  Result<std::int64_t> r = run_spatial_tick(s, pool);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Deme 0's candidate of the thrown tick was never installed.
  EXPECT_EQ(s.ecology_columns.carrying_capacity[0], 1000.0);
  EXPECT_EQ(s.tensor_bank.size(), 2u);
  EXPECT_EQ(s.execution_state, ExecutionState::Ready);
}

TEST(SpatialTick, InternMatchesElementwise) {
  std::vector<GeneticsTensors> bank{small_genetics()};
  GeneticsTensors negzero = small_genetics();
  negzero.meiosis_map[0] = 0.0;
  bank[0].meiosis_map[0] = -0.0;
  EXPECT_EQ(intern_genetics_variant(bank, std::move(negzero)), 0u);
  GeneticsTensors other = small_genetics();
  other.male_ztype_compatibility[1] = 0.25;
  EXPECT_EQ(intern_genetics_variant(bank, GeneticsTensors(other)), 1u);
  EXPECT_EQ(intern_genetics_variant(bank, GeneticsTensors(other)), 1u);
  GeneticsTensors nan = small_genetics();
  nan.viability_fitness[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(intern_genetics_variant(bank, GeneticsTensors(nan)), 2u);
  EXPECT_EQ(intern_genetics_variant(bank, GeneticsTensors(nan)), 3u);
  GeneticsTensors shorter = small_genetics();
  shorter.female_ztype_compatibility.pop_back();
  EXPECT_EQ(intern_genetics_variant(bank, std::move(shorter)), 4u);
  EXPECT_EQ(bank.size(), 5u);
}

// The restore takes the newest checkpoint of the tick, drops every one after
// it by position, and gives a stream stored as four zero words (which
// xoshiro cannot step) the stream of seed 0, the rule of every restore.
TEST(SpatialCheckpoint, RestoreTakesTheNewestAndMendsZeroStreams) {
  SpatialSession s = make_session(true, false, 11);
  const std::vector<RngStream> seeded = s.rng_streams;
  s.rng_streams[1] = RngStream{};
  EXPECT_EQ(store_spatial_checkpoint(s), 0);  // [0]: a zero stream at deme 1
  s.rng_streams = seeded;
  s.individual_count_all[0] = 123.0;
  store_spatial_checkpoint(s);  // [1]: tick 0 again, newer
  s.tick = 5;
  store_spatial_checkpoint(s);  // [2]: tick 5
  s.tick = 0;
  store_spatial_checkpoint(s);  // [3]: tick 0, newest
  ASSERT_EQ(s.checkpoints.size(), 4u);

  s.rng_streams[1] = RngStream{};
  s.individual_count_all[0] = 0.5;
  s.tick = 9;
  Result<std::optional<std::int64_t>> r = restore_spatial_checkpoint(s, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::optional<std::int64_t>(5));
  EXPECT_EQ(s.tick, 5);
  EXPECT_EQ(s.individual_count_all[0], 123.0);
  EXPECT_EQ(s.rng_streams, seeded);
  ASSERT_EQ(s.checkpoints.size(), 3u);  // the newer tick-0 one is gone

  r = restore_spatial_checkpoint(s, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.individual_count_all[0], 123.0);  // [1], not [0]
  ASSERT_EQ(s.checkpoints.size(), 2u);

  // Only the first holds the zero stream; cut back to it, it is restored.
  s.checkpoints.cut_after(0);
  r = restore_spatial_checkpoint(s, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.rng_streams[1], seed_rng_stream(0));
  EXPECT_EQ(s.rng_streams[0], seeded[0]);
  EXPECT_EQ(s.rng_streams[2], seeded[2]);
  EXPECT_EQ(restore_spatial_checkpoint(s, 7).value(), std::nullopt);
}

}  // namespace
}  // namespace vessa

namespace vessa {
namespace {

// The forms spread over a pool give the serial forms' bytes, on a graph with
// self edges, repeated edges, demes without edges and unequal weights.
TEST(SpatialMigrationOnAPool, SameBytesAsTheSerialForms) {
  const std::size_t D = 9, A = 3, Z = 2;
  std::vector<std::int64_t> indptr{0}, dest;
  std::vector<double> weights;
  for (std::size_t g = 0; g < D; ++g) {
    if (g % 4 != 3) {
      for (std::size_t j = 0; j < 1 + g % 3; ++j) {
        dest.push_back(static_cast<std::int64_t>((g * 5 + j * 2) % D));
        weights.push_back(0.1 + 0.07 * static_cast<double>(j + g));
      }
      if (g % 2 == 0) {  // a self edge and a repeated edge
        dest.push_back(static_cast<std::int64_t>(g));
        weights.push_back(0.05);
        dest.push_back(dest[dest.size() - 2]);
        weights.push_back(0.03);
      }
    }
    indptr.push_back(static_cast<std::int64_t>(dest.size()));
  }
  std::vector<double> counts(D * 2 * A * Z), sperm(D * A * Z * Z), rate(D * 2 * A);
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = 20.0 + static_cast<double>((i * 13) % 31);
  for (std::size_t i = 0; i < sperm.size(); ++i) sperm[i] = static_cast<double>((i * 7) % 5);
  for (std::size_t i = 0; i < rate.size(); ++i) rate[i] = 0.05 * static_cast<double>(i % 7);
  const MigrationInput in{counts, sperm, CsrGraph{indptr, dest, weights}, rate,
                          MigrationDims{D, A, Z}};
  for (SamplingMode mode : {SamplingMode::Expected, SamplingMode::Integer, SamplingMode::Continuous}) {
    std::vector<double> want_c(counts.size()), want_s(sperm.size());
    std::vector<RngStream> want_streams = seed_deme_streams(17, 0, D);
    MigrationScratch scratch;
    if (mode == SamplingMode::Expected) {
      ASSERT_TRUE(csr_migration_deterministic(in, {want_c, want_s}).ok());
    } else {
      scratch.reserve_degree(8);
      ASSERT_TRUE(csr_migration_stochastic(want_streams, in, mode, scratch, {want_c, want_s}).ok());
    }
    for (std::size_t workers : {1u, 3u, 8u}) {
      ThreadPool pool(workers);
      std::vector<double> got_c(counts.size(), -1.0), got_s(sperm.size(), -1.0);
      std::vector<RngStream> streams = seed_deme_streams(17, 0, D);
      MigrationScratch w;
      if (mode == SamplingMode::Expected) {
        ASSERT_TRUE(csr_migration_deterministic(in, {got_c, got_s}, w, pool).ok());
      } else {
        ASSERT_TRUE(csr_migration_stochastic(streams, in, mode, w, {got_c, got_s}, pool).ok());
        for (std::size_t g = 0; g < D; ++g) EXPECT_EQ(streams[g].words(), want_streams[g].words());
      }
      EXPECT_TRUE(same_bytes(got_c, want_c)) << workers;
      EXPECT_TRUE(same_bytes(got_s, want_s)) << workers;
    }
  }
  // The checks come first, with the serial forms' messages.
  ThreadPool pool(2);
  MigrationScratch w;
  std::vector<double> oc(counts.size()), os(sperm.size());
  const MigrationInput short_rate{counts, sperm, CsrGraph{indptr, dest, weights},
                                  std::span<const double>(rate).first(3), MigrationDims{D, A, Z}};
  Status st = csr_migration_deterministic(short_rate, {oc, os}, w, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "migration rate length 3 does not match (n_demes, 2, n_ages) = 54");
}

}  // namespace
}  // namespace vessa

namespace vessa {
namespace {

// A graph by its out-edge lists.
struct EdgeLists {
  std::vector<std::int64_t> indptr{0}, dest;
  std::vector<double> weights;
  void deme(std::initializer_list<std::pair<std::int64_t, double>> edges) {
    for (const auto& [d, w] : edges) {
      dest.push_back(d);
      weights.push_back(w);
    }
    indptr.push_back(static_cast<std::int64_t>(dest.size()));
  }
};

// One destination fed by many sources (with repeated and self edges), demes
// without edges, far-reaching edges, odd weights; states with -0.0, virgins a
// rounding step below zero and far below it, rates of 0, -0.0, above 1 and
// NaN. The deterministic form on a pool keeps the serial bytes for every
// worker count, with one scratch reused across graphs and pools.
TEST(SpatialMigrationOnAPool, DeterministicBytesOnUnevenGraphs) {
  volatile double zero = 0.0;
  const double nan = zero / zero;  // the platform's own NaN, as arithmetic makes it
  const double inf = 1.0 / zero;
  std::vector<std::pair<std::size_t, EdgeLists>> graphs;
  {
    EdgeLists g;  // a hub: every deme sends to deme 7
    for (std::int64_t d = 0; d < 40; ++d) {
      if (d == 7)
        g.deme({{7, 0.2}, {0, 0.1}, {7, 0.05}});
      else if (d == 20 || d == 39)
        g.deme({});
      else
        g.deme({{7, 0.3}, {(d + 1) % 40, 0.25}, {7, 0.125}});
    }
    graphs.emplace_back(40, g);
  }
  {
    EdgeLists g;  // far edges, a third of the demes without any
    for (std::int64_t d = 0; d < 37; ++d) {
      if (d % 3 == 2)
        g.deme({});
      else
        g.deme({{(d * 11) % 37, 0.4}, {(d * 11) % 37, 0.0}, {(d + 20) % 37, -0.1},
                {(d * 5 + 1) % 37, 1.5}});
    }
    graphs.emplace_back(37, g);
  }
  {
    EdgeLists g;  // one deme on itself
    g.deme({{0, 0.3}, {0, 0.6}});
    graphs.emplace_back(1, g);
  }
  {
    EdgeLists g;  // no edges at all
    for (int d = 0; d < 10; ++d) g.deme({});
    graphs.emplace_back(10, g);
  }
  {
    EdgeLists g;  // a ring with a non-finite weight
    for (std::int64_t d = 0; d < 50; ++d)
      g.deme({{(d + 1) % 50, d == 13 ? inf : 0.5}, {(d + 49) % 50, d == 30 ? nan : 0.5}});
    graphs.emplace_back(50, g);
  }

  const std::size_t A = 3, Z = 3;
  MigrationScratch scratch;
  std::vector<ThreadPool*> pools;
  for (std::size_t workers : {2u, 3u, 5u, 8u}) pools.push_back(new ThreadPool(workers));
  for (const auto& [D, g] : graphs) {
    std::vector<double> counts(D * 2 * A * Z), sperm(D * A * Z * Z), rate(D * 2 * A);
    for (std::size_t i = 0; i < counts.size(); ++i)
      counts[i] = i % 11 == 4 ? -0.0 : 10.0 + static_cast<double>((i * 13) % 31) / 8.0;
    for (std::size_t i = 0; i < sperm.size(); ++i)
      sperm[i] = i % 7 == 3 ? -0.0 : static_cast<double>((i * 7) % 5) / 3.0;
    // Female class (deme 0, age 1, ztype 0): virgins just below zero (noise);
    // (deme 0, age 2, ztype 1): far below zero.
    counts[1 * Z + 0] = sperm[(1 * Z + 0) * Z + 0] + sperm[(1 * Z + 0) * Z + 1] +
                        sperm[(1 * Z + 0) * Z + 2] - 1e-12;
    counts[2 * Z + 1] = -3.0;
    if (D > 3) counts[3 * 2 * A * Z + 5] = nan;
    const double rates[] = {0.1, 0.0, -0.0, 1.25, 0.35, nan, 0.05};
    for (std::size_t i = 0; i < rate.size(); ++i) rate[i] = rates[i % 7];
    const MigrationInput in{counts, sperm, CsrGraph{g.indptr, g.dest, g.weights}, rate,
                            MigrationDims{D, A, Z}};
    std::vector<double> want_c(counts.size()), want_s(sperm.size());
    ASSERT_TRUE(csr_migration_deterministic(in, {want_c, want_s}).ok());
    for (ThreadPool* pool : pools) {
      std::vector<double> got_c(counts.size(), 7.0), got_s(sperm.size(), 7.0);
      ASSERT_TRUE(csr_migration_deterministic(in, {got_c, got_s}, scratch, *pool).ok());
      EXPECT_TRUE(same_bytes(got_c, want_c)) << D << " demes, " << pool->workers() << " workers";
      EXPECT_TRUE(same_bytes(got_s, want_s)) << D << " demes, " << pool->workers() << " workers";
    }
  }
  for (ThreadPool* pool : pools) delete pool;
}

}  // namespace
}  // namespace vessa

namespace vessa {
namespace {

// One scratch kept across calls (as a session keeps it) follows the graph it
// is given: a graph with the same lengths but other destinations, weights
// changed alone, a graph that fails the contents check after one that
// passed, and the first graph again all give the serial forms' bytes and
// messages, for the deterministic and the drawn forms.
TEST(SpatialMigrationOnAPool, ScratchFollowsTheGraph) {
  const std::size_t D = 13, A = 2, Z = 3;
  auto ring = [&](std::size_t step) {
    std::vector<std::int64_t> dest;
    for (std::size_t g = 0; g < D; ++g) {
      dest.push_back(static_cast<std::int64_t>((g + step) % D));
      dest.push_back(static_cast<std::int64_t>((g + D - step) % D));
    }
    return dest;
  };
  std::vector<std::int64_t> indptr;
  for (std::size_t g = 0; g <= D; ++g) indptr.push_back(static_cast<std::int64_t>(2 * g));
  const std::vector<double> even(2 * D, 0.5);
  std::vector<double> uneven(2 * D);
  for (std::size_t e = 0; e < uneven.size(); ++e) uneven[e] = 0.1 + 0.03 * static_cast<double>(e % 9);
  std::vector<std::int64_t> bad = ring(1);
  bad[7] = static_cast<std::int64_t>(D);
  struct Step {
    std::vector<std::int64_t> dest;
    const std::vector<double>* weights;
  };
  const std::vector<Step> steps{{ring(1), &even}, {ring(3), &even}, {ring(3), &uneven},
                                {bad, &even},     {ring(1), &even}};
  std::vector<double> counts(D * 2 * A * Z), sperm(D * A * Z * Z), rate(D * 2 * A, 0.3);
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = 9.0 + static_cast<double>((i * 7) % 13);
  for (std::size_t i = 0; i < sperm.size(); ++i) sperm[i] = static_cast<double>((i * 5) % 3);
  for (SamplingMode mode : {SamplingMode::Expected, SamplingMode::Integer, SamplingMode::Continuous}) {
    ThreadPool pool(3);
    MigrationScratch kept;
    for (const Step& st : steps) {
      const MigrationInput in{counts, sperm, CsrGraph{indptr, st.dest, *st.weights}, rate,
                              MigrationDims{D, A, Z}};
      std::vector<double> want_c(counts.size()), want_s(sperm.size());
      std::vector<double> got_c(counts.size(), 3.0), got_s(sperm.size(), 3.0);
      std::vector<RngStream> want_streams = seed_deme_streams(4, 0, D);
      std::vector<RngStream> streams = want_streams;
      Status want, got;
      if (mode == SamplingMode::Expected) {
        want = csr_migration_deterministic(in, {want_c, want_s});
        got = csr_migration_deterministic(in, {got_c, got_s}, kept, pool);
      } else {
        MigrationScratch fresh;
        want = csr_migration_stochastic(want_streams, in, mode, fresh, {want_c, want_s});
        got = csr_migration_stochastic(streams, in, mode, kept, {got_c, got_s}, pool);
      }
      ASSERT_EQ(got.ok(), want.ok());
      if (!want.ok()) {
        EXPECT_EQ(got.error().message, "migration dest_idx[7] = 13 is out of range for 13 demes");
        EXPECT_EQ(got.error().message, want.error().message);
        continue;
      }
      EXPECT_TRUE(same_bytes(got_c, want_c));
      EXPECT_TRUE(same_bytes(got_s, want_s));
      for (std::size_t g = 0; g < D; ++g) EXPECT_EQ(streams[g].words(), want_streams[g].words());
    }
  }
}

}  // namespace
}  // namespace vessa
