// Checkpoint capture: what a checkpoint copies, the same-tick rule and the
// single failure path; the store's list operations by tick.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/checkpoint.h"
#include "kernels/checkpoint_list.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/ecology.h"

namespace vessa {
namespace {

// One deme whose values differ from the defaults, and a context at phase 4, deme 0, tick 10 for
// pushes to read from.
struct Fixture {
  Blueprint bp;
  GeneticsTensors gen;
  EcologyParams eco;
  EcoContext ctx;
  CheckpointList<Checkpoint> store;

  Fixture() {
    eco = default_one_deme_ecology(2);
    eco.carrying_capacity = {800.0};
    eco.sex_ratio = {0.4};
    eco.growth_mode = {3};
    eco.survival_rates = {0.1, 0.2, 0.3, 0.4};
    eco.equilibrium_distribution = {1.0, 2.0, 3.0, 4.0};
    eco.equilibrium_declared = {1};
    eco.custom_slots[0]["flag"] = TypedValue::boolean(true);
    eco.custom_slots[0]["shape"] = TypedValue::tensor({2}, {1.5, -2.5});
    ctx = EcoContext(bp, eco, gen, /*phase=*/4, /*deme=*/0, /*tick=*/10);
  }
};

TEST(PushCheckpoint, CapturesACompleteIndependentCopy) {
  Fixture f;
  const std::vector<double> counts = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<double> sperm = {0.5, 0.25};
  const RngStream rng = seed_rng_stream(42);
  ASSERT_TRUE(push_checkpoint(f.store, rng, counts, sperm, 10, f.ctx).ok());
  ASSERT_EQ(f.store.size(), 1u);
  const Checkpoint& cp = f.store[0];
  EXPECT_EQ(cp.ind_flat, counts);
  EXPECT_EQ(cp.sperm_flat, sperm);
  EXPECT_EQ(cp.tick, 10);
  // The captured RNG words equal those of the stream passed in.
  EXPECT_EQ(cp.rng_words, rng.words());
  // Captured inside a running tick's context, still "Ready" at phase 0.
  EXPECT_EQ(cp.phase_cursor, 0u);
  EXPECT_EQ(cp.execution_state, ExecutionState::Ready);
  EXPECT_STREQ(execution_state_name(cp.execution_state), "Ready");
  // The fixture's carrying capacity 800 and sex ratio 0.4 sit at positions 0 and 2 of the seven
  // scalars.
  EXPECT_EQ(cp.ecology.scalars, (std::array<double, 7>{800.0, 0.0, 0.4, 0.0, 1.0, 3.0, -1.0}));
  // Tensor 0 holds the survival rates and tensor 5 the equilibrium distribution; tensor 6 comes
  // out empty.
  EXPECT_EQ(cp.ecology.tensors[0], (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(cp.ecology.tensors[5], (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  EXPECT_TRUE(cp.ecology.tensors[6].empty());
  EXPECT_EQ(cp.custom_slots, f.eco.custom_slots[0]);

  // Nothing refers back to the session's data.
  f.eco.carrying_capacity[0] = 1.0;
  f.eco.survival_rates[0] = 9.0;
  f.eco.custom_slots[0].clear();
  EXPECT_EQ(cp.ecology.scalars[0], 800.0);
  EXPECT_EQ(cp.ecology.tensors[0][0], 0.1);
  EXPECT_EQ(cp.custom_slots.size(), 2u);
}

TEST(PushCheckpoint, SameTickKeepsTheFirstCapture) {
  Fixture f;
  const std::array<std::uint64_t, 4> w1{1, 2, 3, 4}, w2{5, 6, 7, 8};
  const std::vector<double> a = {1.0, 1.0}, b = {2.0, 2.0};
  ASSERT_TRUE(push_checkpoint(f.store, w1, a, {}, 10, f.ctx).ok());
  ASSERT_TRUE(push_checkpoint(f.store, w1, a, {}, 20, f.ctx).ok());
  // This push repeats tick 10 with other words and counts; it succeeds but adds nothing, even with
  // tick 20 pushed in between.
  ASSERT_TRUE(push_checkpoint(f.store, w2, b, {}, 10, f.ctx).ok());
  ASSERT_EQ(f.store.size(), 2u);
  EXPECT_EQ(f.store[0].tick, 10);
  EXPECT_EQ(f.store[0].ind_flat, a);
  EXPECT_EQ(f.store[0].rng_words, w1);
  EXPECT_EQ(f.store[1].tick, 20);
}

TEST(PushCheckpoint, DiscreteCaptureHasNoSperm) {
  Fixture f;
  // An empty sperm span gives an empty sperm_flat, and tick -1 is stored as given.
  ASSERT_TRUE(push_checkpoint(f.store, seed_rng_stream(0), std::vector<double>{3.0, 4.0},
                              std::span<const double>{}, -1, f.ctx)
                  .ok());
  ASSERT_EQ(f.store.size(), 1u);
  EXPECT_TRUE(f.store[0].sperm_flat.empty());
  EXPECT_EQ(f.store[0].tick, -1);
}

TEST(PushCheckpoint, HoldsScalarsCommittedBeforeTheCapture) {
  Fixture f;
  // Scratch indices 0 and 2 are carrying_capacity and sex_ratio, the values checked in the capture
  // below.
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  s[0] = 250.0;
  s[2] = 0.6;
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  ASSERT_TRUE(push_checkpoint(f.store, seed_rng_stream(7), std::vector<double>{}, {}, 11, f.ctx).ok());
  EXPECT_EQ(f.store[0].ecology.scalars[0], 250.0);
  EXPECT_EQ(f.store[0].ecology.scalars[2], 0.6);
}

TEST(PushCheckpoint, EmptyParamsFailWithTheCaptureErrorAndAppendNothing) {
  Fixture f;
  EcologyParams empty;
  // Pointing the shared context at an empty record makes later captures through it fail.
  f.ctx.ecology = &empty;
  // A fresh context on the full ecology first stores an entry at tick 5, so the failure can be
  // seen to append nothing.
  ASSERT_TRUE(push_checkpoint(f.store, seed_rng_stream(1), std::vector<double>{1.0}, {}, 5,
                              EcoContext(f.bp, f.eco, f.gen, 0, 0, 5))
                  .ok());
  const Status st = push_checkpoint(f.store, seed_rng_stream(1), std::vector<double>{1.0}, {}, 6, f.ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Runtime);
  // The capture's ValueError comes back as a Runtime error with the Python type name in front of
  // its text.
  EXPECT_EQ(st.error().message, "ValueError: params column is empty (n_demes == 0)");
  ASSERT_EQ(f.store.size(), 1u);
  EXPECT_EQ(f.store[0].tick, 5);
}

// Entries told apart by their capture order, several at one tick.
struct Entry {
  std::int64_t tick;
  // Position in capture order, which tells apart entries of the same tick.
  int order;
};

CheckpointList<Entry> entries(std::initializer_list<std::int64_t> ticks) {
  CheckpointList<Entry> list;
  int order = 0;
  for (std::int64_t t : ticks) list.push_back({t, order++});
  return list;
}

std::vector<int> orders(const CheckpointList<Entry>& list) {
  std::vector<int> out;
  for (const Entry& e : list) out.push_back(e.order);
  return out;
}

TEST(CheckpointList, TheNewestOfATickIsFound) {
  const CheckpointList<Entry> list = entries({4, 7, 4, 2});
  // Tick 4 sits at positions 0 and 2; the later one, 2, is returned.
  EXPECT_EQ(list.newest_at(4), std::optional<std::size_t>(2));
  EXPECT_EQ(list.newest_at(2), std::optional<std::size_t>(3));
  EXPECT_EQ(list.newest_at(5), std::nullopt);
  EXPECT_TRUE(list.holds_tick(7));
  EXPECT_FALSE(list.holds_tick(-7));
  // An empty list finds nothing at any tick.
  EXPECT_EQ(CheckpointList<Entry>{}.newest_at(0), std::nullopt);
}

TEST(CheckpointList, DropsByTickKeepOrder) {
  // Capture order is not tick order after a restore and a rerun.
  CheckpointList<Entry> list = entries({4, 7, 1, 4, 9, 2});
  list.truncate_after(4);  // the 7 and the 9
  EXPECT_EQ(orders(list), (std::vector<int>{0, 2, 3, 5}));
  list.retain_from(2);  // the 1
  EXPECT_EQ(orders(list), (std::vector<int>{0, 3, 5}));
  // The extreme bounds drop nothing.
  list.retain_from(std::numeric_limits<std::int64_t>::min());
  list.truncate_after(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(orders(list), (std::vector<int>{0, 3, 5}));
}

TEST(CheckpointList, CutAfterDropsByPosition) {
  CheckpointList<Entry> list = entries({4, 7, 1, 4});
  list.cut_after(1);  // the later 4 goes although its tick matches the first
  EXPECT_EQ(orders(list), (std::vector<int>{0, 1}));
  list.cut_after(5);  // past the end: nothing
  EXPECT_EQ(orders(list), (std::vector<int>{0, 1}));
  list.clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace vessa
