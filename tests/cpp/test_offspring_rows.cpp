// The offspring tensor's row index, the sparse multinomials that walk it, and
// the proof that reproduction over the indexed entries gives exactly what the
// whole rows give: the same counts, stored sperm and stream words, bit for
// bit, in every sampling mode, on sparse and dense tensors, across genetics
// writes between ticks and a genetics candidate committed within a tick.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
#include "kernels/discrete_generation.h"
#include "kernels/eco_context.h"
#include "kernels/offspring.h"
#include "kernels/rng.h"
#include "lifecycle/age_structured_tick.h"
#include "model/ecology.h"
#include "model/offspring_tensor.h"
#include "sessions/age_structured.h"
#include "sessions/discrete_generation.h"

namespace vessa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// ===========================================================================
// The index

TEST(OffspringRowIndex, ListsEveryEntryButZerosWithTheWholeRowSums) {
  // Z = 2: rows (0,0) (0,1) (1,0) (1,1).
  const OffspringTensor t = {0.5, 0.5, -0.0, 0.75, 0.0, 0.0, kNaN, 0.0};
  const OffspringRowIndex& rows = t.rows();
  ASSERT_TRUE(rows.indexed);
  EXPECT_EQ(rows.n_ztypes, 2u);
  EXPECT_EQ(rows.start, (std::vector<std::size_t>{0, 2, 3, 3, 4}));
  EXPECT_EQ(rows.child, (std::vector<std::uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(rows.value[0], 0.5);
  EXPECT_EQ(rows.value[2], 0.75);
  EXPECT_TRUE(std::isnan(rows.value[3]));  // a NaN is an entry
  EXPECT_EQ(rows.row_sum[0], 1.0);
  EXPECT_EQ(rows.row_sum[1], 0.75);
  EXPECT_EQ(rows.row_sum[2], 0.0);
  EXPECT_FALSE(std::signbit(rows.row_sum[2]));  // sums start from +0.0
  EXPECT_TRUE(std::isnan(rows.row_sum[3]));
  EXPECT_EQ(rows.row_reciprocal[1], 1.0 / 0.75);
  EXPECT_EQ(rows.weight[2], 0.75 * (1.0 / 0.75));
  EXPECT_EQ(rows.children(1).size(), 1u);
  EXPECT_TRUE(rows.children(2).empty());
}

TEST(OffspringRowIndex, OnlyCubeLengthsAreIndexed) {
  for (std::size_t n : {0u, 1u, 8u, 27u, 64u, 1000u}) {
    const OffspringRowIndex rows = index_offspring_rows(std::vector<double>(n, 1.0));
    EXPECT_TRUE(rows.indexed) << n;
    EXPECT_EQ(rows.n_ztypes * rows.n_ztypes * rows.n_ztypes, n);
    EXPECT_EQ(rows.child.size(), n);
  }
  for (std::size_t n : {2u, 7u, 9u, 26u, 28u, 999u}) {
    EXPECT_FALSE(index_offspring_rows(std::vector<double>(n, 1.0)).indexed) << n;
  }
}

TEST(OffspringRowIndex, EveryWriterOfTheRecordRebuildsIt) {
  Blueprint bp;
  bp.n_ages = 1;
  bp.n_ztypes = 2;
  bp.n_gtypes = 1;
  const std::vector<double> first = {1, 0, 0, 1, 0.5, 0.5, 0, 1};
  const std::vector<double> second = {0, 1, 1, 0, 0, 0, 0.25, 0.25};

  GeneticsTensors g;
  g.offspring_tensor = first;
  EXPECT_EQ(g.offspring_tensor.rows().child, (std::vector<std::uint32_t>{0, 1, 0, 1, 1}));

  ASSERT_TRUE(write_genetics_tensor(g, bp, "offspring_tensor", std::vector<double>(second)).ok());
  EXPECT_EQ(g.offspring_tensor.rows().child, (std::vector<std::uint32_t>{1, 0, 0, 1}));
  EXPECT_EQ(g.offspring_tensor.rows().row_sum[3], 0.5);

  // A refused write leaves values and index as they were.
  EXPECT_FALSE(write_genetics_tensor(g, bp, "offspring_tensor", {1, 2, 3}).ok());
  EXPECT_EQ(g.offspring_tensor.rows().child, (std::vector<std::uint32_t>{1, 0, 0, 1}));

  auto ref = genetics_tensor_mut(g, "offspring_tensor");
  ASSERT_TRUE(ref.ok());
  ref->replace(std::vector<double>(first));
  EXPECT_EQ(g.offspring_tensor.rows().child, (std::vector<std::uint32_t>{0, 1, 0, 1, 1}));

  EcologyParams eco = default_one_deme_ecology(1);
  PendingRefresh pending;
  pending.genetics_tensors.push_back({"offspring_tensor", second});
  ASSERT_TRUE(apply_refresh(eco, 0, std::move(pending), &g).ok());
  EXPECT_EQ(g.offspring_tensor.rows().child, (std::vector<std::uint32_t>{1, 0, 0, 1}));

  // Copies carry their own index; a moved-from record is the empty tensor.
  GeneticsTensors copy = g;
  copy.offspring_tensor = first;
  EXPECT_EQ(g.offspring_tensor.rows().child.size(), 4u);
  EXPECT_EQ(copy.offspring_tensor.rows().child.size(), 5u);
  GeneticsTensors moved = std::move(copy);
  EXPECT_EQ(moved.offspring_tensor.rows().child.size(), 5u);
  EXPECT_TRUE(copy.offspring_tensor.empty());  // NOLINT: inspecting the moved-from state
  EXPECT_TRUE(copy.offspring_tensor.rows().child.empty());
  // Equality compares the values alone.
  GeneticsTensors same = moved;
  EXPECT_EQ(same, moved);
}

// ===========================================================================
// The sparse multinomials against the full ones

// Probabilities of `z` cells, about a third of them zero (either sign).
std::vector<double> sparse_probabilities(RngStream& gen, std::size_t z, bool last_zero) {
  std::vector<double> p(z, 0.0);
  double total = 0.0;
  for (std::size_t c = 0; c < z; ++c) {
    const double u = unit_interval(gen);
    if (u < 0.2) {
      p[c] = 0.0;
    } else if (u < 0.35) {
      p[c] = -0.0;
    } else {
      p[c] = unit_interval(gen) + 0.01;
    }
    total = total + p[c];
  }
  if (last_zero) p[z - 1] = 0.0;
  if (total > 0.0)
    for (double& v : p) v = v / total;
  return p;
}

void entries_of(const std::vector<double>& p, std::vector<std::uint32_t>& cells,
                std::vector<double>& values) {
  cells.clear();
  values.clear();
  for (std::size_t c = 0; c < p.size(); ++c) {
    if (p[c] == 0.0) continue;
    cells.push_back(static_cast<std::uint32_t>(c));
    values.push_back(p[c]);
  }
}

TEST(SparseMultinomial, IntegerDrawsAndCountsEqualTheFullMultinomial) {
  RngStream gen = seed_rng_stream(11);
  std::vector<std::uint32_t> cells;
  std::vector<double> values;
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t z = 1 + static_cast<std::size_t>(unit_interval(gen) * 12);
    std::vector<double> p = sparse_probabilities(gen, z, trial % 3 == 0);
    if (trial % 7 == 0) p[0] = p[0] * 0.5;  // a row whose shares sum below 1
    entries_of(p, cells, values);
    const std::int64_t n = static_cast<std::int64_t>(unit_interval(gen) * 5000.0);
    const std::uint64_t seed = static_cast<std::uint64_t>(trial);

    RngStream full = seed_rng_stream(seed), sparse = full;
    std::vector<double> x_full(z, 1.0), x_sparse(z, 1.0), out(z);
    sample_multinomial(full, n, p, out);
    for (std::size_t c = 0; c < z; ++c) x_full[c] = x_full[c] + out[c];
    sample_multinomial_add_sparse(sparse, n, cells, values, z, x_sparse.data());
    ASSERT_TRUE(same_bits(x_full, x_sparse)) << trial;
    ASSERT_EQ(full, sparse) << trial;
  }
}

TEST(SparseMultinomial, ContinuousDrawsAndCountsEqualTheFullMultinomial) {
  RngStream gen = seed_rng_stream(12);
  std::vector<std::uint32_t> cells;
  std::vector<double> values;
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t z = 1 + static_cast<std::size_t>(unit_interval(gen) * 12);
    std::vector<double> p = sparse_probabilities(gen, z, trial % 3 == 0);
    entries_of(p, cells, values);
    // Small, moderate and huge totals; 1e300 overflows the rescaling factor
    // of a near-empty gamma split, the case where zeros become NaN.
    const double scales[] = {0.5, 1.0000000001, 3.0, 250.0, 1e7, 1e300};
    const double x = scales[trial % 6] * (0.5 + unit_interval(gen));
    const std::uint64_t seed = static_cast<std::uint64_t>(trial);

    RngStream full = seed_rng_stream(seed), sparse = full;
    std::vector<double> x_full(z, 2.0), x_sparse(z, 2.0), out(z), work(z);
    continuous_multinomial(full, x, p, out);
    for (std::size_t c = 0; c < z; ++c) x_full[c] = x_full[c] + out[c];
    continuous_multinomial_add_sparse(sparse, x, cells, values, z, work, x_sparse.data());
    ASSERT_TRUE(same_bits(x_full, x_sparse)) << trial;
    ASSERT_EQ(full, sparse) << trial;
  }
}

TEST(SparseMultinomial, OverflowingRescaleTurnsTheZeroCellsIntoNaNAsTheFullOneDoes) {
  // Three tiny shares: every gamma shape is at or below 1e-10 times nothing,
  // the split falls back to p x x, and the total correction x / T overflows.
  const std::vector<double> p = {0.0, 1e-300, 0.0, 1e-300};
  const std::vector<std::uint32_t> cells = {1, 3};
  const std::vector<double> values = {1e-300, 1e-300};
  const double x = 1e300;
  RngStream full = seed_rng_stream(5), sparse = full;
  std::vector<double> x_full(4, 0.0), x_sparse(4, 0.0), out(4), work(4);
  continuous_multinomial(full, x, p, out);
  for (std::size_t c = 0; c < 4; ++c) x_full[c] = x_full[c] + out[c];
  continuous_multinomial_add_sparse(sparse, x, cells, values, 4, work, x_sparse.data());
  EXPECT_TRUE(same_bits(x_full, x_sparse));
  EXPECT_EQ(full, sparse);
}

// ===========================================================================
// The inline rounding of integer counts

TEST(RoundHalfAway, EqualsStdRoundForEveryKindOfInput) {
  const double specials[] = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994,
                             -0.49999999999999994, 4503599627370495.5, -4503599627370495.5,
                             4503599627370496.0, 9007199254740993.0, 1e300, -1e300, 5e-324,
                             -5e-324, 0.3, -0.3, kInf, -kInf,
                             std::numeric_limits<double>::max()};
  for (double x : specials) {
    const double a = round_half_away(x), b = std::round(x);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << x;
  }
  EXPECT_TRUE(std::isnan(round_half_away(kNaN)));
  RngStream gen = seed_rng_stream(3);
  for (int i = 0; i < 200000; ++i) {
    // Uniform over bit patterns (every binade) and over small halves.
    const std::uint64_t w = next_word(gen);
    double x;
    std::memcpy(&x, &w, sizeof x);
    if (std::isnan(x)) continue;
    const double h = (static_cast<double>(static_cast<std::int64_t>(w % 2001)) - 1000.0) / 4.0;
    for (double v : {x, h, h + 1e-9, h - 1e-9}) {
      const double a = round_half_away(v), b = std::round(v);
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << v;
    }
  }
}

// ===========================================================================
// Reproduction over the index against the whole rows

// Offspring tensor of one diploid locus with n alleles (Z = n(n+1)/2).
std::vector<double> locus_tensor(std::size_t n_alleles, std::size_t& z) {
  std::vector<std::pair<std::size_t, std::size_t>> genotypes;
  for (std::size_t i = 0; i < n_alleles; ++i)
    for (std::size_t j = i; j < n_alleles; ++j) genotypes.push_back({i, j});
  z = genotypes.size();
  const std::size_t g = n_alleles;
  std::vector<double> meiosis(2 * z * g, 0.0), fusion(g * g * z, 0.0);
  for (std::size_t s = 0; s < 2; ++s)
    for (std::size_t k = 0; k < z; ++k) {
      meiosis[(s * z + k) * g + genotypes[k].first] += 0.5;
      meiosis[(s * z + k) * g + genotypes[k].second] += 0.5;
    }
  for (std::size_t i = 0; i < g; ++i)
    for (std::size_t j = 0; j < g; ++j)
      for (std::size_t k = 0; k < z; ++k)
        if (genotypes[k] == std::make_pair(std::min(i, j), std::max(i, j))) fusion[(i * g + j) * z + k] = 1.0;
  std::vector<double> out(z * z * z);
  compute_offspring_tensor(meiosis.data(), fusion.data(), z, g, out.data());
  return out;
}

enum class TensorKind { Locus, Dense, Mixed };

// Locus: the one-locus tensor. Dense: every entry positive, some rows summing
// below 1. Mixed: the locus tensor with negative zeros in its empty cells,
// every third row scaled to 0.7 (thinning draws) and the last child genotype
// emptied in some rows (the remainder cell without an entry).
std::vector<double> make_tensor(TensorKind kind, std::size_t n_alleles, std::uint64_t seed,
                                std::size_t& z) {
  std::vector<double> t = locus_tensor(n_alleles, z);
  if (kind == TensorKind::Locus) return t;
  RngStream gen = seed_rng_stream(seed);
  for (std::size_t pair = 0; pair < z * z; ++pair) {
    double* row = t.data() + pair * z;
    if (kind == TensorKind::Dense) {
      double total = 0.0;
      for (std::size_t c = 0; c < z; ++c) total = total + (row[c] = 0.05 + unit_interval(gen));
      const double target = pair % 4 == 0 ? 0.8 : 1.0;
      for (std::size_t c = 0; c < z; ++c) row[c] = row[c] / total * target;
    } else {
      for (std::size_t c = 0; c < z; ++c)
        if (row[c] == 0.0 && (c + pair) % 2 == 0) row[c] = -0.0;
      if (pair % 3 == 0)
        for (std::size_t c = 0; c < z; ++c) row[c] = row[c] * 0.7;
      if (pair % 5 == 1) row[z - 1] = 0.0;
    }
  }
  return t;
}

struct GridCase {
  const char* mode;
  bool stochastic;
  bool continuous;
  bool fixed_eggs;
  TensorKind kind;
  std::size_t n_ages;
  std::size_t n_alleles;
};

std::string case_name(const GridCase& c) {
  const char* kinds[] = {"locus", "dense", "mixed"};
  return std::string(c.mode) + (c.fixed_eggs ? "/fixed" : "/poisson") + "/" +
         kinds[static_cast<int>(c.kind)] + "/A" + std::to_string(c.n_ages) + "/alleles" +
         std::to_string(c.n_alleles);
}

void PrintTo(const GridCase& c, std::ostream* os) { *os << case_name(c); }

AgeStructuredSession grid_session(const GridCase& c, std::uint64_t seed, bool full_rows) {
  std::size_t z = 0;
  std::vector<double> offspring = make_tensor(c.kind, c.n_alleles, seed, z);
  const std::size_t a = c.n_ages;
  Blueprint bp;
  bp.n_sexes = 2;
  bp.n_ages = static_cast<std::int64_t>(a);
  bp.n_ztypes = static_cast<std::int64_t>(z);
  bp.n_gtypes = static_cast<std::int64_t>(c.n_alleles);
  bp.n_glabs = 1;
  bp.new_adult_age = 1;
  for (std::size_t k = 1; k < a; ++k) bp.adult_ages.push_back(static_cast<std::int64_t>(k));
  for (std::size_t k = 0; k < z; ++k) bp.ztype_names.push_back("z" + std::to_string(k));
  for (std::size_t k = 0; k < c.n_alleles; ++k) bp.gtype_names.push_back("g" + std::to_string(k));
  bp.female_only_by_sex_chrom.assign(z, 0);
  bp.male_only_by_sex_chrom.assign(z, 0);
  bp.initial_individual_count.assign(2 * a * z, 0.0);
  for (std::size_t s = 0; s < 2; ++s)
    for (std::size_t k = 1; k < a; ++k)
      for (std::size_t g = 0; g < z; ++g)
        bp.initial_individual_count[(s * a + k) * z + g] = static_cast<double>(40 + 7 * g + k);
  bp.n_demes = 1;
  bp.stochastic = c.stochastic;
  bp.continuous_sampling = c.continuous;
  bp.fixed_egg_count = c.fixed_eggs;

  EcologyParams eco = default_one_deme_ecology(static_cast<std::int64_t>(a));
  eco.carrying_capacity = {3000.0};
  eco.eggs_per_female = {6.0};
  eco.sex_ratio = {0.5};
  eco.sperm_displacement_rate = {0.2};
  eco.growth_mode = {1};
  eco.survival_rates.assign(2 * a, 0.85);
  eco.mating_rates.assign(2 * a, 0.9);
  eco.reproduction_rates.assign(a, 0.8);
  eco.fertility.assign(a, 1.0);
  eco.competition_weights.assign(a, 1.0);

  GeneticsTensors gen;
  gen.viability_fitness.assign(2 * a * z, 1.0);
  gen.fecundity_fitness.assign(2 * z, 1.0);
  gen.sexual_selection_fitness.assign(z * z, 1.0);
  gen.zygote_viability_fitness.assign(2 * z, 0.95);
  gen.offspring_tensor = std::move(offspring);
  gen.meiosis_map.assign(2 * z * c.n_alleles, 0.5);
  gen.female_ztype_compatibility.assign(z, 1.0);
  gen.male_ztype_compatibility.assign(z, 1.0);

  Result<AgeStructuredSession> s = make_age_structured_session(bp, eco, gen, seed);
  if (!s.ok()) ADD_FAILURE() << s.error().message;
  AgeStructuredSession session = std::move(s).value();
  session.stage_work.reproduction.full_offspring_rows = full_rows;
  return session;
}

void expect_same(const AgeStructuredSession& sparse, const AgeStructuredSession& full,
                 int tick) {
  ASSERT_TRUE(same_bits(sparse.individual_count, full.individual_count)) << "tick " << tick;
  ASSERT_TRUE(same_bits(sparse.sperm_storage, full.sperm_storage)) << "tick " << tick;
  ASSERT_EQ(sparse.rng, full.rng) << "tick " << tick;
}

class SparseReproductionGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(SparseReproductionGrid, EqualsTheWholeRowsBitForBit) {
  const GridCase c = GetParam();
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    AgeStructuredSession sparse = grid_session(c, seed, false);
    AgeStructuredSession full = grid_session(c, seed, true);
    const std::size_t z = static_cast<std::size_t>(sparse.blueprint.n_ztypes);
    double newborns = 0.0;
    for (int tick = 0; tick < 12; ++tick) {
      if (tick == 4 || tick == 8) {
        // tensor_write of the genetics between ticks: another kind of
        // tensor, then a fitness member that leaves the tensor alone.
        std::size_t z2 = 0;
        const TensorKind next = tick == 4 ? TensorKind::Mixed : TensorKind::Dense;
        const std::vector<double> t = make_tensor(next, c.n_alleles, seed + 10, z2);
        const char* name = tick == 4 ? "offspring_tensor" : "zygote_viability_fitness";
        const std::vector<double> values = tick == 4 ? t : std::vector<double>(2 * z, 0.9);
        for (AgeStructuredSession* s : {&sparse, &full})
          ASSERT_TRUE(write_session_tensor(*s, name, std::vector<double>(values)).ok());
      }
      for (AgeStructuredSession* s : {&sparse, &full}) {
        Result<std::int32_t> r = tick_session(*s, 0);
        ASSERT_TRUE(r.ok()) << r.error().message;
      }
      expect_same(sparse, full, tick);
      for (std::size_t g = 0; g < z; ++g) newborns += sparse.individual_count[z + g];
    }
    EXPECT_GT(newborns, 0.0);  // the tensor was contracted, not skipped
  }
}

std::vector<GridCase> grid_cases() {
  std::vector<GridCase> cases;
  const struct {
    const char* name;
    bool stochastic, continuous;
  } modes[] = {{"expected", false, false}, {"integer", true, false}, {"continuous", true, true}};
  for (const auto& m : modes)
    for (bool fixed : {false, true})
      for (TensorKind kind : {TensorKind::Locus, TensorKind::Dense, TensorKind::Mixed})
        for (auto [a, alleles] : {std::pair<std::size_t, std::size_t>{4, 2}, {5, 4}})
          cases.push_back({m.name, m.stochastic, m.continuous, fixed, kind, a, alleles});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, SparseReproductionGrid, ::testing::ValuesIn(grid_cases()),
                         [](const ::testing::TestParamInfo<GridCase>& info) {
                           std::string n = case_name(info.param);
                           for (char& ch : n)
                             if (ch == '/') ch = '_';
                           return n;
                         });

// A genetics candidate committed within a tick (what a transactional
// callback leaves in the context) is a record of its own with its own index:
// the stages after the commit contract it, sparse or whole.
TEST(SparseReproduction, GeneticsCandidateInTheContextIsContractedByItsOwnIndex) {
  for (const GridCase& c :
       {GridCase{"expected", false, false, false, TensorKind::Locus, 4, 3},
        GridCase{"integer", true, false, false, TensorKind::Locus, 4, 3},
        GridCase{"continuous", true, true, false, TensorKind::Locus, 4, 3}}) {
    SCOPED_TRACE(case_name(c));
    AgeStructuredSession sparse = grid_session(c, 9, false);
    AgeStructuredSession full = grid_session(c, 9, true);
    std::size_t z = 0;
    const std::vector<double> swapped = make_tensor(TensorKind::Mixed, 3, 4, z);
    const HookProgram none = empty_hook_program();
    for (int tick = 0; tick < 6; ++tick) {
      for (AgeStructuredSession* s : {&sparse, &full}) {
        EcoContext context(s->blueprint, s->ecology_params, s->genetics, 0, 0, tick);
        context.genetics_candidate = s->genetics;
        ASSERT_TRUE(write_genetics_tensor(*context.genetics_candidate, s->blueprint,
                                          "offspring_tensor", std::vector<double>(swapped))
                        .ok());
        ScalarScratch scratch = read_scalar_scratch(s->ecology_params, 0);
        const DemeCall call{.program = none,
                            .rng = s->rng,
                            .individual_count = s->individual_count,
                            .sperm_storage = s->sperm_storage,
                            .n_ages = static_cast<std::uint64_t>(s->blueprint.n_ages),
                            .n_ztypes = static_cast<std::uint64_t>(s->blueprint.n_ztypes),
                            .mode = sampling_mode(s->blueprint),
                            .tick = tick,
                            .deme = 0,
                            .scratch = scratch.span(),
                            .context = &context};
        Result<std::int32_t> r = age_structured_tick(call, s->blueprint, DemeParamsView{}, s->stage_work);
        ASSERT_TRUE(r.ok()) << r.error().message;
      }
      expect_same(sparse, full, tick);
    }
  }
}

// The reproduction kernel alone, without the session's check of the counts
// it leaves.
Status reproduce_kernel(AgeStructuredSession& s) {
  return reproduction_stage(s.rng, s.blueprint, s.ecology_params, s.genetics, 0,
                            s.individual_count, s.sperm_storage, s.stage_work);
}

// A non-finite egg number meets every cell of the row, so that 0 x inf
// gives the NaN the whole row gives; an egg number that overflowed is not
// drawn from in any mode, and the stage reports it.
TEST(SparseReproduction, NonFiniteEggsTakeTheWholeRow) {
  for (const char* mode : {"expected", "integer", "continuous"}) {
    SCOPED_TRACE(mode);
    const bool stochastic = std::string(mode) != "expected";
    const bool continuous = std::string(mode) == "continuous";
    GridCase c{mode, stochastic, continuous, true, TensorKind::Locus, 3, 2};
    AgeStructuredSession sparse = grid_session(c, 1, false);
    AgeStructuredSession full = grid_session(c, 1, true);
    for (AgeStructuredSession* s : {&sparse, &full}) {
      s->ecology_params.eggs_per_female = {1e308};
      s->genetics.fecundity_fitness.assign(s->genetics.fecundity_fitness.size(), 10.0);
    }
    (void)continuous;
    for (AgeStructuredSession* s : {&sparse, &full}) {
      const Status st = reproduction_session(*s);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message,
                "population counts are no longer finite after reproduction at tick 0");
      EXPECT_TRUE(s->stage_work.reproduction.eggs_not_finite);
    }
    expect_same(sparse, full, 0);
    // The eggs by child genotype, before the sex split drops what is not a
    // count: the rows of the homozygotes' matings have zero cells.
    ASSERT_TRUE(same_bits(sparse.stage_work.reproduction.eggs, full.stage_work.reproduction.eggs));
    if (!stochastic) {
      EXPECT_TRUE(std::isnan(sparse.stage_work.reproduction.eggs[2]));
    }
  }
}


// A NaN among the egg numbers of one age (from its stored sperm) sends that
// age pair by pair while the other age goes by age, in calls that keep the
// scratch (Z = 3 and Z = 10, where the genotypes that lay are looked for):
// the bits of the whole rows, whose 0 x NaN reaches every child genotype.
TEST(SparseReproduction, AnAgeWithANaNEggNumberGoesPairByPair) {
  for (const std::size_t n_alleles : {std::size_t{2}, std::size_t{4}}) {
    const GridCase c{"expected", false, false, false, TensorKind::Mixed, 3, n_alleles};
    SCOPED_TRACE(case_name(c));
    AgeStructuredSession sparse = grid_session(c, 4, false);
    AgeStructuredSession full = grid_session(c, 4, true);
    const std::size_t z = static_cast<std::size_t>(sparse.blueprint.n_ztypes);
    for (AgeStructuredSession* s : {&sparse, &full}) {
      for (int tick = 0; tick < 3; ++tick) {
        ASSERT_TRUE(tick_session(*s, 0).ok());
      }
      s->sperm_storage[(2 * z + 1) * z + 0] = kNaN;  // age 2, pair (1, 0)
    }
    const std::vector<double> counts = sparse.individual_count;
    const std::vector<double> sperm = sparse.sperm_storage;
    ASSERT_GT(counts[1 * z + 1], 0.0);  // age 1 mates in the call and lays too
    for (int call = 0; call < 3; ++call) {
      for (AgeStructuredSession* s : {&sparse, &full}) {
        s->individual_count = counts;
        s->sperm_storage = sperm;
        ASSERT_TRUE(reproduce_kernel(*s).ok());
        EXPECT_FALSE(s->stage_work.reproduction.eggs_not_finite);  // NaN is no overflow
      }
      expect_same(sparse, full, call);
      const std::vector<double>& eggs = sparse.stage_work.reproduction.eggs;
      ASSERT_TRUE(same_bits(eggs, full.stage_work.reproduction.eggs));
      for (std::size_t g = 0; g < z; ++g) EXPECT_TRUE(std::isnan(eggs[g])) << g;
      EXPECT_EQ(sparse.stage_work.expected.plan.form(), ExpectedOffspringPlan::Form::ByAge);
      EXPECT_EQ(full.stage_work.expected.plan.why, ExpectedOffspringPlan::Why::NotByAge);
    }
  }
}

// An imported tensor may hold NaN or infinite entries (only the whole-tensor
// write refuses them); a mother's offspring then go pair by pair, and a
// pair's NaN entry reaches only its own child genotype, as in the whole row.
TEST(SparseReproduction, NonFiniteTensorEntriesGivePairByPairSums) {
  const GridCase c{"expected", false, false, false, TensorKind::Locus, 3, 2};
  AgeStructuredSession sparse = grid_session(c, 2, false);
  AgeStructuredSession full = grid_session(c, 2, true);
  for (AgeStructuredSession* s : {&sparse, &full}) {
    std::vector<double> t = s->genetics.offspring_tensor.values();
    t[(1 * 3 + 1) * 3 + 2] = kNaN;  // pair (1, 1), child 2
    t[(2 * 3 + 0) * 3 + 1] = kInf;  // pair (2, 0), child 1
    s->genetics.offspring_tensor = std::move(t);
  }
  ASSERT_FALSE(sparse.genetics.offspring_tensor.rows().all_finite);
  ASSERT_TRUE(reproduce_kernel(sparse).ok());
  ASSERT_TRUE(reproduce_kernel(full).ok());
  expect_same(sparse, full, 0);
  ASSERT_TRUE(same_bits(sparse.stage_work.reproduction.eggs, full.stage_work.reproduction.eggs));
  EXPECT_TRUE(std::isnan(sparse.stage_work.reproduction.eggs[2]));
  EXPECT_TRUE(std::isinf(sparse.stage_work.reproduction.eggs[1]));
  EXPECT_TRUE(std::isfinite(sparse.stage_work.reproduction.eggs[0]));
}

// With whole genotypes gone (every genotype that carries the last allele),
// the expected-mode contraction walks lanes of only the pairs of the
// genotypes that lay, kept from tick to tick: the same bits as the whole
// rows, through a tensor rewrite (a new index) and a lost genotype coming
// back (a new set of genotypes that lay).
TEST(SparseReproduction, LanesOfTheGenotypesThatLayEqualTheWholeRows) {
  const GridCase c{"expected", false, false, false, TensorKind::Locus, 4, 4};
  AgeStructuredSession sparse = grid_session(c, 3, false);
  AgeStructuredSession full = grid_session(c, 3, true);
  const std::size_t z = static_cast<std::size_t>(sparse.blueprint.n_ztypes);
  ASSERT_EQ(z, 10u);
  const std::vector<bool> gone = {false, false, false, true, false,
                                  false, true,  false, true, true};
  for (AgeStructuredSession* s : {&sparse, &full}) {
    for (std::size_t k = 0; k < s->individual_count.size(); ++k)
      if (gone[k % z]) s->individual_count[k] = 0.0;
    for (std::size_t k = 0; k < s->sperm_storage.size(); ++k)
      if (gone[k % z] || gone[(k / z) % z]) s->sperm_storage[k] = 0.0;
  }
  const LiveLaneCache& cache = sparse.stage_work.expected.live_lanes;
  std::uint64_t built_for = 0;
  for (int tick = 0; tick < 14; ++tick) {
    if (tick == 5) {
      std::size_t z2 = 0;
      const std::vector<double> t = make_tensor(TensorKind::Mixed, c.n_alleles, 4, z2);
      for (AgeStructuredSession* s : {&sparse, &full})
        ASSERT_TRUE(write_session_tensor(*s, "offspring_tensor", std::vector<double>(t)).ok());
    }
    if (tick == 9) {
      // Females of a lost genotype at age 2 (and their mates' sperm later).
      for (AgeStructuredSession* s : {&sparse, &full}) s->individual_count[2 * z + 9] = 30.0;
    }
    for (AgeStructuredSession* s : {&sparse, &full}) {
      Result<std::int32_t> r = tick_session(*s, 0);
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
    expect_same(sparse, full, tick);
    if (tick == 3) {
      // Built on the second call that asked for the same genotypes.
      EXPECT_EQ(cache.serial, sparse.genetics.offspring_tensor.rows().serial);
      EXPECT_EQ(cache.mothers, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 0, 1, 0, 0}));
      EXPECT_EQ(cache.fathers, cache.mothers);
      EXPECT_LT(cache.table.pair.size(), sparse.genetics.offspring_tensor.rows().lane_entries);
      built_for = cache.serial;
    }
    if (tick == 8) {
      EXPECT_NE(cache.serial, built_for);  // the rewritten tensor's own lanes
    }
  }
  // The returned genotype's children (allele 3 from their mothers) are born.
  double carriers = 0.0;
  for (std::size_t k = 0; k < sparse.individual_count.size(); ++k)
    if (k % z == 3 || k % z == 6 || k % z == 8) carriers += sparse.individual_count[k];
  EXPECT_GT(carriers, 0.0);
}

// The discrete-generation kernel contracts the tensor through the same
// split: a generation over the indexed entries equals one over whole rows.
TEST(SparseReproduction, DiscreteGenerationsEqualTheWholeRows) {
  const struct {
    const char* name;
    bool stochastic, continuous;
  } modes[] = {{"expected", false, false}, {"integer", true, false}, {"continuous", true, true}};
  for (const auto& mode : modes)
    for (bool fixed : {false, true})
      for (TensorKind kind : {TensorKind::Locus, TensorKind::Dense, TensorKind::Mixed}) {
        const GridCase c{mode.name, mode.stochastic, mode.continuous, fixed, kind, 2, 4};
        SCOPED_TRACE(case_name(c));
        AgeStructuredSession sparse = grid_session(c, 5, false);
        AgeStructuredSession full = grid_session(c, 5, false);
        DiscreteScratch sparse_work, full_work;
        full_work.reproduction.full_offspring_rows = true;
        double newborns = 0.0;
        for (int generation = 0; generation < 10; ++generation) {
          if (generation == 4) {
            std::size_t z = 0;
            const std::vector<double> t = make_tensor(TensorKind::Mixed, 4, 8, z);
            for (AgeStructuredSession* s : {&sparse, &full})
              ASSERT_TRUE(write_session_tensor(*s, "offspring_tensor", std::vector<double>(t)).ok());
          }
          for (auto [s, work] : {std::pair{&sparse, &sparse_work}, std::pair{&full, &full_work}}) {
            discrete_reproduction(s->rng, s->blueprint, s->ecology_params, s->genetics, 0,
                                  s->individual_count, *work);
            ASSERT_TRUE(discrete_survival(s->rng, s->blueprint, s->ecology_params,
                                          s->genetics.viability_fitness, 0, s->individual_count,
                                          work->survival)
                            .ok());
            discrete_aging(static_cast<std::uint64_t>(s->blueprint.n_ztypes), s->individual_count);
          }
          expect_same(sparse, full, generation);
          for (double v : sparse.individual_count) newborns += v;
        }
        EXPECT_GT(newborns, 0.0);
      }
}

// The fused Wright-Fisher generation reads the offspring rows through their
// index too, in each of its sampling modes.
TEST(SparseReproduction, WrightFisherGenerationsEqualTheWholeRows) {
  for (std::int64_t speed : {1, 2, 3})
    for (TensorKind kind : {TensorKind::Locus, TensorKind::Dense, TensorKind::Mixed}) {
      const GridCase c{"integer", true, false, false, kind, 2, 4};
      SCOPED_TRACE(case_name(c) + "/speed" + std::to_string(speed));
      AgeStructuredSession sparse = grid_session(c, 6, false);
      AgeStructuredSession full = grid_session(c, 6, false);
      WrightFisherScratch sparse_work, full_work;
      full_work.full_offspring_rows = true;
      for (AgeStructuredSession* s : {&sparse, &full}) s->blueprint.extreme_speed_mode = speed;
      double adults = 0.0;
      for (int generation = 0; generation < 10; ++generation) {
        for (auto [s, work] : {std::pair{&sparse, &sparse_work}, std::pair{&full, &full_work}}) {
          const DemeParamsView view{&s->ecology_params, &s->genetics, 0};
          Status r = fused_wright_fisher_step(s->rng, s->blueprint, view, s->individual_count,
                                              generation, *work);
          ASSERT_TRUE(r.ok()) << r.error().message;
        }
        expect_same(sparse, full, generation);
        for (double v : sparse.individual_count) adults += v;
      }
      EXPECT_GT(adults, 0.0);
    }
}

}  // namespace
}  // namespace vessa
