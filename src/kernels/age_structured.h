// Lifecycle stages of the age-structured model for one deme: reproduction
// (mate choice, matings, sperm displacement, eggs, offspring genotypes, sex
// split, zygote viability) and survival (juvenile density regulation by the
// deme's growth mode, then survival of every class, stored sperm sharing the
// fate of the female that carries it).
//
// Every stage works in place on one deme's slices of the state and draws from
// the deme's own stream. Loops run in ascending index order (ages, female
// genotype, male genotype, child genotype); that order fixes the sequence of
// random draws, and seeded runs reproduce only because of it. Sums run left to
// right. A sampler whose result is certain consumes no word.
//
// State layout (A ages, Z genotypes), flat and row-major:
//   individual_count  2 x A x Z  (sex with females first, age, genotype)
//   sperm_storage     A x Z x Z  (female age, female genotype, male genotype)
// Row S[a][f][.] holds the mated females of age a and genotype f, split by the
// genotype of the sperm they store; the rest of F[a][f] are virgins.
//
// Sampling modes follow the blueprint's switches: expected values (not
// stochastic), integer draws (stochastic), continuous gamma-based draws
// (stochastic and continuous_sampling).
//
// The hot loops allocate nothing: the working vectors live in a caller-owned
// scratch that is sized on first use and then reused. The convenience
// overloads without a scratch build a temporary one.
//
// Broken caller limits (state or parameter blocks shorter than the blueprint
// says) are internal invariant failures; a NaN parameter that reaches a
// sampler is that sampler's precondition failure. Both throw
// `InvariantFailure`, which the call boundary turns into its fatal exception.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/eco_context.h"
#include "kernels/equilibrium.h"
#include "kernels/rng.h"
#include "kernels/stage_vector.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "common/error.h"

namespace vessa {

// ---------------------------------------------------------------------------
// Parameters a stage runs on

// The parameters one lifecycle stage reads: an ecology record (optional in a
// hook-free view), the genetics in force and the deme's index within that
// ecology record (0 for a one-deme copy). Borrows; owns nothing.
struct DemeParamsView {
  const EcologyParams* ecology = nullptr;
  const GeneticsTensors* genetics = nullptr;
  std::uint64_t deme = 0;
};

// The view the stages of a tick must use: with a context its ecology, its
// genetics in force (the committed candidate when there is one) and its deme;
// without one the given view, which must carry its ecology (an internal
// invariant failure otherwise).
DemeParamsView stage_ecology_view(const EcoContext* context, const DemeParamsView& view);

// ---------------------------------------------------------------------------
// Sampling mode and shared conventions

// The sampling mode of a blueprint's switches.
inline SamplingMode sampling_mode(const Blueprint& bp) {
  return sampling_mode(bp.stochastic, bp.continuous_sampling);
}

// A rate used as a probability or share: 0 at or below 0, 1 at or above 1,
// the value itself otherwise (a NaN stays NaN).
inline double clamp_unit(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return x;
}

// ---------------------------------------------------------------------------
// Scratch

// How one call contracts its expected-mode offspring, and why: the reason,
// from which the form follows, and the lanes the form walks. Every form
// gives the same sums bit for bit; they differ only in how much of the
// tensor's index they walk.
struct ExpectedOffspringPlan {
  enum class Form : std::uint8_t {
    // No expected-mode offspring: a stochastic mode, or a call that ended
    // before its eggs.
    None,
    // Each pair through `OffspringSplit::add`, its row's entries or its whole
    // row.
    PairByPair,
    // Age by age through `OffspringSplit::add_age_expected` over `lanes` (or
    // the list of the pairs that lay, when few do).
    ByAge,
  };
  enum class Why : std::uint8_t {
    // None.
    NotPlanned,
    // PairByPair: whole rows asked for, or a tensor entry not finite.
    NotByAge,
    // ByAge over the whole index's lanes:
    SmallTensor,  // fewer pairs than LiveLaneCache::kMinPairs
    LookSkipped,  // a recent call found that nearly all genotypes lay
    MostLay,      // the genotypes that lay make most of the pairs
    NewSet,       // the previous call asked for other genotypes
    // ByAge over the `LiveLaneCache`'s lanes of only the pairs of the
    // genotypes that lay: few lay, and the same set as before.
    FewLay,
  };
  Why why = Why::NotPlanned;
  // The lanes of a ByAge plan: borrowed from the tensor's index or from the
  // cache, valid while neither changes. Empty otherwise.
  ChildLaneView lanes;

  Form form() const {
    if (why == Why::NotPlanned) return Form::None;
    return why == Why::NotByAge ? Form::PairByPair : Form::ByAge;
  }
  // Whether the call looked for the genotypes that lay, and so took every
  // age's egg numbers before the first age's offspring.
  bool eggs_gathered() const {
    return why == Why::MostLay || why == Why::NewSet || why == Why::FewLay;
  }
};

// Child lanes over the pairs of the mothers and fathers that lay, kept from
// call to call, and the rule for when to use them. In a state where whole
// genotypes are gone the same set lays tick after tick, and lanes of only its
// pairs walk a fraction of the index. Looking for that set costs the bits of
// every age's egg numbers gathered by row and column, and building its lanes
// a pass over the index, so:
//  - a tensor of fewer than kMinPairs pairs is never looked at;
//  - a look that finds nearly every genotype laying (their pairs more than
//    3/4 of all) takes the whole index's lanes, and the next kUnlookedCalls
//    calls take them without looking, so that a diverse state pays for the
//    look only now and then;
//  - a set is built into lanes when two calls in a row ask for it, so that
//    sets that change every call (demes sharing the scratch) keep the whole
//    index's lanes and build nothing.
// Key: the index's serial and the two sets; a tensor write (a new serial) or
// another set asked for twice replaces the table. The sums are the same
// either way; only the walk is shorter.
//
// A set is given as `expected_pair_eggs_live` ORs it: Z bit words for the
// mothers and Z for the fathers, a genotype laying where its word is not 0.
struct LiveLaneCache {
  // Small tensors gain nothing from shorter lanes.
  static constexpr std::size_t kMinPairs = 64;
  // Lanes of more than 3/4 of the pairs would walk nearly the whole index
  // anyway.
  static constexpr std::size_t kMostPairsNumerator = 3;
  static constexpr std::size_t kMostPairsDenominator = 4;
  // Calls that skip the look after one that found nearly all laying: the
  // look then costs a diverse state one call in 16.
  static constexpr std::uint32_t kUnlookedCalls = 15;

  std::uint64_t serial = 0;  // the index the table was built from (0: none)
  std::vector<std::uint8_t> mothers, fathers;
  ChildLaneTable table;
  // Calls left that take the whole index's lanes without looking.
  std::uint32_t unlooked_calls = 0;
  std::uint64_t asked_serial = 0;  // the set the previous call asked for
  std::vector<std::uint8_t> asked_mothers, asked_fathers;
  // The set of the current call, taken from its bit words.
  std::vector<std::uint8_t> laying_mothers, laying_fathers;

  // Why this call is not to look for the genotypes that lay in a tensor of
  // n_ztypes^2 pairs (SmallTensor or LookSkipped), or nothing when it is to
  // look. Counts down the calls that skip the look.
  std::optional<ExpectedOffspringPlan::Why> skip_look(std::size_t n_ztypes);
  // After a look: the plan for the genotypes that lay by `mother_bits` and
  // `father_bits`, over this cache's lanes of their pairs (FewLay) or over
  // the whole index's (MostLay, NewSet). Reserves room for every set of
  // `rows` first.
  ExpectedOffspringPlan lanes_for(const OffspringRowIndex& rows,
                                  const std::uint64_t* mother_bits,
                                  const std::uint64_t* father_bits);

  // Room for every set of `rows`: later calls allocate nothing.
  void reserve(const OffspringRowIndex& rows);
  // The lanes for the genotypes that lay by `mother_bits` and `father_bits`
  // in this index, or nullptr when the whole index's lanes are to be used:
  // the two-calls rule above.
  const ChildLaneTable* lookup(const OffspringRowIndex& rows, const std::uint64_t* mother_bits,
                               const std::uint64_t* father_bits);

 private:
  struct LayingCounts {
    std::size_t mothers = 0;
    std::size_t fathers = 0;
  };
  // Takes the set of the current call into `laying_mothers` and
  // `laying_fathers`, and counts it.
  LayingCounts take_laying(std::size_t n_ztypes, const std::uint64_t* mother_bits,
                           const std::uint64_t* father_bits);
  // `lookup` of the set taken.
  const ChildLaneTable* lookup_laying(const OffspringRowIndex& rows);
};

// Working vectors of the reproduction steps that both models share, Z =
// n_ztypes values each (the mate-choice matrix Z x Z). `prepare` sizes them;
// it allocates only when Z grows beyond every earlier call. The prepares of
// the reproduction scratch are inline: every call runs them, and on small
// models a call frame would weigh in.
struct ReproductionScratch {
  std::vector<double> avail;                 // male availability by genotype
  std::vector<double> mate_choice;           // P, female genotype x male genotype
  std::vector<std::uint8_t> row_has_mate;    // row f of P is not all zero
  std::vector<double> eggs;                  // X, eggs by child genotype
  std::vector<double> weights;               // one normalised offspring row
  std::vector<double> draw;                  // multinomial results
  // Walk every cell of each offspring row instead of the entries its index
  // lists. The results are the same bit for bit; the tests compare the two.
  bool full_offspring_rows = false;
  // Set by a call in which a pair's number of eggs overflowed to infinity:
  // the call then stops before the newborns replace age class 0, and the
  // caller reports the failure.
  bool eggs_not_finite = false;

  void prepare(std::size_t n_ztypes) {
    avail.assign(n_ztypes, 0.0);
    mate_choice.resize(n_ztypes * n_ztypes);
    row_has_mate.resize(n_ztypes);
    eggs.assign(n_ztypes, 0.0);
    weights.resize(n_ztypes);
    draw.resize(n_ztypes);
  }
};

// The age-structured model's expected-mode offspring, contracted age by age.
// `prepare` sizes the vectors of one age; the others grow where they are
// used and allocate only when Z or the number of adult ages grows.
struct ExpectedOffspringScratch {
  std::vector<double> pair_eggs;             // Z x Z: eggs of every pair of one age
  std::vector<std::uint32_t> laid_pairs;     // Z x Z: the pairs among them that lay
  // The egg numbers of every adult age (Z x Z each), and which genotypes lay
  // as mothers and as fathers in any of them, when the plan looks for them.
  std::vector<double> age_eggs;
  std::vector<PairEggTotals> age_totals;
  std::vector<std::uint64_t> mother_bits, father_bits;
  LiveLaneCache live_lanes;
  // The plan of the last reproduction call (NotPlanned when it made no
  // expected-mode offspring); the tests read it.
  ExpectedOffspringPlan plan;

  void prepare(std::size_t n_ztypes) {
    pair_eggs.resize(n_ztypes * n_ztypes);
    laid_pairs.resize(n_ztypes * n_ztypes);
  }
};

// Working vectors of one survival call, 2Z values each (the age-0 classes,
// females then males).
struct SurvivalScratch {
  std::vector<double> age0;   // the age-0 counts (rounded in integer mode)
  std::vector<double> share;  // their shares of the age-0 total
  std::vector<double> draw;   // the redrawn classes
  std::vector<double> row_sums;  // stored sperm of each class of one age
  EquilibriumCache equilibrium;  // the growth modes' calibration, keyed by its inputs

  void prepare(std::size_t n_ztypes);
};

// Everything the stages of one deme need; one per deme (or per worker) is
// enough, the stages keep nothing in it between calls but caches that no
// result depends on (the equilibrium calibration, which answers for any deme,
// the binomial set-ups, and the live lanes with their rule's state, keyed by
// the offspring index and the genotypes that lay) and the record of the last
// expected-mode plan.
struct AgeStructuredScratch {
  ReproductionScratch reproduction;      // avail, mate choice, eggs, offspring rows
  std::vector<std::size_t> adult_ages;   // the adult ages that are age classes, in order
  std::vector<double> sperm_row_sums;    // Z: stored sperm of each class of one age
  std::vector<double> female_fecundity;  // Z: fecundity_fitness[0][f] x eggs per female
  ExpectedOffspringScratch expected;     // expected-mode offspring by age
  SurvivalScratch survival;
  BinomialCache binomial_cache;  // bound to the deme's stream for a tick

  // Sizes `reproduction`, `sperm_row_sums` and `female_fecundity` for Z =
  // n_ztypes.
  void prepare(std::size_t n_ztypes) {
    reproduction.prepare(n_ztypes);
    sperm_row_sums.resize(n_ztypes);
    female_fecundity.resize(n_ztypes);
  }
};

// ---------------------------------------------------------------------------
// Stages

// The reproduction stage. Male availability from the adult ages; when no
// male is available (or Z = 0) nothing changes at all. Otherwise virgins mate
// and stored sperm is partly displaced by new matings (mated females stay in
// F; their sperm is recorded in S), every class of stored sperm lays eggs,
// the eggs are split over the child genotypes and sexes, and the newborns,
// thinned by zygote viability, replace age class 0 of both sexes. The stored
// sperm of age class 0 is cleared with them: the newborns carry none.
// Never fails on inputs within its limits; a pair's egg number that
// overflows to infinity ends the call before the newborns are placed, with
// `scratch.reproduction.eggs_not_finite` set. Of the scratch it uses the
// reproduction's parts, not the survival's.
Status reproduction_stage(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                          const GeneticsTensors& genetics, std::uint64_t deme,
                          std::span<double> individual_count, std::span<double> sperm_storage,
                          AgeStructuredScratch& scratch);
Status reproduction_stage(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                          const GeneticsTensors& genetics, std::uint64_t deme,
                          std::span<double> individual_count, std::span<double> sperm_storage);

// The survival stage: density regulation of age class 0 by the deme's growth
// mode, then survival of every class with viability_fitness x survival_rates
// (2 x A x Z values of `viability_fitness`). In the stochastic modes stored
// sperm survives with its female, and a class whose stored sperm exceeds its
// females by more than 1e-10 fails with "Invalid state: n_virgins < 0 in
// sample_survival_with_sperm_storage (...)"; what was written before stays.
Status sample_survival_with_sperm_storage(RngStream& rng, const Blueprint& blueprint,
                                          const EcologyParams& ecology,
                                          std::span<const double> viability_fitness,
                                          std::uint64_t deme, std::span<double> individual_count,
                                          std::span<double> sperm_storage,
                                          SurvivalScratch& scratch);
Status sample_survival_with_sperm_storage(RngStream& rng, const Blueprint& blueprint,
                                          const EcologyParams& ecology,
                                          std::span<const double> viability_fitness,
                                          std::uint64_t deme, std::span<double> individual_count,
                                          std::span<double> sperm_storage);

// Every age class of both sexes, and the stored sperm of every female age,
// moves up by one age; the oldest class is overwritten (its individuals die)
// and age class 0 with its stored sperm is cleared. With one age class it only
// clears age 0; with no genotypes it does nothing. Draws nothing, never fails.
// `individual_count` must hold 2 x A x Z values and `sperm_storage` A x Z x Z
// (an internal invariant otherwise).
void aging_stage(std::uint64_t n_ages, std::uint64_t n_ztypes, std::span<double> individual_count,
                 std::span<double> sperm_storage);

// Density factor of the growth modes: n the competing count, c the reference
// competition, r the low-density growth rate, s the calibration factor.
//   0: 1
//   1: min(c / n, 1) when n > 0 (a NaN ratio gives 1), else 1
//   2: s * max(r - e, 0) when c > 0 (a NaN difference gives 0), else 0
//   3: s * (r / (e + 1)) when c > 0, else 0
//   4: s * pow(r, 1 - x) when c > 0, else 0
// with x = n / c and e = x * (r - 1). Any other mode is a ValueError.
Result<double> growth_mode_factor(std::int64_t mode, double n, double c, double r, double s);

// ---------------------------------------------------------------------------
// Reproduction steps shared with the discrete-generation kernel

// Mate choice: P[f][m] = sexual_selection_fitness[f][m] x avail[m], each row
// divided by its sum when that sum is finite and above 1e-10, else zeroed
// (those females find no mate). `row_has_mate[f]` records which rows were
// kept. Z = avail.size(); the matrix spans hold Z x Z values.
void build_mate_choice(std::span<const double> sexual_selection_fitness,
                       std::span<const double> avail, std::span<double> mate_choice,
                       std::span<std::uint8_t> row_has_mate);

// The offspring tensor as one stage contracts it: checked once, then asked
// for the child genotypes of the eggs of one (mother, father) pair after
// another, which it adds to the stage's egg accumulator (by child genotype).
//
// For each pair: nothing when eggs <= 1e-10. Expected mode adds row x eggs
// with the row unnormalised. The stochastic modes skip a row whose sum is at
// or below 1e-10, thin the eggs to the row's sum when it is below
// 0.9999999999, and split them over the normalised row by a multinomial
// whose last cell (Z - 1) takes the remainder.
//
// Only the entries the row holds (the tensor's row index) are visited: a
// zero cell adds +-0 and draws nothing, so the results and the words drawn
// are those of the whole row. A non-finite egg number takes the whole row,
// where 0 x inf is NaN; so does every pair with `full_rows`, the reference
// path the tests compare against.
class OffspringSplit {
 public:
  // `tensor` must hold Z^3 values and `accumulator`, `weights` and `draw` at
  // least Z = n_ztypes each (internal invariant failures otherwise). All
  // are borrowed for the object's life.
  OffspringSplit(const OffspringTensor& tensor, std::size_t n_ztypes, SamplingMode mode,
                 std::span<double> accumulator, std::span<double> weights,
                 std::span<double> draw, bool full_rows = false);

  void add(RngStream& rng, double eggs, std::size_t mother, std::size_t father) const {
    if (eggs <= kZeroTolerance) return;
    if (mother >= z_ || father >= z_) pair_out_of_range();
    const std::size_t pair = mother * z_ + father;
    if (sparse_ && std::isfinite(eggs)) {
      if (mode_ == SamplingMode::Expected) {
        const std::size_t end = rows_->start[pair + 1];
        const std::uint32_t* const child = rows_->child.data();
        const double* const value = rows_->value.data();
        for (std::size_t k = rows_->start[pair]; k < end; ++k) {
          x_[child[k]] = x_[child[k]] + value[k] * eggs;
        }
        return;
      }
      add_entries(rng, eggs, pair);
      return;
    }
    add_full_row(rng, eggs, pair);
  }

  // Whether `add_age_expected` may be used: expected mode over the indexed
  // entries of a tensor whose entries are all finite.
  bool by_age() const { return by_age_; }

  // Expected mode, when `by_age()`: the eggs of every pair of one age class
  // at once, Z x Z egg numbers as `expected_pair_eggs` gives them (finite,
  // +0.0 for a pair without eggs) with the entries of the pairs that lay.
  // The same sums as `add` for every pair (mother, father) in ascending
  // order: each child genotype's sum receives the pairs in that order. When
  // the pairs that lay hold less than 1/kLaneCost of the lanes' entries, only
  // their entries are walked, pair by pair; otherwise every entry, child by
  // child (a pair without eggs adds +-0, which changes no sum: the sums start
  // at +0.0 and are never -0.0). `laid` holds Z x Z values of scratch.
  void add_age_expected(std::span<const double> pair_eggs, std::uint64_t laid_entries,
                        std::span<std::uint32_t> laid) const;
  // The same over the given lanes instead of the whole index's: lanes that
  // hold every pair whose egg number is not +0.0 (`ChildLaneTable`).
  void add_age_expected(std::span<const double> pair_eggs, std::uint64_t laid_entries,
                        std::span<std::uint32_t> laid, const ChildLaneView& lanes) const;

 private:
  // Walking pair by pair costs about this many times more per entry than the
  // child lanes (each addition goes through memory, the lanes keep four sums
  // in a register).
  static constexpr std::uint64_t kLaneCost = 8;

  [[noreturn]] static void pair_out_of_range();
  void add_entries(RngStream& rng, double eggs, std::size_t pair) const;
  void add_full_row(RngStream& rng, double eggs, std::size_t pair) const;

  const OffspringTensor* tensor_;
  const OffspringRowIndex* rows_;
  std::size_t z_;
  SamplingMode mode_;
  bool sparse_;
  bool by_age_;
  double* x_;
  std::span<double> weights_;
  std::span<double> draw_;
};

// One pair's offspring through a one-off `OffspringSplit` (accumulator of Z
// values, the tensor Z^3).
void add_offspring_genotypes(RngStream& rng, SamplingMode mode, double eggs,
                             const OffspringTensor& offspring, std::size_t mother,
                             std::size_t father, std::span<double> weights,
                             std::span<double> draw, std::span<double> accumulator,
                             bool full_rows = false);

// Splits the newborns of each child genotype over the two sexes: by the sex
// masks and the genotype compatibilities with sex chromosomes, by sex_ratio
// (clamped) without. Writes every entry of both outputs (0 for a genotype at
// or below 1e-10, and everywhere when the newborns sum to at most 1e-10).
// The males are the newborns minus the females.
void split_newborns_by_sex(RngStream& rng, SamplingMode mode, const Blueprint& blueprint,
                           double sex_ratio, std::span<const double> female_ztype_compatibility,
                           std::span<const double> male_ztype_compatibility,
                           std::span<const double> newborns, std::span<double> females,
                           std::span<double> males);

// Zygote viability on the newborns, genotype by genotype, females before
// males, with the unclamped factors of zygote_viability_fitness (2 x Z).
void apply_zygote_viability(RngStream& rng, SamplingMode mode,
                            std::span<const double> zygote_viability_fitness,
                            std::span<double> females, std::span<double> males);

}  // namespace vessa
