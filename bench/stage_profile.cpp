// Per-stage profile of one age-structured tick, and the random words an
// integer-mode tick draws.
//
// The model is bench.py's: one diploid locus with 2, 4 or 8 alleles (3, 10,
// 36 genotypes) over 4, 8 or 16 age classes, adults from age 1, every fitness
// 1, growth mode 1, no hooks. Each tick is run as the kernel runs it (hook
// event `first`, reproduction, `early`, survival, `late`, aging), with a clock
// read between the stages. Mate choice (male availability, the mate-choice
// matrix, the matings and the sperm displacement) is measured apart on a copy
// of the state taken before reproduction: the same stage with no eggs laid
// (eggs_per_female 0, reproduction rates 0), which draws the same mating words
// and then skips every egg class; "reproduction" is the rest of the stage
// (eggs, offspring genotypes, sex split, zygote viability).
//
// Words per tick: a copy of the stream is stepped until it reaches the
// stream's state after the tick. ns/word is the whole tick over its words.
//
// Each figure is the median of REPEATS runs from a fresh model (3 warm-up
// ticks, then ticks for at least 0.2 s). Timings are wall-clock.
//
// Fixed states (`--state=diverse` or `--state=evolved`, with `--ticks=N`):
// every tick starts from the same state and stream, so that runs before and
// after a change do the same work; the stages and the finiteness checks are
// separate calls, for callgrind's inclusive counts. "diverse" is 20 ticks
// after the start (every genotype present), "evolved" 3,000 ticks later,
// after a quarter of the alleles were lost (most classes empty).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "hooks/hook_program.h"
#include "hooks/interpreter.h"
#include "kernels/age_structured.h"
#include "lifecycle/age_structured_tick.h"
#include "hooks/deme_call.h"
#include "kernels/eco_context.h"
#include "kernels/offspring.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"

using namespace vessa;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRepeats = 5;
constexpr double kMinSeconds = 0.2;

std::vector<double> locus_offspring(std::size_t n_alleles, std::size_t& z,
                                    std::vector<double>& meiosis) {
  std::vector<std::pair<std::size_t, std::size_t>> genotypes;
  for (std::size_t i = 0; i < n_alleles; ++i)
    for (std::size_t j = i; j < n_alleles; ++j) genotypes.push_back({i, j});
  z = genotypes.size();
  const std::size_t g = n_alleles;
  meiosis.assign(2 * z * g, 0.0);
  std::vector<double> fusion(g * g * z, 0.0);
  for (std::size_t s = 0; s < 2; ++s)
    for (std::size_t k = 0; k < z; ++k) {
      meiosis[(s * z + k) * g + genotypes[k].first] += 0.5;
      meiosis[(s * z + k) * g + genotypes[k].second] += 0.5;
    }
  for (std::size_t i = 0; i < g; ++i)
    for (std::size_t j = 0; j < g; ++j)
      for (std::size_t k = 0; k < z; ++k)
        if (genotypes[k] == std::make_pair(std::min(i, j), std::max(i, j)))
          fusion[(i * g + j) * z + k] = 1.0;
  std::vector<double> out(z * z * z);
  compute_offspring_tensor(meiosis.data(), fusion.data(), z, g, out.data());
  return out;
}

struct Model {
  Blueprint bp;
  EcologyParams eco;
  EcologyParams mate_only;  // no eggs: the reproduction stage stops at the matings
  GeneticsTensors gen;
  std::vector<double> ind, sperm;
  RngStream rng = seed_rng_stream(1);
  HookProgram program = empty_hook_program();
  AgeStructuredScratch work;
  std::int64_t tick = 0;
};

Model make_model(std::size_t a, std::size_t n_alleles, bool stochastic, bool continuous) {
  Model m;
  std::size_t z = 0;
  std::vector<double> meiosis;
  std::vector<double> offspring = locus_offspring(n_alleles, z, meiosis);
  Blueprint& bp = m.bp;
  bp.n_sexes = 2;
  bp.n_ages = static_cast<std::int64_t>(a);
  bp.n_ztypes = static_cast<std::int64_t>(z);
  bp.n_gtypes = static_cast<std::int64_t>(n_alleles);
  bp.n_glabs = 1;
  bp.new_adult_age = 1;
  for (std::size_t k = 1; k < a; ++k) bp.adult_ages.push_back(static_cast<std::int64_t>(k));
  bp.female_only_by_sex_chrom.assign(z, 0);
  bp.male_only_by_sex_chrom.assign(z, 0);
  bp.n_demes = 1;
  bp.stochastic = stochastic;
  bp.continuous_sampling = continuous;

  EcologyParams& eco = m.eco;
  eco = default_one_deme_ecology(static_cast<std::int64_t>(a));
  eco.carrying_capacity = {20000.0};
  eco.eggs_per_female = {10.0};
  eco.sex_ratio = {0.5};
  eco.sperm_displacement_rate = {0.1};
  eco.low_density_growth_rate = {2.0};
  eco.growth_mode = {1};
  eco.survival_rates.assign(2 * a, 0.8);
  eco.mating_rates.assign(2 * a, 1.0);
  eco.reproduction_rates.assign(a, 1.0);
  eco.reproduction_rates[0] = 0.0;
  eco.fertility = eco.reproduction_rates;
  eco.competition_weights.assign(a, 1.0);
  m.mate_only = eco;
  m.mate_only.eggs_per_female = {0.0};
  m.mate_only.reproduction_rates.assign(a, 0.0);

  GeneticsTensors& gen = m.gen;
  gen.viability_fitness.assign(2 * a * z, 1.0);
  gen.fecundity_fitness.assign(2 * z, 1.0);
  gen.sexual_selection_fitness.assign(z * z, 1.0);
  gen.zygote_viability_fitness.assign(2 * z, 1.0);
  gen.offspring_tensor = std::move(offspring);
  gen.meiosis_map = meiosis;
  gen.female_ztype_compatibility.assign(z, 1.0);
  gen.male_ztype_compatibility.assign(z, 1.0);

  m.ind.assign(2 * a * z, 0.0);
  for (std::size_t s = 0; s < 2; ++s)
    for (std::size_t k = 1; k < a; ++k)
      for (std::size_t g = 0; g < z; ++g) m.ind[(s * a + k) * z + g] = 1000.0 / static_cast<double>(z);
  m.sperm.assign(a * z * z, 0.0);
  return m;
}

DemeCall call_of(Model& m, std::span<double> scratch, EcoContext* ctx) {
  return DemeCall{.program = m.program,
                  .rng = m.rng,
                  .individual_count = m.ind,
                  .sperm_storage = m.sperm,
                  .n_ages = static_cast<std::uint64_t>(m.bp.n_ages),
                  .n_ztypes = static_cast<std::uint64_t>(m.bp.n_ztypes),
                  .mode = sampling_mode(m.bp),
                  .tick = m.tick,
                  .deme = 0,
                  .scratch = scratch,
                  .context = ctx};
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "stage profile: %s failed\n", what);
    std::exit(1);
  }
}

// One tick as the kernel runs it; `t` receives the seconds of each part.
enum Part { kMate, kReproduction, kSurvival, kHooks, kAging, kTick, kParts };

void plain_tick(Model& m) {
  ScalarScratch scratch = read_scalar_scratch(m.eco, 0);
  EcoContext ctx(m.bp, m.eco, m.gen, 0, 0, m.tick);
  const DemeCall call = call_of(m, scratch.span(), &ctx);
  check(age_structured_tick(call, m.bp, DemeParamsView{}, m.work).ok(), "tick");
  ++m.tick;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void profiled_tick(Model& m, Model& shadow, double* t) {
  ScalarScratch scratch = read_scalar_scratch(m.eco, 0);
  EcoContext ctx(m.bp, m.eco, m.gen, 0, 0, m.tick);
  const DemeCall call = call_of(m, scratch.span(), &ctx);
  const auto t0 = Clock::now();
  check(execute_event_and_commit(call, 0).ok(), "first");
  const auto t1 = Clock::now();
  // Mate choice alone, on a copy of the state and the stream.
  shadow.ind = m.ind;
  shadow.sperm = m.sperm;
  shadow.rng = m.rng;
  const auto s0 = Clock::now();
  check(reproduction_stage(shadow.rng, m.bp, m.mate_only, m.gen, 0, shadow.ind, shadow.sperm,
                           shadow.work)
            .ok(),
        "mate choice");
  const auto s1 = Clock::now();
  check(reproduction_stage(m.rng, m.bp, m.eco, m.gen, 0, m.ind, m.sperm, m.work).ok(),
        "reproduction");
  const auto t2 = Clock::now();
  check(execute_event_and_commit(call, 1).ok(), "early");
  const auto t3 = Clock::now();
  check(sample_survival_with_sperm_storage(m.rng, m.bp, m.eco, m.gen.viability_fitness, 0, m.ind,
                                           m.sperm, m.work.survival)
            .ok(),
        "survival");
  const auto t4 = Clock::now();
  check(execute_event_and_commit(call, 2).ok(), "late");
  const auto t5 = Clock::now();
  aging_stage(call.n_ages, call.n_ztypes, m.ind, m.sperm);
  const auto t6 = Clock::now();
  ++m.tick;
  const double mate = seconds(s0, s1);
  const double repro = seconds(s1, t2);
  t[kMate] += mate;
  t[kReproduction] += repro - mate;
  t[kSurvival] += seconds(t3, t4);
  t[kHooks] += seconds(t0, t1) + seconds(t2, t3) + seconds(t4, t5);
  t[kAging] += seconds(t5, t6);
}

// The two finiteness checks of a tick, apart so that a profile shows them.
__attribute__((noinline)) void finiteness_checks(const DemeCall& call) {
  check(check_counts_finite(call, "reproduction").ok(), "reproduction check");
  check(check_counts_finite(call, "survival").ok(), "survival check");
}

// Each tick from the same state and stream.
__attribute__((noinline)) void ticks_from(Model& m, const std::vector<double>& ind,
                                          const std::vector<double>& sperm, const RngStream& rng,
                                          long ticks) {
  for (long k = 0; k < ticks; ++k) {
    m.ind = ind;
    m.sperm = sperm;
    m.rng = rng;
    // The tick binds the scratch's binomial cache to the stream; so do these.
    const BinomialCacheBinding cached(m.rng, m.work.binomial_cache);
    ScalarScratch scratch = read_scalar_scratch(m.eco, 0);
    EcoContext ctx(m.bp, m.eco, m.gen, 0, 0, m.tick);
    const DemeCall call = call_of(m, scratch.span(), &ctx);
    check(execute_event_and_commit(call, 0).ok(), "first");
    check(reproduction_stage(m.rng, m.bp, m.eco, m.gen, 0, m.ind, m.sperm, m.work).ok(),
          "reproduction");
    check(execute_event_and_commit(call, 1).ok(), "early");
    check(sample_survival_with_sperm_storage(m.rng, m.bp, m.eco, m.gen.viability_fitness, 0,
                                             m.ind, m.sperm, m.work.survival)
              .ok(),
          "survival");
    finiteness_checks(call);
    check(execute_event_and_commit(call, 2).ok(), "late");
    aging_stage(call.n_ages, call.n_ztypes, m.ind, m.sperm);
  }
}

// N ticks of the selected mode, each from the same fixed state.
void fixed_state_ticks(std::size_t a, std::size_t alleles, bool stochastic, bool continuous,
                       const std::string& state, long ticks) {
  Model m = make_model(a, alleles, stochastic, continuous);
  for (int k = 0; k < 20; ++k) plain_tick(m);
  if (state == "evolved") {
    // Drift at these sizes takes far longer than 3,000 ticks to lose an
    // allele, so the loss is made: every genotype that carries one of the
    // top quarter of the alleles is emptied, and 3,000 ticks follow.
    const std::size_t z = static_cast<std::size_t>(m.bp.n_ztypes);
    const std::size_t lost_from = alleles - (alleles + 3) / 4;
    std::vector<bool> gone(z);
    std::size_t k = 0;
    for (std::size_t i = 0; i < alleles; ++i)
      for (std::size_t j = i; j < alleles; ++j) gone[k++] = j >= lost_from;
    for (std::size_t c = 0; c < m.ind.size(); ++c)
      if (gone[c % z]) m.ind[c] = 0.0;
    for (std::size_t c = 0; c < m.sperm.size(); ++c)
      if (gone[c % z] || gone[(c / z) % z]) m.sperm[c] = 0.0;
    for (int t = 0; t < 3000; ++t) plain_tick(m);
  } else {
    check(state == "diverse", "state name");
  }
  const std::vector<double> ind = m.ind, sperm = m.sperm;
  const RngStream rng = m.rng;
  std::size_t nonzero = 0;
  for (double v : ind) nonzero += v != 0.0;
  for (double v : sperm) nonzero += v != 0.0;
  std::fprintf(stderr, "%s state: %zu of %zu values nonzero\n", state.c_str(), nonzero,
               ind.size() + sperm.size());
  const auto start = Clock::now();
  ticks_from(m, ind, sperm, rng, ticks);
  std::fprintf(stderr, "%.0f ns per tick\n", seconds(start, Clock::now()) * 1e9 / ticks);
}
std::uint64_t words_between(RngStream from, const RngStream& to) {
  std::uint64_t n = 0;
  while (!(from == to)) {
    (void)next_word(from);
    if (++n > (1ull << 34)) return 0;  // not reachable: give up
  }
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Optional arguments restrict the table: a mode name and/or a number of
// age classes (4, 8 or 16), e.g. `vessa_stage_profile integer 8`. With
// `--ticks=N` the selected models only run N plain ticks after the warm-up
// and print nothing: a fixed workload for perf or callgrind.
int main(int argc, char** argv) {
  std::string only_mode;
  std::size_t only_ages = 0;
  long fixed_ticks = 0;
  std::string state;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--ticks=", 0) == 0)
      fixed_ticks = std::stol(arg.substr(8));
    else if (arg.rfind("--state=", 0) == 0)
      state = arg.substr(8);
    else if (!arg.empty() && arg[0] >= '0' && arg[0] <= '9')
      only_ages = static_cast<std::size_t>(std::stoul(arg));
    else
      only_mode = arg;
  }
  const std::pair<std::size_t, std::size_t> sizes[] = {{4, 2}, {8, 4}, {16, 8}};
  const struct {
    const char* name;
    bool stochastic, continuous;
  } modes[] = {{"expected", false, false}, {"integer", true, false}, {"continuous", true, true}};

  if (fixed_ticks == 0) {
    std::printf("Per-stage profile of one tick (median of %d runs; shares of the profiled tick)\n",
                kRepeats);
    std::printf("%17s %11s %10s %7s %7s %7s %7s %7s %11s %8s\n", "ages x genotypes", "mode",
                "tick us", "mate", "repro", "surv", "hooks", "aging", "words/tick", "ns/word");
  }
  for (auto [a, alleles] : sizes) {
    if (only_ages != 0 && a != only_ages) continue;
    for (const auto& mode : modes) {
      if (!only_mode.empty() && only_mode != mode.name) continue;
      if (fixed_ticks > 0 && !state.empty()) {
        fixed_state_ticks(a, alleles, mode.stochastic, mode.continuous, state, fixed_ticks);
        continue;
      }
      if (fixed_ticks > 0) {
        Model m = make_model(a, alleles, mode.stochastic, mode.continuous);
        for (long k = 0; k < 3 + fixed_ticks; ++k) plain_tick(m);
        continue;
      }
      std::vector<double> parts[kParts];
      std::vector<double> words;
      for (int r = 0; r < kRepeats; ++r) {
        // Uninstrumented ticks first, then the profiled ticks on a fresh model.
        Model plain = make_model(a, alleles, mode.stochastic, mode.continuous);
        for (int k = 0; k < 3; ++k) plain_tick(plain);
        int n = 0;
        const auto start = Clock::now();
        double elapsed = 0.0;
        while (elapsed < kMinSeconds) {
          plain_tick(plain);
          ++n;
          elapsed = seconds(start, Clock::now());
        }
        parts[kTick].push_back(elapsed / n);
        // The words of the next ticks, counted outside the timing.
        std::uint64_t n_words = 0;
        constexpr int kCounted = 20;
        for (int k = 0; k < kCounted; ++k) {
          const RngStream before = plain.rng;
          plain_tick(plain);
          if (mode.stochastic) n_words += words_between(before, plain.rng);
        }
        words.push_back(static_cast<double>(n_words) / kCounted);

        Model m = make_model(a, alleles, mode.stochastic, mode.continuous);
        Model shadow = make_model(a, alleles, mode.stochastic, mode.continuous);
        for (int k = 0; k < 3; ++k) plain_tick(m);
        double t[kParts] = {};
        int ticks = 0;
        const auto pstart = Clock::now();
        while (seconds(pstart, Clock::now()) < kMinSeconds) {
          profiled_tick(m, shadow, t);
          ++ticks;
        }
        for (int p = 0; p < kTick; ++p) parts[p].push_back(t[p] / ticks);
      }
      double profiled = 0.0;
      double med[kParts];
      for (int p = 0; p < kParts; ++p) med[p] = median(parts[p]);
      for (int p = 0; p < kTick; ++p) profiled += med[p];
      const double w = median(words);
      const std::string size = std::to_string(a) + " x " + std::to_string(alleles * (alleles + 1) / 2);
      char per_word[32] = "-";
      if (mode.stochastic && w > 0)
        std::snprintf(per_word, sizeof per_word, "%.2f", med[kTick] * 1e9 / w);
      std::printf("%17s %11s %10.2f %6.1f%% %6.1f%% %6.1f%% %6.1f%% %6.1f%% %11.0f %8s\n",
                  size.c_str(), mode.name, med[kTick] * 1e6, 100 * med[kMate] / profiled,
                  100 * med[kReproduction] / profiled, 100 * med[kSurvival] / profiled,
                  100 * med[kHooks] / profiled, 100 * med[kAging] / profiled, w, per_word);
    }
  }
  return 0;
}
