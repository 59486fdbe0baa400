// The age-structured tick kernel on paths Python cannot reach through the
// population session: the hook-free path without a context (the spatial
// session's), and the kernel's own phase and tick marks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hook_fixtures.h"
#include "hooks/hook_program.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "lifecycle/age_structured_tick.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

// The tiny model's records with their own state, stream and scratch.
struct TinyModel {
  Blueprint bp = testing::tiny_blueprint();
  EcologyParams eco = testing::tiny_ecology();
  GeneticsTensors gen = testing::tiny_genetics();
  std::vector<double> ind{0.0, 8.0, 0.0, 4.0};  // F0 F1 M0 M1
  std::vector<double> sperm{0.0, 0.0};
  RngStream rng = seed_rng_stream(7);
  ScalarScratch scratch = read_scalar_scratch(eco, 0);
  AgeStructuredScratch work;

  DemeParamsView view() const { return {&eco, &gen, 0}; }
  Result<std::int32_t> tick(const HookProgram& p, EcoContext* ctx, std::int64_t t = 3) {
    const DemeCall call{.program = p,
                        .rng = rng,
                        .individual_count = ind,
                        .sperm_storage = sperm,
                        .n_ages = 2,
                        .n_ztypes = 1,
                        .mode = sampling_mode(bp),
                        .tick = t,
                        .deme = 0,
                        .scratch = scratch.span(),
                        .context = ctx};
    return age_structured_tick(call, bp, view(), work);
  }
};

TEST(AgeStructuredTick, CompletedTickWithContextEndsInAgingPhase) {
  TinyModel m;
  HookProgram none = empty_hook_program();
  EcoContext ctx(m.bp, m.eco, m.gen, 9, 0, 0);
  Result<std::int32_t> r = m.tick(none, &ctx, 3);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 0);
  EXPECT_EQ(ctx.phase_cursor, 5u);
  EXPECT_EQ(ctx.tick, 3);  // the argument, not the next tick
  // Reproduction: 8 virgins mate, 16 eggs -> 8 + 8 newborns. Survival halves
  // every class (stored sperm with its female), aging moves age 0 up.
  EXPECT_EQ(m.ind, (std::vector<double>{0.0, 4.0, 0.0, 4.0}));
  EXPECT_EQ(m.sperm, (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(ctx.journal.empty());
}

TEST(AgeStructuredTick, StopAtLateSkipsAgingWithCursorFour) {
  TinyModel m;
  HookProgram stop = testing::one_op_program(HookEvent::late, HookOpKind::stop_if_below, 1e9);
  EcoContext ctx(m.bp, m.eco, m.gen, 0, 0, 0);
  Result<std::int32_t> r = m.tick(stop, &ctx);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 1);
  EXPECT_EQ(ctx.phase_cursor, 4u);
  // After survival, before aging: newborns 4 + 4 at age 0, adults halved,
  // the females' stored sperm halved with them.
  EXPECT_EQ(m.ind, (std::vector<double>{4.0, 4.0, 4.0, 2.0}));
  EXPECT_EQ(m.sperm, (std::vector<double>{0.0, 4.0}));
}

TEST(AgeStructuredTick, WithoutContextHooksRunButNothingIsCommittedOrMarked) {
  TinyModel m;
  // `first` adds 2 to every selected class; the stages then read the view.
  HookProgram add = testing::one_op_program(HookEvent::first, HookOpKind::add, 2.0);
  m.scratch[0] = 5.0;  // a written scratch value is not committed without a context
  Result<std::int32_t> r = m.tick(add, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 0);
  // After `first`: F = (2, 10), M = (2, 6). Reproduction: 10 virgins mate,
  // 20 eggs -> 10 + 10 newborns; survival halves; aging.
  EXPECT_EQ(m.ind, (std::vector<double>{0.0, 5.0, 0.0, 5.0}));
  EXPECT_EQ(m.eco.carrying_capacity, (std::vector<double>{100.0}));
}

}  // namespace
}  // namespace vessa
