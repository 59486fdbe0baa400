// The commit of a transactional callback into the running tick, and the
// payload it starts from, on the small model. The Python side (the object,
// its methods, the read-back of its arrays) is tested from Python.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "hooks/transaction.h"
#include "kernels/eco_context.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::demes_ecology;
using testing::small_blueprint;
using testing::small_ecology;
using testing::small_genetics;

// Members are initialised in declaration order, so the context is built over bp, eco and gen after
// they exist, and scratch is read from eco after eco is set; scratch[0] therefore starts at eco's
// carrying capacity of 1000.0, which the failure test checks is restored.
struct Tick {
  Blueprint bp = small_blueprint();
  EcologyParams eco = small_ecology();
  GeneticsTensors gen = small_genetics();
  EcoContext context{bp, eco, gen, 2, 0, 7};
  HookProgram program;
  CallbackQueue queue;
  RngStream rng = seed_rng_stream(3);
  std::vector<double> counts = std::vector<double>(12, 1.0);
  std::vector<double> sperm = std::vector<double>(12, 0.0);
  ScalarScratch scratch = read_scalar_scratch(eco, 0);

  // Each call builds a fresh payload from the current context, counts, sperm and stream, so a
  // payload taken after a commit starts from the committed values.
  TransactionPayload payload() { return make_transaction_payload(context, counts, sperm, rng); }
  // The call of deme `deme` at tick 7 over this tick's state and context,
  // queueing on `queue` unless `queued` is false.
  DemeCall call(std::uint64_t deme = 4, bool queued = true) {
    // The call binds this tick's stream, counts, sperm and scratch, so a commit through it writes
    // back into the Tick's own members; passing a null queue is how the spatial-session case
    // queues nothing.
    return deme_call(program, bp,
                     {.rng = rng, .individual_count = counts, .sperm_storage = sperm,
                      .scratch = scratch.span()},
                     {.tick = 7, .deme = deme, .context = &context,
                      .callback_queue = queued ? &queue : nullptr});
  }
  Status commit(const TransactionPayload& p, const std::optional<CandidateState>& state,
                std::uint64_t deme = 4, bool queued = true) {
    // A new DemeCall is built on every commit, so changing `deme` or `queued` needs no other
    // setup.
    return commit_transaction(p, state, call(deme, queued));
  }
};

TEST(TransactionPayload, CopiesTheContextAndTheDeme) {
  Tick t;
  // The candidate is set in the context only, not in gen, so the payload's genetics can be told
  // apart from the genetics in force.
  t.context.genetics_candidate = small_genetics();
  t.context.genetics_candidate->female_ztype_compatibility = {0.5, 0.5};
  TransactionPayload p = t.payload();
  // A fresh payload is live and untouched; only setting `touched` by hand makes a commit write
  // ecology, scratch, candidate and queue.
  EXPECT_TRUE(p.live);
  EXPECT_FALSE(p.touched);
  EXPECT_EQ(p.ecology.carrying_capacity, std::vector<double>{1000.0});
  // The tick's committed candidate, not the genetics in force.
  EXPECT_EQ(p.genetics.female_ztype_compatibility, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(p.individual_count, t.counts);
  EXPECT_EQ(p.rng, t.rng);
}

TEST(TransactionCommit, UntouchedHandsBackOnlyTheStreamAndTheState) {
  Tick t;
  TransactionPayload p = t.payload();
  // Advancing the payload's own stream makes the write-back visible: after the commit t.rng must
  // equal this advanced copy, not its seed.
  next_word(p.rng);
  const RngStream advanced = p.rng;
  // The first vector replaces the counts and the second the sperm storage, as the two checks below
  // show.
  CandidateState state{std::vector<double>(12, 2.0), std::vector<double>(12, 0.5)};
  ASSERT_TRUE(t.commit(p, state).ok());
  EXPECT_EQ(t.rng, advanced);
  EXPECT_EQ(t.counts, std::vector<double>(12, 2.0));
  EXPECT_EQ(t.sperm, std::vector<double>(12, 0.5));
  // An untouched commit sets no genetics candidate and queues nothing, even though the state was
  // written back.
  EXPECT_FALSE(t.context.genetics_candidate);
  EXPECT_EQ(t.queue.size(), 0u);

  // Without read-back arrays the live state stays.
  TransactionPayload q = t.payload();
  ASSERT_TRUE(t.commit(q, std::nullopt).ok());
  EXPECT_EQ(t.counts, std::vector<double>(12, 2.0));
}

TEST(TransactionCommit, TouchedCommitsEcologyScratchCandidateAndQueue) {
  Tick t;
  TransactionPayload p = t.payload();
  // Only a touched payload carries its ecology and genetics into the tick.
  p.touched = true;
  p.ecology.carrying_capacity = {50.0};
  p.genetics.female_ztype_compatibility = {0.25, 0.75};
  ASSERT_TRUE(t.commit(p, std::nullopt).ok());
  EXPECT_EQ(t.eco.carrying_capacity, std::vector<double>{50.0});
  // The scratch follows the committed ecology: its first entry goes from 1000.0 to 50.0 along with
  // carrying capacity.
  EXPECT_EQ(t.scratch[0], 50.0);
  ASSERT_TRUE(t.context.genetics_candidate);
  EXPECT_EQ(t.context.genetics_candidate->female_ztype_compatibility,
            (std::vector<double>{0.25, 0.75}));
  const CallbackQueue& queued = t.queue;
  ASSERT_EQ(queued.size(), 1u);
  // The queued entry records the call's default deme 4 and the ecology as committed.
  EXPECT_EQ(queued[0].deme, 4u);
  EXPECT_EQ(queued[0].ecology.carrying_capacity, std::vector<double>{50.0});
  // The commit after the event finds nothing to audit.
  ASSERT_TRUE(commit_set_param(t.context, t.scratch).ok());
  EXPECT_TRUE(t.context.journal.empty());
}

TEST(TransactionCommit, ACallThatQueuesNoCandidateLeavesItInTheContextAlone) {
  // The spatial session's calls have no queue: the same commit, nothing
  // queued.
  Tick t;
  TransactionPayload p = t.payload();
  p.touched = true;
  p.ecology.carrying_capacity = {50.0};
  p.genetics.female_ztype_compatibility = {0.25, 0.75};
  next_word(p.rng);
  const RngStream advanced = p.rng;
  // Passing false gives the call a null queue; ecology, scratch, stream and candidate commit
  // exactly as in the queued case, and only the queue stays empty.
  ASSERT_TRUE(t.commit(p, std::nullopt, 4, false).ok());
  EXPECT_EQ(t.eco.carrying_capacity, std::vector<double>{50.0});
  EXPECT_EQ(t.scratch[0], 50.0);
  EXPECT_EQ(t.rng, advanced);
  ASSERT_TRUE(t.context.genetics_candidate);
  EXPECT_EQ(t.context.genetics_candidate->female_ztype_compatibility,
            (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(t.queue.size(), 0u);
}

TEST(TransactionCommit, TouchedDropsTheContextsRecordOfItsLastCommit) {
  // The ecology in force changes under the record; an untouched one leaves it.
  Tick t;
  // This makes the context remember a commit that matches the current scratch.
  ASSERT_TRUE(commit_set_param(t.context, t.scratch).ok());
  ASSERT_TRUE(t.context.holds_committed(t.scratch.span()));
  // An untouched commit keeps that record, since the ecology in force did not change.
  ASSERT_TRUE(t.commit(t.payload(), std::nullopt).ok());
  EXPECT_TRUE(t.context.holds_committed(t.scratch.span()));
  TransactionPayload p = t.payload();
  p.touched = true;
  // A touched commit replaces the ecology, so the record is dropped altogether rather than left
  // stale.
  ASSERT_TRUE(t.commit(p, std::nullopt).ok());
  EXPECT_FALSE(t.context.remembers_commit());
}

TEST(TransactionCommit, AnInvalidCandidateChangesNothing) {
  Tick t;
  TransactionPayload p = t.payload();
  p.touched = true;
  p.ecology.carrying_capacity = {50.0};
  p.genetics.offspring_tensor.assign(3, 0.5);  // wrong length for Z = 2
  // The payload's stream is advanced so that a failed commit can be seen not to write it back.
  next_word(p.rng);
  const RngStream before = t.rng;
  CandidateState state{std::vector<double>(12, 2.0), std::vector<double>(12, 0.0)};
  // The commit is all or nothing: with the candidate rejected, ecology, scratch, stream, counts,
  // candidate and queue all keep their earlier values.
  EXPECT_FALSE(t.commit(p, state).ok());
  EXPECT_EQ(t.eco.carrying_capacity, std::vector<double>{1000.0});
  EXPECT_EQ(t.scratch[0], 1000.0);
  EXPECT_EQ(t.rng, before);
  EXPECT_EQ(t.counts, std::vector<double>(12, 1.0));
  EXPECT_FALSE(t.context.genetics_candidate);
  EXPECT_EQ(t.queue.size(), 0u);
}

TEST(TransactionCommit, AContextOverManyDemesTakesTheCandidateAtItsDeme) {
  Tick t;
  EcologyParams demes = demes_ecology(3);
  // Unlike the Tick's context, this one is built with 1 where the Tick passes 0, over a three-deme
  // ecology; the payload then holds a one-deme slice whose carrying capacity is 1100.0.
  EcoContext context(t.bp, demes, t.gen, 2, 1, 7);
  TransactionPayload p = make_transaction_payload(context, t.counts, t.sperm, t.rng);
  EXPECT_EQ(p.ecology.n_demes, 1u);
  EXPECT_EQ(p.ecology.carrying_capacity, std::vector<double>{1100.0});
  p.touched = true;
  p.ecology.carrying_capacity = {55.0};
  ScalarScratch scratch = read_scalar_scratch(demes, 1);
  // The call names deme 1 and uses scratch read at deme 1, matching the context, so the commit
  // writes 55.0 into entry 1 of the three-deme ecology and leaves entries 0 and 2 at 1000.0 and
  // 1200.0.
  const DemeCall call = deme_call(t.program, t.bp,
                                  {.rng = t.rng, .individual_count = t.counts,
                                   .sperm_storage = t.sperm, .scratch = scratch.span()},
                                  {.tick = 7, .deme = 1, .context = &context,
                                   .callback_queue = &t.queue});
  ASSERT_TRUE(commit_transaction(p, std::nullopt, call).ok());
  EXPECT_EQ(demes.carrying_capacity, (std::vector<double>{1000.0, 55.0, 1200.0}));
  EXPECT_EQ(scratch[0], 55.0);
  const CallbackQueue& queued = t.queue;
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].deme, 1u);
  EXPECT_EQ(queued[0].ecology.carrying_capacity, std::vector<double>{55.0});
}

TEST(TransactionSample, IntegerDrawUsesTheHighHalfOfTheProduct) {
  RngStream rng = seed_rng_stream(0);
  RngStream ref = rng;
  // A copy of the stream gives the reference word without touching rng.
  const std::uint64_t w = next_word(ref);
  const auto expected = static_cast<std::int64_t>(
      (static_cast<unsigned __int128>(w) * 10u) >> 64);
  // The draw takes the high 64 bits of word times range; for example a word of 2^63 times 10 gives
  // 5. Equal streams afterwards show exactly one word was consumed.
  EXPECT_EQ(uniform_integer(rng, 0, 10), expected);
  EXPECT_EQ(rng, ref);
}

}  // namespace
}  // namespace vessa
