// The age-structured tick kernel on paths Python cannot reach through the
// population session: the hook-free path without a context (the spatial
// session's), the kernel's own phase and tick marks, and the binomial cache
// it binds to the stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hook_fixtures.h"
#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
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

// An integer-mode tick binds its scratch's binomial cache to the stream. The
// stages run on an unbound stream are the reference: ticks through a fresh
// scratch every time, through one scratch kept across ticks, and through a
// scratch warmed by another model's run (other keys in its slots) must leave
// the same counts, stored sperm and stream words after every tick.
TEST(AgeStructuredTick, IntegerTicksDrawTheSameThroughAnyCache) {
  Blueprint bp = testing::small_blueprint();
  bp.stochastic = true;
  const EcologyParams eco = testing::small_ecology();
  const GeneticsTensors gen = testing::small_genetics();
  HookProgram none = empty_hook_program();
  std::vector<double> start(12, 0.0);
  for (std::size_t i = 0; i < 12; ++i) start[i] = i % 3 == 0 ? 0.0 : 40.0 * (1.0 + i);

  struct Run {
    std::vector<double> ind;
    std::vector<double> sperm = std::vector<double>(12, 0.0);
    RngStream rng = seed_rng_stream(21);
  };
  auto tick = [&](Run& r, AgeStructuredScratch& work, std::int64_t t) {
    ScalarScratch scalars = read_scalar_scratch(eco, 0);
    const DemeCall call{.program = none,
                        .rng = r.rng,
                        .individual_count = r.ind,
                        .sperm_storage = r.sperm,
                        .n_ages = 3,
                        .n_ztypes = 2,
                        .mode = sampling_mode(bp),
                        .tick = t,
                        .deme = 0,
                        .scratch = scalars.span(),
                        .context = nullptr};
    Result<std::int32_t> res = age_structured_tick(call, bp, DemeParamsView{&eco, &gen, 0}, work);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(r.rng.binomial_cache, nullptr);  // the binding ends with the tick
  };

  AgeStructuredScratch warm;
  {
    Run other{start};
    other.rng = seed_rng_stream(5);
    for (double& v : other.ind) v = v * 3.0 + 7.0;
    for (std::int64_t t = 0; t < 20; ++t) tick(other, warm, t);
  }
  ASSERT_GT(warm.binomial_cache.misses().inversion, 0u);
  ASSERT_GT(warm.binomial_cache.misses().btpe, 0u);

  Run reference{start};
  Run fresh{start};
  Run kept{start};
  Run warmed{start};
  AgeStructuredScratch stage_work;
  AgeStructuredScratch kept_work;
  for (std::int64_t t = 0; t < 30; ++t) {
    ASSERT_TRUE(reproduction_stage(reference.rng, bp, eco, gen, 0, reference.ind,
                                   reference.sperm, stage_work)
                    .ok());
    ASSERT_TRUE(sample_survival_with_sperm_storage(reference.rng, bp, eco, gen.viability_fitness,
                                                   0, reference.ind, reference.sperm,
                                                   stage_work.survival)
                    .ok());
    aging_stage(3, 2, reference.ind, reference.sperm);
    AgeStructuredScratch once;
    tick(fresh, once, t);
    tick(kept, kept_work, t);
    tick(warmed, warm, t);
    for (const Run* r : {&fresh, &kept, &warmed}) {
      ASSERT_EQ(r->ind, reference.ind) << "tick " << t;
      ASSERT_EQ(r->sperm, reference.sperm) << "tick " << t;
      ASSERT_EQ(r->rng.words(), reference.rng.words()) << "tick " << t;
    }
  }
  EXPECT_GT(kept_work.binomial_cache.misses().inversion, 0u);
  EXPECT_GT(kept_work.binomial_cache.misses().btpe, 0u);
  EXPECT_EQ(stage_work.binomial_cache.misses().inversion, 0u);  // never bound
}

}  // namespace
}  // namespace vessa
