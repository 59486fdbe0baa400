// Random streams and the count samplers built on them.
//
// An `RngStream` is the whole state of one xoshiro256++ generator: four
// 64-bit words s0..s3, in the order in which they are exported, imported and
// stored in checkpoints. It is a plain value; copying it forks the sequence.
//
// Every draw takes the stream by exclusive reference and advances it by
// exactly the words it consumes. The number of words each path consumes, the
// conversion each step uses and the order of the draws are fixed: seeded runs
// and restored checkpoints reproduce only because of that. Degenerate
// parameters are answered by guards that consume no word.
//
// Nothing here allocates except `seed_deme_streams`, which builds a list,
// and the first look-up of a `BinomialCache`, which allocates its tables.
// Broken preconditions (NaN parameters) are internal invariant failures and
// throw `InvariantFailure`; ordinary inputs never fail.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vessa {

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

class BinomialCache;

struct RngStream {
  std::uint64_t s0 = 0;
  std::uint64_t s1 = 0;
  std::uint64_t s2 = 0;
  std::uint64_t s3 = 0;
  // Set-ups the binomial draws may look up instead of recomputing (see
  // `BinomialCache`). Not part of the stream's value: a copy starts without
  // one, an assignment takes only the words and keeps the binding of the
  // stream assigned to, and equality compares the words. A draw gives the
  // same result and consumes the same words with or without a cache.
  BinomialCache* binomial_cache = nullptr;

  RngStream() = default;
  RngStream(const RngStream& other) noexcept
      : s0(other.s0), s1(other.s1), s2(other.s2), s3(other.s3) {}
  RngStream& operator=(const RngStream& other) noexcept {
    s0 = other.s0;
    s1 = other.s1;
    s2 = other.s2;
    s3 = other.s3;
    return *this;
  }

  // The four state words in the order s0, s1, s2, s3.
  std::array<std::uint64_t, 4> words() const { return {s0, s1, s2, s3}; }

  friend bool operator==(const RngStream& a, const RngStream& b) {
    return a.s0 == b.s0 && a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3;
  }
};

// One SplitMix64 step: advances `state` by the golden-gamma increment and
// returns the mixed output.
inline std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The stream of a seed: its four words are the first four SplitMix64 outputs
// started at `seed`. Never produces the all-zero state.
inline RngStream seed_rng_stream(std::uint64_t seed) {
  RngStream s;
  s.s0 = splitmix64_next(seed);
  s.s1 = splitmix64_next(seed);
  s.s2 = splitmix64_next(seed);
  s.s3 = splitmix64_next(seed);
  return s;
}

// One stream per deme d in [start, end), ascending; stream d is
// seed_rng_stream(seed ^ d). An empty range (end <= start) gives no streams.
std::vector<RngStream> seed_deme_streams(std::uint64_t seed, std::uint64_t start,
                                         std::uint64_t end);

// The stream holding saved words s0..s3. Four zero words (the generator's
// absorbing state) install the stream of seed 0 instead.
inline RngStream stream_from_words(const std::array<std::uint64_t, 4>& words) {
  if ((words[0] | words[1] | words[2] | words[3]) == 0) return seed_rng_stream(0);
  RngStream s;
  s.s0 = words[0];
  s.s1 = words[1];
  s.s2 = words[2];
  s.s3 = words[3];
  return s;
}

// One xoshiro256++ step.
inline std::uint64_t next_word(RngStream& rng) {
  const std::uint64_t result = std::rotl(rng.s0 + rng.s3, 23) + rng.s0;
  const std::uint64_t t = rng.s1 << 17;
  rng.s2 ^= rng.s0;
  rng.s3 ^= rng.s1;
  rng.s1 ^= rng.s2;
  rng.s0 ^= rng.s3;
  rng.s2 ^= t;
  rng.s3 = std::rotl(rng.s3, 45);
  return result;
}

// ---------------------------------------------------------------------------
// Word-to-float conversions (one word each)
// ---------------------------------------------------------------------------

// (w >> 11) * 2^-53: [0, 1) with 53-bit resolution.
inline double unit_interval_of(std::uint64_t w) {
  return static_cast<double>(w >> 11) * 0x1.0p-53;
}

// The top 52 bits of w as the fraction of a double in [1, 2).
inline double one_to_two_of(std::uint64_t w) {
  return std::bit_cast<double>((w >> 12) | 0x3ff0000000000000ULL);
}

// [1, 2) minus (1 - 2^-53): (0, 1), extremes 2^-53 and 1 - 2^-53.
inline double open_unit_interval_of(std::uint64_t w) {
  return one_to_two_of(w) - (1.0 - 0x1.0p-53);
}

// [1, 2) minus 1: [0, 1) with 52-bit resolution.
inline double unit_interval_52_of(std::uint64_t w) { return one_to_two_of(w) - 1.0; }

inline double unit_interval(RngStream& rng) { return unit_interval_of(next_word(rng)); }
inline double open_unit_interval(RngStream& rng) {
  return open_unit_interval_of(next_word(rng));
}
inline double unit_interval_52(RngStream& rng) { return unit_interval_52_of(next_word(rng)); }

// ---------------------------------------------------------------------------
// Ziggurat base draws (256 layers)
// ---------------------------------------------------------------------------

// Abscissae x[0] > x[1] = r > ... > x[256] = 0 and the density at each of
// them (f[256] = 1). Built once, on first use, in double precision.
struct ZigguratTable {
  double r = 0.0;  // start of the tail, x[1]
  double v = 0.0;  // area of each layer
  std::array<double, 257> x{};
  std::array<double, 257> f{};
};

const ZigguratTable& normal_ziggurat_table();       // density exp(-x^2/2)
const ZigguratTable& exponential_ziggurat_table();  // density exp(-x)

// Standard normal: one word per attempt, one more for a wedge test, two per
// round of the tail.
double standard_normal(RngStream& rng);

// Standard exponential: one word per attempt, one more for a wedge or tail.
double standard_exponential(RngStream& rng);

// ---------------------------------------------------------------------------
// Count samplers
// ---------------------------------------------------------------------------

// At or below: counts as zero.
inline constexpr double kZeroTolerance = 1e-10;
// A probability at or above: counts as one.
inline constexpr double kOneTolerance = 0.9999999999;
// A continuous count at or below: falls back to its expected value.
inline constexpr double kContinuousFloor = 1.0000000001;
// Poisson means at or above are returned as they stand.
inline constexpr double kPoissonCeiling = 1.844e19;

// std::round (to the nearest integer, halves away from zero) inline, with
// the same result for every input, -0.0, infinities and NaN included. Below
// 2^52 the fraction x - trunc(x) is exact, so the comparison with 0.5 is
// too; at or above it every double is already integral.
inline double round_half_away(double x) {
  const double ax = std::fabs(x);
  if (!(ax < 4503599627370496.0)) return x;
  double t = static_cast<double>(static_cast<std::int64_t>(ax));
  if (ax - t >= 0.5) t = t + 1.0;
  return std::copysign(t, x);
}

// A float64 count as a 64-bit signed count: rounded half away from zero,
// NaN gives 0, values above 9.223372036854775e18 give 2^63 - 1 (and values
// below -2^63 give -2^63).
inline std::int64_t round_and_saturate(double x) {
  if (std::isnan(x)) return 0;
  const double r = round_half_away(x);
  if (r > 9.223372036854775e18) return INT64_MAX;
  if (r < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

// ---------------------------------------------------------------------------
// Binomial set-ups and their cache
// ---------------------------------------------------------------------------

namespace detail {

// What the inversion method computes before its first uniform, for
// Binomial(n, p) drawn on p <= 1/2 (q = 1 - p): the probability of 0 and the
// ratio terms of the recursion of the probabilities.
struct InversionSetup {
  double r0 = 0.0;  // q^n
  double s = 0.0;   // p / q
  double a = 0.0;   // (n + 1) s
};

// The inversion set-up with the probabilities of the first counts, as the
// recursion of the draw computes them: prob[0] = q^n and
// prob[k] = (a / k - s) prob[k - 1]. A cached draw compares with these
// instead of recomputing them, and goes on from the last by the recursion.
inline constexpr int kInversionTerms = 8;
struct InversionTable {
  InversionSetup setup;
  std::array<double, kInversionTerms> prob{};
};

// What BTPE computes before its first attempt: the mode, the regions of the
// majorising function and the terms of the recursion of the step near the
// mode.
struct BtpeSetup {
  double mode = 0.0;
  std::int64_t mode_count = 0;
  double npq = 0.0;
  double p1 = 0.0;
  double xm = 0.0;
  double xl = 0.0;
  double xr = 0.0;
  double c = 0.0;
  double lambda_l = 0.0;
  double lambda_r = 0.0;
  double p2 = 0.0;
  double p3 = 0.0;
  double p4 = 0.0;
  double s = 0.0;
  double a = 0.0;
};

// The set-ups of (n, p) with p <= 1/2, q = 1 - p, m = n p.
InversionSetup inversion_setup(double n, double p, double q);
InversionTable inversion_table(double n, double p, double q);
BtpeSetup btpe_setup(double n, double p, double q, double m);

}  // namespace detail

// The set-ups of recent binomial draws, kept by their exact parameters so
// that a repeated (n, p) skips the power (inversion) or the divisions, the
// square root and the floors (BTPE) of its set-up. Two direct-mapped tables keyed by
// n and the bits of the probability the draw works on (the smaller of p and
// 1 - p): a slot holds the set-up of one key, and a key whose slot holds
// another is computed and replaces it. An entry is the set-up computed from
// its key by the same functions the uncached draw calls, so a hit returns
// bit for bit what the computation would: no draw depends on what the cache
// holds, which is why it is never saved with a stream, never needs clearing
// when a stream is restored, and can serve any stream of one thread.
//
// The tables are allocated at the first look-up; a copy has the sizes of its
// source and no entries, a move takes the entries along. A cache serves one
// thread at a time; bind it to a stream with `BinomialCacheBinding`.
class BinomialCache {
 public:
  BinomialCache() : BinomialCache(kInversionBits, kBtpeBits) {}
  // 2^inversion_bits and 2^btpe_bits slots (each taken within [1, 16]).
  explicit BinomialCache(unsigned inversion_bits, unsigned btpe_bits);
  BinomialCache(const BinomialCache& other)
      : BinomialCache(other.inversion_bits_, other.btpe_bits_) {}
  BinomialCache& operator=(const BinomialCache& other) {
    if (this != &other) *this = BinomialCache(other);
    return *this;
  }
  BinomialCache(BinomialCache&&) noexcept = default;
  BinomialCache& operator=(BinomialCache&&) noexcept = default;
  ~BinomialCache() = default;

  static constexpr unsigned kInversionBits = 11;
  static constexpr unsigned kBtpeBits = 10;

  // The set-up of (n, p), p <= 1/2, q = 1 - p, m = n p: from its slot, or
  // computed into it.
  const detail::InversionTable& inversion(std::int64_t n, double p, double q) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
    if (inversion_) {
      const InversionSlot& slot = inversion_[slot_of(n, bits, inversion_shift_)];
      if (slot.n == n && slot.p_bits == bits) return slot.table;
    }
    return inversion_miss(n, p, q);
  }
  const detail::BtpeSetup& btpe(std::int64_t n, double p, double q, double m) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
    if (btpe_) {
      const BtpeSlot& slot = btpe_[slot_of(n, bits, btpe_shift_)];
      if (slot.n == n && slot.p_bits == bits) return slot.setup;
    }
    return btpe_miss(n, p, q, m);
  }

  // The look-ups that had to compute their set-up, since construction.
  struct Misses {
    std::uint64_t inversion = 0;
    std::uint64_t btpe = 0;
  };
  const Misses& misses() const { return misses_; }

 private:
  // Two cache lines, on a line boundary.
  struct alignas(64) InversionSlot {
    std::int64_t n = 0;  // 0: empty (draws have n >= 1)
    std::uint64_t p_bits = 0;
    detail::InversionTable table;
  };
  struct BtpeSlot {
    std::int64_t n = 0;
    std::uint64_t p_bits = 0;
    detail::BtpeSetup setup;
  };
  // The top bits of a multiplicative hash of both keys.
  static std::size_t slot_of(std::int64_t n, std::uint64_t p_bits, unsigned shift) {
    const std::uint64_t h =
        (p_bits ^ std::rotl(static_cast<std::uint64_t>(n), 29)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> shift);
  }
  const detail::InversionTable& inversion_miss(std::int64_t n, double p, double q);
  const detail::BtpeSetup& btpe_miss(std::int64_t n, double p, double q, double m);

  unsigned inversion_bits_;
  unsigned btpe_bits_;
  unsigned inversion_shift_;
  unsigned btpe_shift_;
  std::unique_ptr<InversionSlot[]> inversion_;
  std::unique_ptr<BtpeSlot[]> btpe_;
  Misses misses_;
};

// Binds a cache to a stream for the binding's lifetime; the stream's earlier
// binding (usually none) comes back when it ends.
class BinomialCacheBinding {
 public:
  BinomialCacheBinding(RngStream& stream, BinomialCache& cache)
      : stream_(stream), previous_(stream.binomial_cache) {
    stream.binomial_cache = &cache;
  }
  ~BinomialCacheBinding() { stream_.binomial_cache = previous_; }
  BinomialCacheBinding(const BinomialCacheBinding&) = delete;
  BinomialCacheBinding& operator=(const BinomialCacheBinding&) = delete;

 private:
  RngStream& stream_;
  BinomialCache* previous_;
};

namespace detail {
[[noreturn]] void sampler_precondition_failed(const char* what);
double binomial_draw(RngStream& rng, std::int64_t n, double p);  // n >= 1, 0 < p < 1
// The count binomial_draw returns, before its conversion to a double.
std::int64_t binomial_draw_count(RngStream& rng, std::int64_t n, double p);
// round_and_saturate of a count 0 <= v converted to a double: v itself
// below 2^53, where the conversion is exact.
inline std::int64_t whole_count_of(std::int64_t v) {
  return v < (std::int64_t{1} << 53) ? v : round_and_saturate(static_cast<double>(v));
}
double poisson_draw(RngStream& rng, double lambda);  // 1e-10 < lambda < 1.844e19
double gamma_draw(RngStream& rng, double shape);     // 1e-10 < shape < 1e8, != 1
double normal_gamma_draw(RngStream& rng, double shape);  // 1e8 <= shape < 2^104
// BTPE's Stirling-series value of ln(f(y) / f(mode)) for Binomial(n, p),
// q = 1 - p: the bound of its final acceptance test.
double btpe_log_ratio_bound(double n, double p, double q, double mode, std::int64_t y);
}  // namespace detail

// Binomial(n, p). n <= 0, p <= 0 give 0 and p >= 1 gives n, without a word;
// otherwise inversion (mean below 10) or BTPE (two words per attempt), drawn
// on min(p, 1 - p), with the set-up taken from the stream's binomial cache
// when one is bound. Precondition: p is not NaN.
inline double sample_binomial(RngStream& rng, std::int64_t n, double p) {
  if (n <= 0) return 0.0;
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return static_cast<double>(n);
  return detail::binomial_draw(rng, n, p);
}

// round_and_saturate(sample_binomial(rng, n, p)), without the round trip
// through a double where it is exact.
inline std::int64_t sample_binomial_count(RngStream& rng, std::int64_t n, double p) {
  if (n <= 0) return 0;
  if (p <= 0.0) return 0;
  if (p >= 1.0) return detail::whole_count_of(n);
  return detail::whole_count_of(detail::binomial_draw_count(rng, n, p));
}

// Poisson(lambda). lambda <= 1e-10 gives 0, lambda >= 1.844e19 gives lambda,
// without a word; below 12 the product of uniforms, else Ahrens-Dieter PD.
// Precondition: lambda is not NaN.
inline double sample_poisson(RngStream& rng, double lambda) {
  if (lambda <= kZeroTolerance) return 0.0;
  if (lambda >= kPoissonCeiling) return lambda;
  return detail::poisson_draw(rng, lambda);
}

// Gamma(shape, scale 1). shape >= 2^104 gives shape and shape <= 1e-10 gives
// 0 without a word; shape >= 1e8 one normal; shape 1 one exponential; other
// shapes Marsaglia-Tsang (shape < 1 draws its boost uniform first).
// Precondition: shape is not NaN.
inline double sample_gamma(RngStream& rng, double shape) {
  if (shape >= 0x1.0p104) return shape;
  if (shape >= 1e8) return detail::normal_gamma_draw(rng, shape);
  if (shape <= kZeroTolerance) return 0.0;
  if (shape == 1.0) return standard_exponential(rng);
  return detail::gamma_draw(rng, shape);
}

// Continuous binomial share of a real count n: G1 / (G1 + G2) * n with
// G1 ~ Gamma(p (n - 1)), G2 ~ Gamma((1 - p)(n - 1)) drawn in that order.
// p <= 1e-10 gives 0, p >= 0.9999999999 gives n, n <= 1.0000000001 gives
// n * p, without a word. Precondition: n and p finite.
double continuous_binomial(RngStream& rng, double n, double p);

// Continuous Poisson: Gamma(lambda); lambda <= 1e-10 gives 0 without a word.
// Precondition: lambda finite.
double continuous_poisson(RngStream& rng, double lambda);

// How a stage, a hook operation or a migration turns an expected count into
// a drawn one: expected values (the blueprint is not stochastic), integer
// binomial / Poisson / multinomial draws (stochastic), or gamma-based draws
// (stochastic with continuous_sampling).
enum class SamplingMode : std::uint8_t { Expected, Integer, Continuous };

inline SamplingMode sampling_mode(bool stochastic, bool continuous_sampling) {
  if (!stochastic) return SamplingMode::Expected;
  return continuous_sampling ? SamplingMode::Continuous : SamplingMode::Integer;
}
// The drawn mode of a stochastic-only kernel (migration draws always).
inline SamplingMode drawn_mode(bool continuous_sampling) {
  return continuous_sampling ? SamplingMode::Continuous : SamplingMode::Integer;
}

// Binomial share of a real count in any sampling mode: n <= 0 gives 0;
// expected mode n * p; integer mode sample_binomial(round_and_saturate(n), p);
// continuous mode continuous_binomial(n, p).
inline double binomial_by_mode(RngStream& rng, double n, double p, SamplingMode mode) {
  if (n <= 0.0) return 0.0;
  switch (mode) {
    case SamplingMode::Expected: return n * p;
    case SamplingMode::Integer: return sample_binomial(rng, round_and_saturate(n), p);
    case SamplingMode::Continuous: break;
  }
  return continuous_binomial(rng, n, p);
}

// Binomial share in a drawn mode: n <= 0 or p <= 0 gives 0, p >= 1 gives n;
// then continuous_binomial (Continuous) or the integer binomial of the
// rounded n (any other mode).
inline double sample_binomial_stochastic(RngStream& rng, double n, double p, SamplingMode mode) {
  if (n <= 0.0 || p <= 0.0) return 0.0;
  if (p >= 1.0) return n;
  if (mode == SamplingMode::Continuous) return continuous_binomial(rng, n, p);
  return sample_binomial(rng, round_and_saturate(n), p);
}

// Multinomial by conditional binomials. Clears every cell of `out`, then for
// each probability but the last draws a binomial of the remaining count with
// the cell's share of the remaining mass; the last cell takes what remains.
// Precondition: out.size() >= probabilities.size().
void sample_multinomial(RngStream& rng, std::int64_t n, std::span<const double> probabilities,
                        std::span<double> out);

// The draws of `sample_multinomial` over `n_cells` cells of which only
// `cells` (ascending, distinct, each below n_cells) may have a probability
// other than zero, `probabilities` holding theirs: a cell without an entry
// draws nothing and leaves the remaining mass as it is, so skipping it
// changes neither the words consumed nor the counts. The last cell
// (n_cells - 1) takes the remainder whatever its entry, as in the full
// multinomial. The counts are added to accumulator[cell]; the cells without
// an entry receive 0 and are not touched.
void sample_multinomial_add_sparse(RngStream& rng, std::int64_t n,
                                   std::span<const std::uint32_t> cells,
                                   std::span<const double> probabilities, std::size_t n_cells,
                                   double* accumulator);

// The draws of `continuous_multinomial` (x finite) over `n_cells` cells of
// which only `cells` (ascending, distinct, each below n_cells) may have a
// probability other than zero; the results are added to accumulator[cell],
// each exactly as `continuous_multinomial` over the full cells followed by
// an element-wise add would leave it (a cell without an entry stays
// untouched, unless a rescaling factor overflows, which turns the zeros of
// the full multinomial into NaN: then those cells receive that NaN too).
// `work` holds at least cells.size() values.
void continuous_multinomial_add_sparse(RngStream& rng, double x,
                                       std::span<const std::uint32_t> cells,
                                       std::span<const double> probabilities, std::size_t n_cells,
                                       std::span<double> work, double* accumulator);

// Continuous multinomial of a real count x by normalised gamma draws over
// the first min(K, L) cells, rescaled so that all L cells of `out` sum to x.
// x <= 1.0000000001 writes p_i * x without a word. Cells beyond K should be 0.
void continuous_multinomial(RngStream& rng, double x, std::span<const double> probabilities,
                            std::span<double> out);

}  // namespace vessa
