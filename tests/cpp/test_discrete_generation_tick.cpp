// The discrete-generation lifecycle tick on a tiny model: its phase and tick
// marks, a stop at a hook boundary, and the hook-free path without a context.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "discrete_fixtures.h"
#include "hook_fixtures.h"
#include "hooks/hook_program.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"

namespace vessa {
namespace {

using Model = testing::DiscreteModel;
using Mode = testing::DiscreteMode;

// ===========================================================================
// The tick

TEST(DiscreteTick, WorkedGenerationWithContext) {
  // 10 females mate with the 5 males; 20 eggs, 10 of each sex, which replace
  // the adults at aging.
  Model md(1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  EcoContext ctx(md.bp, md.eco, md.gen, 9, 0, 0);
  RngStream rng = seed_rng_stream(1);
  const HookProgram none = empty_hook_program();
  Result<std::int32_t> r = md.tick(rng, none, &ctx);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 0);
  EXPECT_EQ(md.ind, (std::vector<double>{0, 10, 0, 10}));
  EXPECT_EQ(ctx.phase_cursor, 5u);
  EXPECT_EQ(ctx.tick, 4);
}

TEST(DiscreteTick, StopAtLateLeavesNewbornsAndParents) {
  Model md(1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.eco.survival_rates = {0.5, 1.0, 0.5, 1.0};
  EcoContext ctx(md.bp, md.eco, md.gen, 0, 0, 0);
  RngStream rng = seed_rng_stream(1);
  const HookProgram stop =
      testing::one_op_program(HookEvent::late, HookOpKind::stop_if_below, 1e9);
  Result<std::int32_t> r = md.tick(rng, stop, &ctx);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 1);
  EXPECT_EQ(ctx.phase_cursor, 4u);
  EXPECT_EQ(md.ind, (std::vector<double>{5, 10, 5, 5}));
}

TEST(DiscreteTick, WithoutContextTheStagesReadTheView) {
  // The hook-free path of the spatial session: `first` adds 2 to every
  // class of genotype 0 (ages 0 and 1); nothing is committed or marked.
  Model md(1);
  md.F(1, 0) = 8;
  md.M(1, 0) = 2;
  const HookProgram add = testing::one_op_program(HookEvent::first, HookOpKind::add, 2.0);
  RngStream rng = seed_rng_stream(1);
  Result<std::int32_t> r = md.tick(rng, add, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 0);
  // After `first`: F = (2, 10), M = (2, 4); 10 females lay 20 eggs.
  EXPECT_EQ(md.ind, (std::vector<double>{0, 10, 0, 10}));
}

}  // namespace
}  // namespace vessa
