// Stream accounting of the stochastic migration step, which Python cannot
// observe: which draws each source deme makes, in which order, and what the
// step does with caller-owned streams, scratch and result buffers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/rng.h"
#include "kernels/spatial.h"

namespace vessa {
namespace {

// Holds one migration problem with zeroed buffers sized from its dims: counts by (deme, sex, age,
// ztype), stored sperm by (deme, age, female ztype, male ztype), rates by (deme, sex, age), and
// CSR offsets of length demes + 1.
struct Case {
  MigrationDims dims;
  std::vector<double> counts, sperm, rate, weights;
  std::vector<std::int64_t> indptr, dest;
  std::vector<double> out_counts, out_sperm;

  Case(std::size_t D, std::size_t A, std::size_t Z)
      : dims{D, A, Z},
        counts(D * 2 * A * Z, 0.0),
        sperm(D * A * Z * Z, 0.0),
        rate(D * 2 * A, 0.0),
        indptr(D + 1, 0),
        out_counts(counts.size(), 0.0),
        out_sperm(sperm.size(), 0.0) {}

  MigrationInput input() const {
    return {counts, sperm, CsrGraph{indptr, dest, weights}, rate, dims};
  }
  MigrationOutput output() { return {out_counts, out_sperm}; }
  // Flat index into counts, sex 0 for females and 1 for males; with dims (3, 1, 1), c(0, 1, 0, 0)
  // = 1 and c(1, 0, 0, 0) = 2.
  std::size_t c(std::size_t g, std::size_t sex, std::size_t age, std::size_t z) const {
    return ((g * 2 + sex) * dims.n_ages + age) * dims.n_ztypes + z;
  }
  // Flat index into stored sperm; with one age and one ztype it reduces to the deme number.
  std::size_t s(std::size_t g, std::size_t age, std::size_t f, std::size_t m) const {
    return ((g * dims.n_ages + age) * dims.n_ztypes + f) * dims.n_ztypes + m;
  }
};

// One female class (virgins 6, one stored-sperm entry of 4) and one male
// class of 9 in deme 0, sending over two unnormalised edges to demes 1 and 2.
Case two_edge_case() {
  // The 10 females less the 4 holding stored sperm leave the 6 virgins drawn below.
  Case k(3, 1, 1);
  k.counts[k.c(0, 0, 0, 0)] = 10.0;
  k.sperm[k.s(0, 0, 0, 0)] = 4.0;
  k.counts[k.c(0, 1, 0, 0)] = 9.0;
  k.rate[0] = 0.5;  // deme 0 females
  k.rate[1] = 0.4;  // deme 0 males
  // Only deme 0 has edges (0 and 1); demes 1 and 2 have empty ranges, so weights 1 and 3 give
  // shares 0.25 and 0.75.
  k.indptr = {0, 2, 2, 2};
  k.dest = {1, 2};
  k.weights = {1.0, 3.0};
  return k;
}

TEST(SpatialMigration, DrawOrderPerSourceDeme) {
  for (const bool continuous : {false, true}) {
    Case k = two_edge_case();
    std::vector<RngStream> streams = seed_deme_streams(7, 0, 3);
    MigrationScratch scratch;
    ASSERT_TRUE(csr_migration_stochastic(streams, k.input(), drawn_mode(continuous), scratch, k.output()).ok());

    // The same draws by hand: virgins, then the stored-sperm entry, then the males.
    RngStream ref = seed_rng_stream(7 ^ 0);
    // Each share is the weight times the reciprocal of the total, the same product the kernel's
    // bytes are compared against.
    const std::array<double, 2> shares = {1.0 * (1.0 / 4.0), 3.0 * (1.0 / 4.0)};
    auto split = [&](double x, std::array<double, 2>& a) {
      a = {0.0, 0.0};
      // A zero or negative mover count splits into nothing and takes no word from the stream.
      if (x <= 0.0) return 0.0;
      if (continuous)
        continuous_multinomial(ref, x, shares, a);
      else
        sample_multinomial(ref, round_and_saturate(x), shares, a);
      // The total moved starts from -0.0, so an empty split adds up to -0.0.
      return -0.0 + a[0] + a[1];
    };
    std::array<double, 2> av{}, as{}, am{};
    // The arguments draw the binomial before each split, so the stream order is virgins' binomial
    // and split, then the sperm entry's, then the males'.
    const double pv = split(sample_binomial_stochastic(ref, 6.0, 0.5, drawn_mode(continuous)), av);
    const double ps = split(sample_binomial_stochastic(ref, 4.0, 0.5, drawn_mode(continuous)), as);
    const double pm = split(sample_binomial_stochastic(ref, 9.0, 0.4, drawn_mode(continuous)), am);

    // Deme 0's stream must end exactly where the hand-made draws leave the reference seeded with 7
    // xor 0.
    EXPECT_EQ(streams[0], ref) << continuous;
    EXPECT_NE(streams[0], seed_rng_stream(7));
    EXPECT_EQ(streams[1], seed_rng_stream(7 ^ 1));  // nothing to move: no word drawn
    EXPECT_EQ(streams[2], seed_rng_stream(7 ^ 2));
    // Females staying home are the virgins left over plus the stored-sperm entry left over, summed
    // in this order for exact equality.
    EXPECT_EQ(k.out_counts[k.c(0, 0, 0, 0)], (0.0 + (6.0 - pv)) + (4.0 - ps));
    EXPECT_EQ(k.out_sperm[k.s(0, 0, 0, 0)], 4.0 - ps);
    EXPECT_EQ(k.out_counts[k.c(1, 0, 0, 0)], (0.0 + av[0]) + as[0]);
    EXPECT_EQ(k.out_counts[k.c(2, 0, 0, 0)], (0.0 + av[1]) + as[1]);
    EXPECT_EQ(k.out_sperm[k.s(1, 0, 0, 0)], as[0]);
    EXPECT_EQ(k.out_sperm[k.s(2, 0, 0, 0)], as[1]);
    EXPECT_EQ(k.out_counts[k.c(0, 1, 0, 0)], 9.0 - pm);
    EXPECT_EQ(k.out_counts[k.c(1, 1, 0, 0)], am[0]);
    EXPECT_EQ(k.out_counts[k.c(2, 1, 0, 0)], am[1]);
    // Scratch holds at least one share per out-edge of the widest deme, here 2.
    EXPECT_GE(scratch.shares.size(), 2u);
  }
}

// The binomial for 50 males at rate 0.5 is still drawn, yet with no edge nobody leaves, so the
// count stays 50.
TEST(SpatialMigration, DemeWithoutEdgesStillDrawsItsMovers) {
  Case k(1, 1, 1);
  k.counts[k.c(0, 1, 0, 0)] = 50.0;
  k.rate[1] = 0.5;
  std::vector<RngStream> streams = {seed_rng_stream(3)};
  MigrationScratch scratch;
  ASSERT_TRUE(csr_migration_stochastic(streams, k.input(), SamplingMode::Integer, scratch, k.output()).ok());
  RngStream ref = seed_rng_stream(3);
  (void)sample_binomial(ref, 50, 0.5);
  EXPECT_EQ(streams[0], ref);
  EXPECT_NE(streams[0], seed_rng_stream(3));
  EXPECT_EQ(k.out_counts[k.c(0, 1, 0, 0)], 50.0);
}

TEST(SpatialMigration, RateZeroDrawsNothing) {
  for (const bool continuous : {false, true}) {
    Case k = two_edge_case();
    // Six rates cover 3 demes times 2 sexes times 1 age; all zero means no binomial, so streams
    // and buffers stay equal to their inputs.
    k.rate = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<RngStream> streams = seed_deme_streams(11, 0, 3);
    const std::vector<RngStream> before = streams;
    MigrationScratch scratch;
    ASSERT_TRUE(csr_migration_stochastic(streams, k.input(), drawn_mode(continuous), scratch, k.output()).ok());
    EXPECT_EQ(streams, before);
    EXPECT_EQ(k.out_counts, k.counts);
    EXPECT_EQ(k.out_sperm, k.sperm);
  }
}

// Even one edge with share 1 costs the continuous split a draw after the binomial.
TEST(SpatialMigration, SingleEdgeContinuousSplitDrawsItsGamma) {
  Case k(2, 1, 1);
  k.counts[k.c(0, 1, 0, 0)] = 20.0;
  k.rate[1] = 0.5;
  k.indptr = {0, 1, 1};
  k.dest = {1};
  k.weights = {1.0};
  std::vector<RngStream> streams = seed_deme_streams(5, 0, 2);
  MigrationScratch scratch;
  ASSERT_TRUE(csr_migration_stochastic(streams, k.input(), SamplingMode::Continuous, scratch, k.output()).ok());
  RngStream ref = seed_rng_stream(5);
  const double movers = continuous_binomial(ref, 20.0, 0.5);
  const RngStream after_binomial = ref;
  std::array<double, 1> amount{};
  const std::array<double, 1> share = {1.0};
  continuous_multinomial(ref, movers, share, amount);
  EXPECT_NE(ref, after_binomial);
  EXPECT_EQ(streams[0], ref);
  EXPECT_EQ(k.out_counts[k.c(1, 1, 0, 0)], amount[0]);
  // The stay-home count subtracts the moved total formed from -0.0, matching the kernel's sum.
  EXPECT_EQ(k.out_counts[k.c(0, 1, 0, 0)], 20.0 - (-0.0 + amount[0]));
}

// The seeded form must match streams made by seed_deme_streams with the same seed, one per deme.
TEST(SpatialMigration, SeededFormUsesSeedXorDeme) {
  Case a = two_edge_case();
  Case b = two_edge_case();
  ASSERT_TRUE(migrate_csr_stochastic_seeded(42, a.input(), SamplingMode::Integer, a.output()).ok());
  std::vector<RngStream> streams = seed_deme_streams(42, 0, 3);
  MigrationScratch scratch;
  ASSERT_TRUE(csr_migration_stochastic(streams, b.input(), SamplingMode::Integer, scratch, b.output()).ok());
  EXPECT_EQ(a.out_counts, b.out_counts);
  EXPECT_EQ(a.out_sperm, b.out_sperm);
}

// Two streams for three demes fail with a Runtime error before anything is drawn.
TEST(SpatialMigration, StreamCountChecked) {
  Case k = two_edge_case();
  std::vector<RngStream> streams = seed_deme_streams(1, 0, 2);
  MigrationScratch scratch;
  Status st = csr_migration_stochastic(streams, k.input(), SamplingMode::Integer, scratch, k.output());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(st.error().message, "migration requires 3 per-deme RNG streams, got 2");
  // The indptr length comes first, the graph's contents after the stream count.
  k.indptr = {0, 2, 2};
  // A wrong offsets length is reported ahead of the stream count.
  st = csr_migration_stochastic(streams, k.input(), SamplingMode::Integer, scratch, k.output());
  EXPECT_EQ(st.error().message, "migration indptr length 3 does not match n_demes + 1 (4)");
  k.indptr = {0, 2, 2, 2};
  k.dest = {1, 5};
  // An out-of-range destination is checked only after the stream count, so the stream message
  // comes back again.
  st = csr_migration_stochastic(streams, k.input(), SamplingMode::Integer, scratch, k.output());
  EXPECT_EQ(st.error().message, "migration requires 3 per-deme RNG streams, got 2");
  // No refused call advanced any stream.
  EXPECT_EQ(streams, seed_deme_streams(1, 0, 2));
}

TEST(SpatialMigration, ReusedBuffersAreOverwrittenAndScratchKept) {
  Case k = two_edge_case();
  std::vector<RngStream> streams = seed_deme_streams(9, 0, 3);
  MigrationScratch scratch;
  ASSERT_TRUE(csr_migration_stochastic(streams, k.input(), SamplingMode::Integer, scratch, k.output()).ok());
  const std::vector<double> first_counts = k.out_counts, first_sperm = k.out_sperm;
  const double* shares = scratch.shares.data();
  // The second call must overwrite every output slot, not add to or keep the junk placed here.
  std::fill(k.out_counts.begin(), k.out_counts.end(), 123.0);
  std::fill(k.out_sperm.begin(), k.out_sperm.end(), -5.0);
  streams = seed_deme_streams(9, 0, 3);
  ASSERT_TRUE(csr_migration_stochastic(streams, k.input(), SamplingMode::Integer, scratch, k.output()).ok());
  EXPECT_EQ(k.out_counts, first_counts);
  EXPECT_EQ(k.out_sperm, first_sperm);
  // The second call with the same graph reuses the scratch storage without reallocating it.
  EXPECT_EQ(scratch.shares.data(), shares);
}

TEST(SpatialMigration, SplitOverDestinations) {
  std::array<double, 3> shares{}, amounts{};
  const std::array<double, 3> zero_sum = {0.5, -0.5, 0.0};
  RngStream rng = seed_rng_stream(1);
  // Weights summing to zero move nothing; neither does an empty list or a negative amount.
  EXPECT_EQ(split_over_destinations(rng, 10.0, zero_sum, SamplingMode::Integer, shares, amounts), 0.0);
  EXPECT_EQ(split_over_destinations(rng, 0.0, {}, SamplingMode::Continuous, shares, amounts), 0.0);
  const std::array<double, 3> w = {0.0, 2.0, 0.0};
  EXPECT_EQ(split_over_destinations(rng, -3.0, w, SamplingMode::Integer, shares, amounts), 0.0);
  EXPECT_EQ(rng, seed_rng_stream(1));  // none of these drew a word
  // A single positive weight in the last place takes everything without a draw.
  const std::array<double, 2> last = {0.0, 5.0};
  // One positive weight in the last place gets the whole amount, here 7, with no draw.
  EXPECT_EQ(split_over_destinations(rng, 7.0, last, SamplingMode::Integer, shares, amounts), 7.0);
  EXPECT_EQ(amounts[1], 7.0);
  EXPECT_EQ(rng, seed_rng_stream(1));
}

TEST(SpatialMigration, MismatchedBuffersAreAnInternalFailure) {
  Case k = two_edge_case();
  k.out_counts.pop_back();
  // A result buffer one element short throws InvariantFailure instead of returning an error
  // Status.
  EXPECT_THROW((void)csr_migration_deterministic(k.input(), k.output()), InvariantFailure);
  Case a = two_edge_case();
  // A counts output that shares memory with the counts input also throws.
  MigrationOutput aliased{std::span<double>(a.counts), a.output().sperm};
  EXPECT_THROW((void)csr_migration_deterministic(a.input(), aliased), InvariantFailure);
}

}  // namespace
}  // namespace vessa
