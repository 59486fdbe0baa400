// Random streams and count samplers.
//
// Golden draws and word counts were produced by a separate, independent
// Python model of the same generator and algorithms (run with CPython's
// floats and libm); the SplitMix64 seed-0 words are the published ones.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kernels/rng.h"
#include "common/error.h"

namespace {

using namespace vessa;

// Number of words separating `before` from `after` (-1 if not within limit).
int words_between(RngStream before, const RngStream& after, int limit = 1000000) {
  for (int k = 0; k <= limit; ++k) {
    if (before == after) return k;
    next_word(before);
  }
  return -1;
}

// A stream whose next output is exactly `w`: output = rotl(s0 + s3, 23) + s0.
RngStream stream_emitting(std::uint64_t w) {
  RngStream s;
  s.s0 = 0x0123456789abcdefULL;
  s.s1 = 0x7f4a7c159e3779b9ULL;
  s.s2 = 0x94d049bb133111ebULL;
  s.s3 = std::rotr(w - s.s0, 23) - s.s0;
  return s;
}

// The word of a given ziggurat layer whose top 52 bits are `fraction`.
std::uint64_t layer_word(unsigned layer, std::uint64_t fraction) {
  return (fraction << 12) | layer;
}

constexpr std::uint64_t kAllFraction = (std::uint64_t{1} << 52) - 1;

struct Moments {
  double mean = 0.0;
  double var = 0.0;
};

template <class Draw>
Moments moments(int n, Draw draw) {
  double s = 0.0;
  double s2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = draw();
    s += x;
    s2 += x * x;
  }
  Moments m;
  m.mean = s / n;
  m.var = s2 / n - m.mean * m.mean;
  return m;
}

// Mean within 6 standard errors, variance within 6 of its standard errors
// (using the normal approximation, widened by the kurtosis allowance).
void expect_moments(const Moments& m, double mean, double var, int n, const char* what) {
  EXPECT_NEAR(m.mean, mean, 6.0 * std::sqrt(var / n)) << what;
  EXPECT_NEAR(m.var, var, 6.0 * var * std::sqrt(3.0 / n) + 1e-12) << what;
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

TEST(RngStream, SeedingIsSplitMix64) {
  const RngStream s0 = seed_rng_stream(0);
  EXPECT_EQ(s0.words(), (std::array<std::uint64_t, 4>{0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                                      0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}));
  EXPECT_EQ(seed_rng_stream(12345).words(),
            (std::array<std::uint64_t, 4>{0x22118258a9d111a0ULL, 0x346edce5f713f8edULL,
                                          0x1e9a57bc80e6721dULL, 0x2d160e7e5c3f42caULL}));
  // Seeds near the top wrap modulo 2^64 like any other.
  std::uint64_t st = ~std::uint64_t{0};
  const std::uint64_t first = splitmix64_next(st);
  EXPECT_EQ(seed_rng_stream(~std::uint64_t{0}).s0, first);
}

TEST(RngStream, XoshiroOutputsAndState) {
  RngStream s = seed_rng_stream(0);
  EXPECT_EQ(next_word(s), 0x53175d61490b23dfULL);
  EXPECT_EQ(next_word(s), 0x61da6f3dc380d507ULL);
  EXPECT_EQ(next_word(s), 0x5c0fdf91ec9a7bfcULL);
  EXPECT_EQ(next_word(s), 0x02eebf8c3bbe5e1aULL);
  EXPECT_EQ(s.words(), (std::array<std::uint64_t, 4>{0xb1e87922cfaa0328ULL, 0x53e634dfe1293913ULL,
                                                     0x1fdc319110a34adaULL, 0x8ecf0c76f36d8e97ULL}));
  RngStream t = seed_rng_stream(12345);
  EXPECT_EQ(next_word(t), 0x8d948a82def8a568ULL);
  EXPECT_EQ(next_word(t), 0x3477f953796702a0ULL);
  EXPECT_EQ(next_word(t), 0x15caa2fce6db8d69ULL);
  EXPECT_EQ(next_word(t), 0x2cef8853c20c6dd0ULL);
}

TEST(RngStream, DemeStreams) {
  const auto d = seed_deme_streams(5, 0, 3);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], seed_rng_stream(5));
  EXPECT_EQ(d[1], seed_rng_stream(4));
  EXPECT_EQ(d[2], seed_rng_stream(7));
  const auto tail = seed_deme_streams(5, 2, 4);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], seed_rng_stream(7));
  EXPECT_EQ(tail[1], seed_rng_stream(6));
  EXPECT_TRUE(seed_deme_streams(5, 3, 3).empty());
  EXPECT_TRUE(seed_deme_streams(5, 4, 1).empty());
}

TEST(RngStream, WordsRoundTripAndZeroWords) {
  RngStream a = seed_rng_stream(77);
  for (int i = 0; i < 5; ++i) next_word(a);
  RngStream b = stream_from_words(a.words());
  EXPECT_EQ(a, b);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(next_word(a), next_word(b));

  RngStream z = stream_from_words({0, 0, 0, 0});
  RngStream fresh = seed_rng_stream(0);
  EXPECT_EQ(z, fresh);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(next_word(z), next_word(fresh));

  // A single zero word among nonzero ones is installed as it stands.
  EXPECT_EQ(stream_from_words({0, 0, 0, 1}).words(), (std::array<std::uint64_t, 4>{0, 0, 0, 1}));
}

TEST(RngStream, CopiesForkTheSameSequence) {
  RngStream a = seed_rng_stream(2024);
  RngStream b = a;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(standard_normal(a), standard_normal(b));
    EXPECT_EQ(sample_binomial(a, 1000, 0.37), sample_binomial(b, 1000, 0.37));
    EXPECT_EQ(sample_poisson(a, 30.0), sample_poisson(b, 30.0));
    EXPECT_EQ(sample_gamma(a, 0.7), sample_gamma(b, 0.7));
  }
  EXPECT_EQ(a, b);
  RngStream c = seed_rng_stream(2025);
  EXPECT_NE(standard_normal(a), standard_normal(c));
}

TEST(Conversions, Extremes) {
  const std::uint64_t ones = ~std::uint64_t{0};
  EXPECT_EQ(unit_interval_of(0), 0.0);
  EXPECT_EQ(unit_interval_of(ones), 1.0 - 0x1.0p-53);
  EXPECT_EQ(open_unit_interval_of(0), 0x1.0p-53);
  EXPECT_EQ(open_unit_interval_of(ones), 1.0 - 0x1.0p-53);
  EXPECT_EQ(unit_interval_52_of(0), 0.0);
  EXPECT_EQ(unit_interval_52_of(ones), 1.0 - 0x1.0p-52);
  // Resolution: the lowest 11 (resp. 12) bits do not matter.
  EXPECT_EQ(unit_interval_of(0x7ffULL), 0.0);
  EXPECT_EQ(unit_interval_of(0x800ULL), 0x1.0p-53);
  EXPECT_EQ(unit_interval_52_of(0xfffULL), 0.0);
  EXPECT_EQ(unit_interval_52_of(0x1000ULL), 0x1.0p-52);
  EXPECT_EQ(open_unit_interval_of(std::uint64_t{1} << 63), 0.5 + 0x1.0p-53);

  // Each stream form consumes exactly one word.
  RngStream s = stream_emitting(ones);
  RngStream before = s;
  EXPECT_EQ(unit_interval(s), 1.0 - 0x1.0p-53);
  EXPECT_EQ(words_between(before, s), 1);
  s = stream_emitting(0);
  EXPECT_EQ(open_unit_interval(s), 0x1.0p-53);
  s = stream_emitting(ones);
  EXPECT_EQ(unit_interval_52(s), 1.0 - 0x1.0p-52);
}

// ---------------------------------------------------------------------------
// Ziggurat
// ---------------------------------------------------------------------------

TEST(Ziggurat, NormalTable) {
  const ZigguratTable& t = normal_ziggurat_table();
  EXPECT_EQ(t.r, 3.654152885361009);
  EXPECT_EQ(t.x[0], 3.91075795953709);
  EXPECT_EQ(t.x[1], 3.654152885361009);
  EXPECT_EQ(t.x[2], 3.4492782985609645);
  EXPECT_EQ(t.x[255], 0.2152418959132738);
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_NEAR(t.f[0], 0.000477467764586655, 1e-18);
  EXPECT_EQ(t.f[256], 1.0);
  for (int i = 0; i < 256; ++i) {
    EXPECT_GT(t.x[i], t.x[i + 1]) << i;
    EXPECT_EQ(t.f[i], std::exp(-t.x[i] * t.x[i] / 2.0)) << i;
  }
  // Every layer has the same area.
  for (int i = 1; i < 255; ++i) EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), t.v, 1e-14) << i;
}

TEST(Ziggurat, ExponentialTable) {
  const ZigguratTable& t = exponential_ziggurat_table();
  EXPECT_EQ(t.r, 7.69711747013105);
  EXPECT_EQ(t.x[0], 8.697117470131053);
  EXPECT_EQ(t.x[1], 7.69711747013105);
  EXPECT_EQ(t.x[2], 6.941033629377213);
  EXPECT_EQ(t.x[255], 0.06385216381500157);
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_NEAR(t.f[0], 0.000167066692307963, 1e-18);
  EXPECT_EQ(t.f[256], 1.0);
  for (int i = 0; i < 256; ++i) {
    EXPECT_GT(t.x[i], t.x[i + 1]) << i;
    EXPECT_EQ(t.f[i], std::exp(-t.x[i])) << i;
  }
  for (int i = 1; i < 255; ++i) EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), t.v, 1e-14) << i;
}

template <class Draw>
void expect_golden(RngStream rng, Draw draw, const std::vector<double>& values,
                   const std::vector<int>& words) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const RngStream before = rng;
    EXPECT_EQ(draw(rng), values[i]) << "draw " << i;
    EXPECT_EQ(words_between(before, rng), words[i]) << "draw " << i;
  }
}

TEST(Ziggurat, GoldenDraws) {
  expect_golden(seed_rng_stream(7), [](RngStream& r) { return standard_normal(r); },
                {-1.8266753083094904, -1.7121523289334242, 0.7099959263519217, -0.3004440254908276,
                 1.4872195899651717, -0.10115241129108235, 0.6875481907277304, -0.7775660159003569,
                 0.8239895711885217, -0.5756400146800622},
                {1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  expect_golden(seed_rng_stream(7), [](RngStream& r) { return standard_exponential(r); },
                {0.1525124219755009, 0.7234569313530221, 1.3292620703893603, 1.1865778989015738,
                 1.7335432749258897, 0.7265352365349991, 1.2091781830233594, 1.0947527244827526,
                 0.6194867356502639, 0.3252860408583065},
                {1, 1, 1, 1, 1, 1, 1, 1, 2, 1});
}

TEST(Ziggurat, NormalPaths) {
  const ZigguratTable& t = normal_ziggurat_table();
  // Fast path: layer 3, u = 0 (fraction 2^51 gives 3.0 - 3.0): one word, 0.
  {
    RngStream s = stream_emitting(layer_word(3, std::uint64_t{1} << 51));
    const RngStream before = s;
    EXPECT_EQ(standard_normal(s), 0.0);
    EXPECT_EQ(words_between(before, s), 1);
  }
  // Tail: layer 0 with |u| near 1 lies beyond r; odd word count >= 3, sign of u.
  for (const std::uint64_t fraction : {kAllFraction, std::uint64_t{0}}) {
    RngStream s = stream_emitting(layer_word(0, fraction));
    const RngStream before = s;
    const double z = standard_normal(s);
    const int w = words_between(before, s);
    EXPECT_GE(w, 3);
    EXPECT_EQ(w % 2, 1);
    if (fraction == 0) {
      EXPECT_LE(z, -t.r);
    } else {
      EXPECT_GE(z, t.r);
    }
    // The first tail round, recomputed: accepted when -2b >= a^2.
    RngStream c = before;
    next_word(c);
    const double a = std::log(open_unit_interval(c)) / t.r;
    const double b = std::log(open_unit_interval(c));
    if (-2.0 * b >= a * a) {
      EXPECT_EQ(w, 3);
      EXPECT_EQ(z, fraction == 0 ? a - t.r : t.r - a);
    }
  }
  // Wedge: layer 100 near its outer edge takes a second word; if rejected,
  // the draw is a fresh attempt on the stream after those two words.
  for (const std::uint64_t fraction :
       {kAllFraction, kAllFraction - (kAllFraction >> 10), std::uint64_t{0}, kAllFraction >> 11}) {
    RngStream s = stream_emitting(layer_word(100, fraction));
    const RngStream before = s;
    const double z = standard_normal(s);
    RngStream c = before;
    const std::uint64_t w1 = next_word(c);
    const double u = std::bit_cast<double>((w1 >> 12) | 0x4000000000000000ULL) - 3.0;
    const double x = u * t.x[100];
    ASSERT_GE(std::fabs(x), t.x[101]);
    const double uu = unit_interval(c);
    if (std::exp(-x * x / 2.0) > t.f[101] + uu * (t.f[100] - t.f[101])) {
      EXPECT_EQ(z, x);
      EXPECT_EQ(words_between(before, s), 2);
    } else {
      RngStream again = c;
      EXPECT_EQ(z, standard_normal(again));
      EXPECT_EQ(s, again);
    }
  }
}

TEST(Ziggurat, ExponentialPaths) {
  const ZigguratTable& t = exponential_ziggurat_table();
  // Tail: exactly two words, r - ln U of the second word.
  RngStream s = stream_emitting(layer_word(0, kAllFraction));
  RngStream c = s;
  const double e = standard_exponential(s);
  next_word(c);
  const double u = unit_interval(c);
  EXPECT_EQ(e, t.r - std::log(u));
  EXPECT_EQ(s, c);
  EXPECT_GE(e, t.r);
  // Fast path: one word.
  s = stream_emitting(layer_word(200, 0));
  RngStream before = s;
  EXPECT_EQ(standard_exponential(s), open_unit_interval_of(layer_word(200, 0)) * t.x[200]);
  EXPECT_EQ(words_between(before, s), 1);
}

TEST(Ziggurat, Distributions) {
  RngStream rng = seed_rng_stream(31337);
  const int n = 400000;
  int beyond_r = 0;
  const Moments mn = moments(n, [&] {
    const double z = standard_normal(rng);
    beyond_r += std::fabs(z) > 3.654152885361009;
    return z;
  });
  expect_moments(mn, 0.0, 1.0, n, "normal");
  // P(|Z| > r) = 2.58e-4: the tail is really sampled.
  EXPECT_NEAR(beyond_r, n * 2.58e-4, 6.0 * std::sqrt(n * 2.58e-4));
  int exp_beyond_r = 0;
  const Moments me = moments(n, [&] {
    const double e = standard_exponential(rng);
    exp_beyond_r += e > 7.69711747013105;
    return e;
  });
  expect_moments(me, 1.0, 1.0, n, "exponential");
  EXPECT_NEAR(exp_beyond_r, n * std::exp(-7.69711747013105),
              6.0 * std::sqrt(n * std::exp(-7.69711747013105)) + 2.0);
}

// ---------------------------------------------------------------------------
// Round-and-saturate
// ---------------------------------------------------------------------------

TEST(RoundAndSaturate, Values) {
  EXPECT_EQ(round_and_saturate(std::nan("")), 0);
  EXPECT_EQ(round_and_saturate(2.5), 3);
  EXPECT_EQ(round_and_saturate(-2.5), -3);
  EXPECT_EQ(round_and_saturate(0.5), 1);
  EXPECT_EQ(round_and_saturate(0.4), 0);
  EXPECT_EQ(round_and_saturate(0.49999999999999994), 0);
  EXPECT_EQ(round_and_saturate(1.4999999999999998), 1);
  EXPECT_EQ(round_and_saturate(-0.0), 0);
  EXPECT_EQ(round_and_saturate(4503599627370497.0), 4503599627370497);
  // 9.223372036854775e18 is the double 2^63 - 1024, the largest below 2^63.
  EXPECT_EQ(round_and_saturate(9.223372036854775e18), 9223372036854774784);
  EXPECT_EQ(round_and_saturate(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(round_and_saturate(1e300), INT64_MAX);
  EXPECT_EQ(round_and_saturate(std::numeric_limits<double>::infinity()), INT64_MAX);
  EXPECT_EQ(round_and_saturate(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(round_and_saturate(-std::numeric_limits<double>::infinity()), INT64_MIN);
}

// ---------------------------------------------------------------------------
// Binomial
// ---------------------------------------------------------------------------

double binomial_pmf(std::int64_t n, double p, std::int64_t k) {
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                  k * std::log(p) + (n - k) * std::log1p(-p));
}

double poisson_pmf(double lambda, std::int64_t k) {
  return std::exp(k * std::log(lambda) - lambda - std::lgamma(k + 1.0));
}

// Empirical frequencies against the exact pmf at every k carrying at least
// 0.1% of the mass, each within 6 binomial standard errors.
template <class Draw, class Pmf>
void expect_pmf(int draws, std::int64_t lo, std::int64_t hi, Draw draw, Pmf pmf, const char* what) {
  std::vector<int> hist(static_cast<std::size_t>(hi - lo + 1), 0);
  for (int i = 0; i < draws; ++i) {
    const double x = draw();
    ASSERT_EQ(x, std::floor(x)) << what;
    const auto k = static_cast<std::int64_t>(x);
    if (k >= lo && k <= hi) ++hist[static_cast<std::size_t>(k - lo)];
  }
  for (std::int64_t k = lo; k <= hi; ++k) {
    const double pk = pmf(k);
    if (pk < 1e-3) continue;
    const double freq = static_cast<double>(hist[static_cast<std::size_t>(k - lo)]) / draws;
    EXPECT_NEAR(freq, pk, 6.0 * std::sqrt(pk * (1.0 - pk) / draws)) << what << " k=" << k;
  }
}

TEST(Binomial, GuardsConsumeNothing) {
  RngStream s = seed_rng_stream(1);
  const RngStream before = s;
  EXPECT_EQ(sample_binomial(s, 0, 0.5), 0.0);
  EXPECT_EQ(sample_binomial(s, -4, 0.5), 0.0);
  EXPECT_EQ(sample_binomial(s, 10, 0.0), 0.0);
  EXPECT_EQ(sample_binomial(s, 10, -0.2), 0.0);
  EXPECT_EQ(sample_binomial(s, 10, 1.0), 10.0);
  EXPECT_EQ(sample_binomial(s, 10, 1.5), 10.0);
  EXPECT_EQ(sample_binomial(s, INT64_MAX, 1.0), 9223372036854775807.0);
  EXPECT_EQ(s, before);
}

TEST(Binomial, NanProbabilityIsAnInvariantFailure) {
  RngStream s = seed_rng_stream(1);
  try {
    (void)sample_binomial(s, 10, std::nan(""));
    FAIL() << "expected InvariantFailure";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "clamped binomial parameters must be valid");
  }
}

TEST(Binomial, GoldenDraws) {
  auto with = [](std::int64_t n, double p) {
    return [n, p](RngStream& r) { return sample_binomial(r, n, p); };
  };
  // Inversion on 1 - p, flipped back.
  expect_golden(seed_rng_stream(11), with(10, 0.7), {5, 6, 4, 7, 8, 6}, {1, 1, 1, 1, 1, 1});
  expect_golden(seed_rng_stream(11), with(40, 0.2), {11, 10, 13, 9, 6, 9}, {1, 1, 1, 1, 1, 1});
  // BTPE: two words per attempt.
  expect_golden(seed_rng_stream(11), with(1000, 0.5), {510, 489, 505, 492, 519, 503},
                {2, 4, 2, 2, 2, 2});
  expect_golden(seed_rng_stream(11), with(1000000, 0.3),
                {298892, 299633, 300152, 300523, 300052, 299307}, {4, 2, 2, 4, 2, 2});
  // 1 - p rounds to 1: the product-of-uniforms Poisson, k + 1 words.
  expect_golden(seed_rng_stream(11), with(100000000000000000, 1e-17), {4, 1, 0, 1, 1, 0},
                {5, 2, 1, 2, 2, 1});
}

// BTPE's final acceptance bound against the exact log ratio
// ln f(y) - ln f(M) of the binomial density, over the band of |y - M| where
// the bound decides (20 < |y - M| < m q / 2 - 1). The Stirling terms are
// about 1 / (12 k) each; the bound must agree with the exact ratio far more
// closely than their size (adding all four corrections would be off by
// 2 (S(y + 1) + S(n - y + 1))).
TEST(Binomial, BtpeFinalBoundMatchesExactLogRatio) {
  const std::int64_t sizes[] = {1000, 4000, 20000, 100000};
  const double probabilities[] = {0.05, 0.2, 0.3, 0.5};
  int checked = 0;
  for (std::int64_t n_count : sizes) {
    for (double p : probabilities) {
      const double n = static_cast<double>(n_count);
      const double q = 1.0 - p;
      const double m = p * n;
      const double mode = std::floor(p + m);
      const std::int64_t mode_count = static_cast<std::int64_t>(mode);
      const double band = m * q / 2.0 - 1.0;
      const auto exact_log = [&](std::int64_t k) {
        const long double kl = static_cast<long double>(k);
        return -std::lgamma(kl + 1.0L) - std::lgamma(static_cast<long double>(n) - kl + 1.0L);
      };
      const long double log_f_mode = exact_log(mode_count);
      // Sample the band on both sides of the mode, ends included.
      const std::int64_t far = static_cast<std::int64_t>(std::ceil(band)) - 1;
      for (std::int64_t k = 21; k <= far; k += std::max<std::int64_t>(1, (far - 21) / 40)) {
        for (std::int64_t y : {mode_count - k, mode_count + k}) {
          if (y < 0 || y > n_count) continue;
          const long double exact =
              exact_log(y) - log_f_mode +
              static_cast<long double>(y - mode_count) * std::log(static_cast<long double>(p / q));
          const double bound = detail::btpe_log_ratio_bound(n, p, q, mode, y);
          const double x1 = static_cast<double>(y) + 1.0;
          const double w = n - static_cast<double>(y) + 1.0;
          const double stirling_size = 1.0 / (12.0 * x1) + 1.0 / (12.0 * w);
          const double error = std::fabs(static_cast<double>(exact) - bound);
          EXPECT_LT(error, 1e-3 * stirling_size)
              << "n=" << n_count << " p=" << p << " y=" << y << " bound=" << bound
              << " exact=" << static_cast<double>(exact);
          EXPECT_LT(error, 1e-8) << "n=" << n_count << " p=" << p << " y=" << y;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 500);
}

TEST(Binomial, FlipDrawsOnTheComplement) {
  RngStream a = seed_rng_stream(8);
  RngStream b = a;
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(sample_binomial(a, 10, 0.7), 10.0 - sample_binomial(b, 10, 0.3));
    EXPECT_EQ(sample_binomial(a, 5000, 0.9), 5000.0 - sample_binomial(b, 5000, 1.0 - 0.9));
  }
  EXPECT_EQ(a, b);
}

TEST(Binomial, WordsPerPath) {
  RngStream s = seed_rng_stream(9);
  for (int i = 0; i < 2000; ++i) {
    RngStream before = s;
    (void)sample_binomial(s, 1000, 0.5);
    const int w = words_between(before, s);
    EXPECT_GE(w, 2);
    EXPECT_EQ(w % 2, 0);
  }
  for (int i = 0; i < 2000; ++i) {
    RngStream before = s;
    const double x = sample_binomial(s, 100000000000000000, 2e-17);
    EXPECT_EQ(words_between(before, s), static_cast<int>(x) + 1);
  }
  // Inversion: one word per start (a restart after 110 steps is rare).
  int single = 0;
  for (int i = 0; i < 2000; ++i) {
    RngStream before = s;
    (void)sample_binomial(s, 30, 0.2);
    single += words_between(before, s) == 1;
  }
  EXPECT_EQ(single, 2000);
}

TEST(Binomial, Distributions) {
  RngStream rng = seed_rng_stream(4242);
  const int n = 200000;
  struct P {
    std::int64_t n;
    double p;
  };
  for (const P c : {P{1, 0.5}, P{20, 0.3}, P{50, 0.8}, P{1000, 0.4}, P{1000, 0.5}, P{5000000, 0.3},
                    P{3000000000, 1e-6}}) {
    const Moments m = moments(n, [&] { return sample_binomial(rng, c.n, c.p); });
    expect_moments(m, c.n * c.p, c.n * c.p * (1.0 - c.p), n, "binomial");
  }
  expect_pmf(
      n, 0, 20, [&] { return sample_binomial(rng, 20, 0.3); },
      [](std::int64_t k) { return binomial_pmf(20, 0.3, k); }, "binomial(20, 0.3)");
  expect_pmf(
      n, 400, 600, [&] { return sample_binomial(rng, 1000, 0.5); },
      [](std::int64_t k) { return binomial_pmf(1000, 0.5, k); }, "binomial(1000, 0.5)");
  expect_pmf(
      n, 0, 100, [&] { return sample_binomial(rng, 100, 0.15); },
      [](std::int64_t k) { return binomial_pmf(100, 0.15, k); }, "binomial(100, 0.15)");
  // Results stay within [0, n].
  for (int i = 0; i < 20000; ++i) {
    const double x = sample_binomial(rng, 25, 0.45);
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 25.0);
  }
}

// ---------------------------------------------------------------------------
// Binomial cache
// ---------------------------------------------------------------------------

struct BinomialCase {
  std::int64_t n;
  double p;
};

// Parameters over every path of the draw: the guards, inversion (mean below
// 10), BTPE, the product-of-uniforms Poisson (1 - p rounds to 1), the means
// on both sides of 10, p on both sides of 1/2 and next to 0 and 1, a p and
// its exact complement (one key), and counts up to 2^63 - 1.
const std::vector<BinomialCase>& binomial_cases() {
  static const std::vector<BinomialCase> cases = {
      {0, 0.3},
      {-5, 0.3},
      {7, 0.0},
      {7, 1.0},
      {1, 0.5},
      {1, 1e-300},
      {3, 0.25},
      {3, 0.75},
      {30, 0.2},
      {30, 0.8},
      {49, 0.2},
      {50, 0.2},
      {51, 0.2},
      {20, std::nextafter(0.5, 0.0)},
      {20, 0.5},
      {20, std::nextafter(0.5, 1.0)},
      {1000, 0.5},
      {1000, std::nextafter(1.0, 0.0)},
      {1000, 1.0 - 1e-12},
      {1000, 1e-12},
      {1000000, 0.3},
      {std::int64_t{1} << 40, 1e-12},
      {std::int64_t{1} << 62, 0.3},
      {INT64_MAX, 0.5},
      {INT64_MAX, 1e-18},
      {100000000000000000, 1e-17},
      {12, 0.9},
      {12, 0.1},
      // Keys sharing n, and keys sharing p, more of each than a table of
      // two slots holds.
      {30, 0.1},
      {30, 0.15},
      {30, 0.25},
      {20, 0.25},
      {21, 0.25},
      {22, 0.25},
      {1000, 0.3},
      {1000, 0.1},
      {2000, 0.3},
      {2001, 0.3},
      {2002, 0.3},
  };
  return cases;
}

// Draws every case `rounds` times, case after case, from two copies of one
// stream, one with `cache` bound: every value and every stream state after a
// draw must agree.
void expect_cached_draws_match(BinomialCache& cache, std::uint64_t seed, int rounds) {
  RngStream plain = seed_rng_stream(seed);
  RngStream cached = seed_rng_stream(seed);
  const BinomialCacheBinding bound(cached, cache);
  for (int r = 0; r < rounds; ++r) {
    for (const BinomialCase& c : binomial_cases()) {
      const double expected = sample_binomial(plain, c.n, c.p);
      ASSERT_EQ(sample_binomial(cached, c.n, c.p), expected)
          << "n=" << c.n << " p=" << c.p << " round " << r;
      ASSERT_EQ(cached.words(), plain.words()) << "n=" << c.n << " p=" << c.p << " round " << r;
    }
  }
}

TEST(BinomialCache, DrawsMatchTheUncachedDraws) {
  // Default tables (hits after the first round), one slot pair of each kind
  // (every other key evicts), and sizes in between.
  const std::pair<unsigned, unsigned> sizes[] = {{BinomialCache::kInversionBits,
                                                  BinomialCache::kBtpeBits},
                                                 {1, 1},
                                                 {2, 1},
                                                 {4, 3},
                                                 {0, 40}};
  for (const auto& [inversion_bits, btpe_bits] : sizes) {
    for (std::uint64_t seed : {1u, 77u, 4096u}) {
      BinomialCache cache(inversion_bits, btpe_bits);
      expect_cached_draws_match(cache, seed, 40);
    }
  }
}

TEST(BinomialCache, InversionBeyondTheTabledCountsMatchesTheRecursion) {
  // Means just below 10, where counts past the tabled probabilities are
  // common, and counts of one and two, where the table runs past n: every
  // value and every stream state must be those of the uncached draw, and
  // the draws must reach past the table.
  const BinomialCase cases[] = {{1, 0.3}, {2, 0.5}, {19, 0.5}, {25, 0.39}, {60, 0.16}, {400, 0.024}};
  for (const BinomialCase& c : cases) {
    BinomialCache cache;
    RngStream plain = seed_rng_stream(31);
    RngStream cached = seed_rng_stream(31);
    const BinomialCacheBinding bound(cached, cache);
    int past_table = 0;
    for (int i = 0; i < 4000; ++i) {
      const double expected = sample_binomial(plain, c.n, c.p);
      ASSERT_EQ(sample_binomial(cached, c.n, c.p), expected) << "n=" << c.n << " draw " << i;
      ASSERT_EQ(cached.words(), plain.words()) << "n=" << c.n << " draw " << i;
      past_table += expected >= detail::kInversionTerms ? 1 : 0;
    }
    if (c.n >= detail::kInversionTerms) {
      EXPECT_GT(past_table, 100) << "n=" << c.n;
    }
    EXPECT_EQ(cache.misses().inversion, 1u) << "n=" << c.n;
  }
}

TEST(BinomialCache, InversionTableHoldsTheRecursion) {
  // The tabled probabilities are the recursion's own values, bit for bit.
  for (const BinomialCase& c : {BinomialCase{1, 0.25}, BinomialCase{7, 0.5}, BinomialCase{30, 0.3}}) {
    const double n = static_cast<double>(c.n);
    const detail::InversionTable t = detail::inversion_table(n, c.p, 1.0 - c.p);
    double r = std::pow(1.0 - c.p, n);
    for (int k = 0; k < detail::kInversionTerms; ++k) {
      EXPECT_EQ(t.prob[k], r) << "n=" << c.n << " k=" << k;
      r = (t.setup.a / static_cast<double>(k + 1) - t.setup.s) * r;
    }
    EXPECT_EQ(t.setup.r0, t.prob[0]);
  }
}

TEST(Binomial, CountDrawsAreTheRoundedDraws) {
  // Guards, both methods, flipped probabilities and counts past 2^53 (where
  // the double of a count rounds, and INT64_MAX saturates).
  const BinomialCase cases[] = {{0, 0.5},
                                {5, 0.0},
                                {5, 1.0},
                                {(std::int64_t{1} << 53) + 1, 1.0},
                                {INT64_MAX, 1.0},
                                {3, 0.2},
                                {3, 0.8},
                                {40, 0.6},
                                {5000, 0.3},
                                {(std::int64_t{1} << 62) + 1, 0.999},
                                {INT64_MAX, 0.5},
                                {INT64_MAX, 1e-18},
                                {100000000000000000, 1e-17}};
  for (const bool cached : {false, true}) {
    BinomialCache cache;
    RngStream a = seed_rng_stream(3);
    RngStream b = seed_rng_stream(3);
    std::optional<BinomialCacheBinding> bound;
    if (cached) bound.emplace(b, cache);
    for (int r = 0; r < 20; ++r) {
      for (const BinomialCase& c : cases) {
        const std::int64_t expected = round_and_saturate(sample_binomial(a, c.n, c.p));
        ASSERT_EQ(sample_binomial_count(b, c.n, c.p), expected) << "n=" << c.n << " p=" << c.p;
        ASSERT_EQ(a.words(), b.words()) << "n=" << c.n << " p=" << c.p;
      }
    }
  }
  EXPECT_EQ(detail::whole_count_of(INT64_MAX), INT64_MAX);
  EXPECT_EQ(detail::whole_count_of((std::int64_t{1} << 53) + 1), std::int64_t{1} << 53);
  EXPECT_EQ(detail::whole_count_of((std::int64_t{1} << 53) - 1), (std::int64_t{1} << 53) - 1);
}

TEST(BinomialCache, GoldenDrawsWithACache) {
  // The values and words of Binomial.GoldenDraws, drawn twice through one
  // cache (misses, then hits).
  struct Golden {
    BinomialCase c;
    std::vector<double> values;
    std::vector<int> words;
  };
  const Golden goldens[] = {
      {{10, 0.7}, {5, 6, 4, 7, 8, 6}, {1, 1, 1, 1, 1, 1}},
      {{40, 0.2}, {11, 10, 13, 9, 6, 9}, {1, 1, 1, 1, 1, 1}},
      {{1000, 0.5}, {510, 489, 505, 492, 519, 503}, {2, 4, 2, 2, 2, 2}},
      {{1000000, 0.3}, {298892, 299633, 300152, 300523, 300052, 299307}, {4, 2, 2, 4, 2, 2}},
      {{100000000000000000, 1e-17}, {4, 1, 0, 1, 1, 0}, {5, 2, 1, 2, 2, 1}},
  };
  BinomialCache cache;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Golden& g : goldens) {
      RngStream rng = seed_rng_stream(11);
      const BinomialCacheBinding bound(rng, cache);
      for (std::size_t i = 0; i < g.values.size(); ++i) {
        const RngStream before = rng;
        EXPECT_EQ(sample_binomial(rng, g.c.n, g.c.p), g.values[i])
            << "n=" << g.c.n << " draw " << i << " pass " << pass;
        EXPECT_EQ(words_between(before, rng), g.words[i]) << "n=" << g.c.n << " draw " << i;
      }
    }
  }
  // One set-up per key: inversion for the first two, BTPE for the next two;
  // the last one never looks at the cache.
  EXPECT_EQ(cache.misses().inversion, 2u);
  EXPECT_EQ(cache.misses().btpe, 2u);
}

TEST(BinomialCache, RepeatedKeysHitAndCollidingKeysEvict) {
  struct Row {
    std::vector<BinomialCase> keys;  // drawn in turn, 50 rounds
    unsigned bits;                   // of both tables
    std::uint64_t inversion_misses;
    std::uint64_t btpe_misses;
  };
  const Row rows[] = {
      // One key of each kind: one set-up each, whatever the table size.
      {{{30, 0.2}, {1000, 0.5}}, 1, 1, 1},
      {{{30, 0.2}, {1000, 0.5}}, 12, 1, 1},
      // p and its exact complement are one key.
      {{{3, 0.25}, {3, 0.75}, {900, 0.25}, {900, 0.75}}, 12, 1, 1},
      // Guards and the product-of-uniforms path look nothing up.
      {{{0, 0.5}, {5, 0.0}, {5, 1.0}, {100000000000000000, 1e-17}}, 12, 0, 0},
      // Neighbouring probabilities and counts are different keys.
      {{{20, 0.25}, {20, std::nextafter(0.25, 1.0)}, {21, 0.25}}, 12, 3, 0},
  };
  for (const Row& row : rows) {
    BinomialCache cache(row.bits, row.bits);
    RngStream rng = seed_rng_stream(5);
    const BinomialCacheBinding bound(rng, cache);
    for (int r = 0; r < 50; ++r) {
      for (const BinomialCase& c : row.keys) (void)sample_binomial(rng, c.n, c.p);
    }
    EXPECT_EQ(cache.misses().inversion, row.inversion_misses) << "first key n=" << row.keys[0].n;
    EXPECT_EQ(cache.misses().btpe, row.btpe_misses) << "first key n=" << row.keys[0].n;
  }
  // Three keys in two slots: two of them share one and evict each other in
  // every round.
  BinomialCache tiny(1, 1);
  BinomialCache large;
  RngStream a = seed_rng_stream(6);
  RngStream b = seed_rng_stream(6);
  const BinomialCacheBinding bound_a(a, tiny);
  const BinomialCacheBinding bound_b(b, large);
  for (int r = 0; r < 50; ++r) {
    for (std::int64_t n : {20, 21, 22}) {
      ASSERT_EQ(sample_binomial(a, n, 0.25), sample_binomial(b, n, 0.25));
      ASSERT_EQ(sample_binomial(a, 100 * n, 0.25), sample_binomial(b, 100 * n, 0.25));
    }
  }
  EXPECT_GE(tiny.misses().inversion, 50u);
  EXPECT_GE(tiny.misses().btpe, 50u);
  EXPECT_EQ(large.misses().inversion, 3u);
  EXPECT_EQ(large.misses().btpe, 3u);
}

TEST(BinomialCache, ManyKeysThroughSmallTables) {
  // Counts and probabilities over a grid far larger than the tables, drawn
  // in a scrambled order so that slots are reused by unrelated keys.
  std::vector<BinomialCase> keys;
  for (std::int64_t n : {1, 2, 5, 9, 19, 20, 21, 40, 99, 100, 101, 500, 5000, 123456}) {
    for (double p : {1e-9, 0.001, 0.05, 0.1, 0.2, 1.0 / 3.0, 0.45, 0.5, 0.55, 2.0 / 3.0, 0.9,
                     0.999, 1.0 - 1e-9}) {
      keys.push_back({n, p});
    }
  }
  std::uint64_t state = 99;
  BinomialCache cache(3, 2);
  RngStream plain = seed_rng_stream(31);
  RngStream cached = seed_rng_stream(31);
  const BinomialCacheBinding bound(cached, cache);
  for (int i = 0; i < 20000; ++i) {
    const BinomialCase& c = keys[splitmix64_next(state) % keys.size()];
    ASSERT_EQ(sample_binomial(cached, c.n, c.p), sample_binomial(plain, c.n, c.p))
        << "n=" << c.n << " p=" << c.p << " draw " << i;
    ASSERT_EQ(cached, plain);
  }
}

TEST(BinomialCache, StreamsCarryTheBindingNotTheValue) {
  BinomialCache cache;
  BinomialCache other;
  RngStream s = seed_rng_stream(3);
  EXPECT_EQ(s.binomial_cache, nullptr);
  {
    const BinomialCacheBinding bound(s, cache);
    EXPECT_EQ(s.binomial_cache, &cache);
    // A copy has the words and no cache; equality compares the words.
    const RngStream copy = s;
    EXPECT_EQ(copy.binomial_cache, nullptr);
    EXPECT_EQ(copy, s);
    EXPECT_EQ(copy.words(), s.words());
    // An assignment takes the words and keeps the binding of its target.
    RngStream target = seed_rng_stream(4);
    const BinomialCacheBinding bound_target(target, other);
    target = s;
    EXPECT_EQ(target.binomial_cache, &other);
    EXPECT_EQ(target.words(), s.words());
    s = seed_rng_stream(9);
    EXPECT_EQ(s.binomial_cache, &cache);
    EXPECT_EQ(s, seed_rng_stream(9));
    {
      // A nested binding gives the earlier one back.
      const BinomialCacheBinding inner(s, other);
      EXPECT_EQ(s.binomial_cache, &other);
    }
    EXPECT_EQ(s.binomial_cache, &cache);
  }
  EXPECT_EQ(s.binomial_cache, nullptr);
}

TEST(BinomialCache, RestoredStreamsRedrawTheSameValues) {
  // Restoring saved words after more draws (a checkpoint) leaves entries of
  // the later draws in the cache; the redraws are the first draws again.
  BinomialCache cache(2, 2);
  RngStream rng = seed_rng_stream(12);
  const BinomialCacheBinding bound(rng, cache);
  const std::array<std::uint64_t, 4> saved = rng.words();
  std::vector<double> first;
  for (std::int64_t n = 1; n < 400; n += 7) first.push_back(sample_binomial(rng, n, 0.3));
  for (std::int64_t n = 400; n < 900; n += 3) (void)sample_binomial(rng, n, 0.35);
  rng = stream_from_words(saved);
  EXPECT_EQ(rng.binomial_cache, &cache);
  std::size_t i = 0;
  for (std::int64_t n = 1; n < 400; n += 7) {
    EXPECT_EQ(sample_binomial(rng, n, 0.3), first[i]) << "n=" << n;
    ++i;
  }
}

TEST(BinomialCache, CopiesStartEmptyAndMovesKeepTheEntries) {
  BinomialCache cache;
  RngStream rng = seed_rng_stream(13);
  {
    const BinomialCacheBinding bound(rng, cache);
    (void)sample_binomial(rng, 30, 0.2);
    (void)sample_binomial(rng, 3000, 0.2);
  }
  BinomialCache copy(cache);
  BinomialCache moved(std::move(cache));
  for (BinomialCache* c : {&copy, &moved}) {
    const BinomialCacheBinding bound(rng, *c);
    (void)sample_binomial(rng, 30, 0.2);
    (void)sample_binomial(rng, 3000, 0.2);
  }
  EXPECT_EQ(copy.misses().inversion, 1u);
  EXPECT_EQ(copy.misses().btpe, 1u);
  EXPECT_EQ(moved.misses().inversion, 1u);  // the entries came along
  EXPECT_EQ(moved.misses().btpe, 1u);
}

TEST(BinomialCache, MultinomialsMatchTheUncachedDraws) {
  const std::array<double, 5> probabilities{0.1, 0.25, 0.0, 0.4, 0.25};
  const std::array<std::uint32_t, 3> cells{1, 3, 5};
  const std::array<double, 3> sparse{0.25, 0.5, 0.25};
  BinomialCache cache(2, 1);
  RngStream plain = seed_rng_stream(14);
  RngStream cached = seed_rng_stream(14);
  const BinomialCacheBinding bound(cached, cache);
  for (std::int64_t n : {0, 1, 2, 7, 40, 41, 1000, 250000, 1000, 7, 40}) {
    std::array<double, 5> a{};
    std::array<double, 5> b{};
    sample_multinomial(plain, n, probabilities, a);
    sample_multinomial(cached, n, probabilities, b);
    EXPECT_EQ(a, b) << "n=" << n;
    std::array<double, 7> sa{};
    std::array<double, 7> sb{};
    sample_multinomial_add_sparse(plain, n, cells, sparse, 7, sa.data());
    sample_multinomial_add_sparse(cached, n, cells, sparse, 7, sb.data());
    EXPECT_EQ(sa, sb) << "n=" << n;
    EXPECT_EQ(cached, plain) << "n=" << n;
  }
}

// ---------------------------------------------------------------------------
// Poisson
// ---------------------------------------------------------------------------

TEST(Poisson, GuardsConsumeNothing) {
  RngStream s = seed_rng_stream(2);
  const RngStream before = s;
  EXPECT_EQ(sample_poisson(s, 0.0), 0.0);
  EXPECT_EQ(sample_poisson(s, 1e-10), 0.0);
  EXPECT_EQ(sample_poisson(s, -3.0), 0.0);
  EXPECT_EQ(sample_poisson(s, 2e19), 2e19);
  EXPECT_EQ(sample_poisson(s, 1.844e19), 1.844e19);
  EXPECT_EQ(sample_poisson(s, std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(s, before);
  try {
    (void)sample_poisson(s, std::nan(""));
    FAIL() << "expected InvariantFailure";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "positive lambda must be valid");
  }
}

TEST(Poisson, GoldenDraws) {
  auto with = [](double l) { return [l](RngStream& r) { return sample_poisson(r, l); }; };
  expect_golden(seed_rng_stream(13), with(3.5), {0, 3, 1, 2, 5, 1}, {1, 4, 2, 3, 6, 2});
  expect_golden(seed_rng_stream(13), with(11.999), {6, 9, 15, 21, 12, 8}, {7, 10, 16, 22, 13, 9});
  expect_golden(seed_rng_stream(13), with(12.0), {8, 13, 17, 7, 19, 21}, {2, 1, 1, 2, 8, 6});
  expect_golden(seed_rng_stream(13), with(1000.0), {971, 1011, 1047, 963, 1068, 936},
                {2, 1, 1, 2, 8, 2});
  expect_golden(seed_rng_stream(13), with(1e12),
                {999999113950.0, 1000000357742.0, 1000001514364.0, 999998838207.0, 999997023408.0,
                 1000001205342.0},
                {2, 1, 1, 2, 2, 1});
}

TEST(Poisson, ProductMethodBelowTwelve) {
  RngStream s = seed_rng_stream(3);
  for (const double l : {0.001, 1.0, 7.5, 11.999}) {
    for (int i = 0; i < 2000; ++i) {
      RngStream before = s;
      const double k = sample_poisson(s, l);
      EXPECT_EQ(words_between(before, s), static_cast<int>(k) + 1) << l;
    }
  }
  // From twelve on, the first word belongs to a normal draw: a draw at or
  // above L = floor(lambda - 1.1484) is answered by that one normal alone.
  for (int i = 0; i < 2000; ++i) {
    RngStream c = s;
    const double k = sample_poisson(s, 12.0);
    const double g = standard_normal(c) * std::sqrt(12.0) + 12.0;
    if (g >= 0.0 && std::floor(g) >= std::floor(12.0 - 1.1484)) {
      EXPECT_EQ(k, std::floor(g));
      EXPECT_EQ(s, c);
    }
  }
}

TEST(Poisson, Distributions) {
  RngStream rng = seed_rng_stream(777);
  const int n = 200000;
  for (const double l : {0.3, 3.5, 11.999, 12.0, 13.7, 50.0, 1000.0, 1e6}) {
    const Moments m = moments(n, [&] { return sample_poisson(rng, l); });
    expect_moments(m, l, l, n, "poisson");
  }
  for (const double l : {12.0, 20.0, 50.0}) {
    expect_pmf(
        n, 0, 150, [&] { return sample_poisson(rng, l); },
        [l](std::int64_t k) { return poisson_pmf(l, k); }, "poisson");
  }
}

// ---------------------------------------------------------------------------
// Gamma
// ---------------------------------------------------------------------------

TEST(Gamma, GuardsConsumeNothing) {
  RngStream s = seed_rng_stream(5);
  const RngStream before = s;
  EXPECT_EQ(sample_gamma(s, 0x1.0p104), 0x1.0p104);
  EXPECT_EQ(sample_gamma(s, 1e40), 1e40);
  EXPECT_EQ(sample_gamma(s, 1e-10), 0.0);
  EXPECT_EQ(sample_gamma(s, 0.0), 0.0);
  EXPECT_EQ(sample_gamma(s, -2.0), 0.0);
  EXPECT_EQ(s, before);
  try {
    (void)sample_gamma(s, std::nan(""));
    FAIL() << "expected InvariantFailure";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "positive gamma shape must be valid");
  }
}

TEST(Gamma, GoldenDraws) {
  auto with = [](double a) { return [a](RngStream& r) { return sample_gamma(r, a); }; };
  expect_golden(seed_rng_stream(17), with(0.5),
                {1.7657615539288813, 0.413910829154231, 0.1432774976719956, 0.7636422997197161,
                 0.03553176856139399, 0.8917861997711393},
                {3, 3, 3, 3, 3, 3});
  expect_golden(seed_rng_stream(17), with(1.0),
                {2.349446609278894, 0.8790137723032512, 0.0249584964639243, 0.33549165593845093,
                 0.38980154292821695, 0.8825089843064243},
                {1, 1, 1, 1, 1, 1});
  expect_golden(seed_rng_stream(17), with(3.0),
                {5.922494852281177, 1.4230474814266367, 2.564585349666937, 2.4354067417149876,
                 1.7401242369918315, 2.731926533291489},
                {2, 2, 2, 2, 2, 2});
  expect_golden(seed_rng_stream(17), with(1e9),
                {1000047204.5372976, 1000026948.1384822, 999970738.3856839, 1000005619.4853194,
                 999997997.4290227, 1000021547.3728927},
                {1, 1, 1, 1, 1, 1});
}

TEST(Gamma, WordOrderOfEachForm) {
  RngStream s = seed_rng_stream(6);
  for (int i = 0; i < 500; ++i) {
    // Shape 1 is exactly one exponential.
    RngStream c = s;
    EXPECT_EQ(sample_gamma(s, 1.0), standard_exponential(c));
    EXPECT_EQ(s, c);
    // Shape 1e9 is exactly one normal.
    EXPECT_EQ(sample_gamma(s, 1e9), standard_normal(c) * std::sqrt(1e9) + 1e9);
    EXPECT_EQ(s, c);
    // Shape 0.5 takes its boost uniform first, then runs the shape-1.5
    // attempts: same d, same words.
    const double d = (0.5 + 1.0) - 0.3333333333333333;
    ASSERT_EQ(d, 1.5 - 0.3333333333333333);
    const double g = sample_gamma(s, 0.5);
    const double u = open_unit_interval(c);
    const double v = sample_gamma(c, 1.5) / d;
    EXPECT_NEAR(g, d * (std::pow(u, 1.0 / 0.5) * v), 1e-14 * (1.0 + g));
    EXPECT_EQ(s, c);
  }
}

TEST(Gamma, Distributions) {
  RngStream rng = seed_rng_stream(99);
  const int n = 200000;
  for (const double a : {0.05, 0.3, 0.5, 0.999, 1.0, 1.001, 2.5, 40.0, 5e8}) {
    const Moments m = moments(n, [&] { return sample_gamma(rng, a); });
    // The sample variance of a gamma has a heavy fourth moment at small
    // shapes: 6/a + 3 times var^2.
    EXPECT_NEAR(m.mean, a, 6.0 * std::sqrt(a / n)) << a;
    EXPECT_NEAR(m.var, a, 6.0 * a * std::sqrt((6.0 / a + 2.0) / n)) << a;
  }
  for (int i = 0; i < 10000; ++i) EXPECT_GT(sample_gamma(rng, 0.2), 0.0);
}

// ---------------------------------------------------------------------------
// Continuous forms and mode dispatch
// ---------------------------------------------------------------------------

TEST(ContinuousBinomial, GuardsAndComposition) {
  RngStream s = seed_rng_stream(10);
  const RngStream before = s;
  EXPECT_EQ(continuous_binomial(s, 1.0000000001, 0.3), 1.0000000001 * 0.3);
  EXPECT_EQ(continuous_binomial(s, 0.5, 0.3), 0.5 * 0.3);
  EXPECT_EQ(continuous_binomial(s, 5.0, 0.99999999995), 5.0);
  EXPECT_EQ(continuous_binomial(s, 5.0, 1e-10), 0.0);
  EXPECT_EQ(continuous_binomial(s, 5.0, -1.0), 0.0);
  EXPECT_EQ(s, before);

  expect_golden(seed_rng_stream(19), [](RngStream& r) { return continuous_binomial(r, 1000.5, 0.2); },
                {209.6945007175269, 215.57067329328476, 208.3143782070414, 224.28582168926323,
                 203.34574237196767, 221.87907121997847},
                {4, 4, 4, 4, 4, 4});

  for (int i = 0; i < 500; ++i) {
    RngStream c = s;
    const double x = continuous_binomial(s, 37.25, 0.4);
    const double g1 = sample_gamma(c, 0.4 * (37.25 - 1.0));
    const double g2 = sample_gamma(c, (1.0 - 0.4) * (37.25 - 1.0));
    EXPECT_EQ(x, (g1 / (g2 + g1)) * 37.25);
    EXPECT_EQ(s, c);
  }
  // A tiny p gives a zero first gamma without a word; the second is drawn.
  RngStream c = s;
  const RngStream start = s;
  EXPECT_EQ(continuous_binomial(s, 1.4, 2e-10), 0.0);
  (void)sample_gamma(c, (1.0 - 2e-10) * (1.4 - 1.0));
  EXPECT_NE(s, start);
  EXPECT_EQ(s, c);
}

TEST(ContinuousBinomial, PreconditionsAndMoments) {
  RngStream s = seed_rng_stream(12);
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& np : {std::array<double, 2>{inf, 0.5}, {5.0, std::nan("")}, {std::nan(""), 0.0}}) {
    try {
      (void)continuous_binomial(s, np[0], np[1]);
      FAIL() << "expected InvariantFailure";
    } catch (const InvariantFailure& e) {
      EXPECT_STREQ(e.what(), "continuous_binomial(): n and p must be finite");
    }
  }
  const int n = 200000;
  const Moments m = moments(n, [&] { return continuous_binomial(s, 200.0, 0.3); });
  expect_moments(m, 60.0, 200.0 * 0.3 * 0.7, n, "continuous binomial");
}

TEST(ContinuousPoisson, GuardsAndGamma) {
  RngStream s = seed_rng_stream(14);
  const RngStream before = s;
  EXPECT_EQ(continuous_poisson(s, 1e-10), 0.0);
  EXPECT_EQ(continuous_poisson(s, -1.0), 0.0);
  EXPECT_EQ(s, before);
  RngStream c = s;
  for (const double l : {0.4, 1.0, 7.3, 1e9}) EXPECT_EQ(continuous_poisson(s, l), sample_gamma(c, l));
  EXPECT_EQ(s, c);
  for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    try {
      (void)continuous_poisson(s, bad);
      FAIL() << "expected InvariantFailure";
    } catch (const InvariantFailure& e) {
      EXPECT_STREQ(e.what(), "continuous_poisson(): lambda must be finite");
    }
  }
}

TEST(ModeDispatch, BinomialByMode) {
  RngStream s = seed_rng_stream(15);
  const RngStream before = s;
  EXPECT_EQ(binomial_by_mode(s, 0.0, 0.5, sampling_mode(true, false)), 0.0);
  EXPECT_EQ(binomial_by_mode(s, -3.0, 0.5, sampling_mode(false, false)), 0.0);
  EXPECT_EQ(binomial_by_mode(s, 0.4, 0.3, sampling_mode(false, false)), 0.4 * 0.3);
  EXPECT_EQ(binomial_by_mode(s, 7.5, 0.3, sampling_mode(false, true)), 7.5 * 0.3);
  // Integer mode: 0.4 rounds to 0, so no word.
  EXPECT_EQ(binomial_by_mode(s, 0.4, 0.3, sampling_mode(true, false)), 0.0);
  EXPECT_EQ(s, before);
  RngStream c = s;
  EXPECT_EQ(binomial_by_mode(s, 2.5, 0.5, sampling_mode(true, false)), sample_binomial(c, 3, 0.5));
  EXPECT_EQ(binomial_by_mode(s, 99.7, 0.25, sampling_mode(true, false)), sample_binomial(c, 100, 0.25));
  EXPECT_EQ(binomial_by_mode(s, 99.7, 0.25, sampling_mode(true, true)), continuous_binomial(c, 99.7, 0.25));
  EXPECT_EQ(s, c);
}

TEST(ModeDispatch, BinomialStochastic) {
  RngStream s = seed_rng_stream(16);
  const RngStream before = s;
  EXPECT_EQ(sample_binomial_stochastic(s, 0.0, 0.5, SamplingMode::Integer), 0.0);
  EXPECT_EQ(sample_binomial_stochastic(s, 10.0, 0.0, SamplingMode::Continuous), 0.0);
  EXPECT_EQ(sample_binomial_stochastic(s, 2.7, 1.0, SamplingMode::Integer), 2.7);
  EXPECT_EQ(sample_binomial_stochastic(s, 2.7, 1.0, SamplingMode::Continuous), 2.7);
  EXPECT_EQ(s, before);
  RngStream c = s;
  EXPECT_EQ(sample_binomial_stochastic(s, 12.5, 0.4, SamplingMode::Integer), sample_binomial(c, 13, 0.4));
  EXPECT_EQ(sample_binomial_stochastic(s, 12.5, 0.4, SamplingMode::Continuous), continuous_binomial(c, 12.5, 0.4));
  EXPECT_EQ(s, c);
}

// ---------------------------------------------------------------------------
// Multinomials
// ---------------------------------------------------------------------------

TEST(Multinomial, DegenerateCellsConsumeNothing) {
  RngStream s = seed_rng_stream(20);
  const RngStream before = s;
  std::array<double, 3> out{9, 9, 9};
  sample_multinomial(s, 5, std::array<double, 3>{0, 0, 1}, out);
  EXPECT_EQ(out, (std::array<double, 3>{0, 0, 5}));
  out = {9, 9, 9};
  sample_multinomial(s, 0, std::array<double, 3>{0.2, 0.3, 0.5}, out);
  EXPECT_EQ(out, (std::array<double, 3>{0, 0, 0}));
  out = {9, 9, 9};
  sample_multinomial(s, 4, std::span<const double>{}, out);
  EXPECT_EQ(out, (std::array<double, 3>{0, 0, 0}));
  // A single cell takes everything.
  std::array<double, 1> one{0};
  sample_multinomial(s, 7, std::array<double, 1>{0.3}, one);
  EXPECT_EQ(one[0], 7.0);
  EXPECT_EQ(s, before);
}

TEST(Multinomial, ConditionalBinomials) {
  RngStream s = seed_rng_stream(21);
  for (int i = 0; i < 300; ++i) {
    RngStream c = s;
    std::array<double, 2> out{};
    sample_multinomial(s, 4, std::array<double, 2>{0.25, 0.25}, out);
    const double first = sample_binomial(c, 4, 0.25);
    EXPECT_EQ(out[0], first);
    EXPECT_EQ(out[1], 4.0 - first);
    EXPECT_EQ(s, c);

    // The last cell takes the remainder whatever the probabilities sum to.
    sample_multinomial(s, 3, std::array<double, 2>{0.2, 0.2}, out);
    EXPECT_EQ(out[0], sample_binomial(c, 3, 0.2));
    EXPECT_EQ(out[1], 3.0 - out[0]);
    EXPECT_EQ(s, c);

    // A zero-probability cell is skipped and leaves the mass as it was.
    std::array<double, 3> out3{};
    sample_multinomial(s, 10, std::array<double, 3>{0.0, 0.5, 0.5}, out3);
    const double second = sample_binomial(c, 10, 0.5);
    EXPECT_EQ(out3[0], 0.0);
    EXPECT_EQ(out3[1], second);
    EXPECT_EQ(out3[2], 10.0 - second);
    EXPECT_EQ(s, c);
  }
  // Once the count is used up, later cells draw nothing.
  for (int i = 0; i < 500; ++i) {
    RngStream before = s;
    std::array<double, 3> out{};
    sample_multinomial(s, 1, std::array<double, 3>{0.5, 0.3, 0.2}, out);
    EXPECT_EQ(out[0] + out[1] + out[2], 1.0);
    EXPECT_EQ(words_between(before, s), out[0] == 1.0 ? 1 : 2);
  }
}

TEST(Multinomial, TotalsMeansAndBuffers) {
  RngStream s = seed_rng_stream(22);
  const std::array<double, 5> p{0.1, 0.25, 0.05, 0.4, 0.2};
  std::array<double, 7> out{};
  std::array<double, 5> sums{};
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) {
    out.fill(3.0);
    sample_multinomial(s, 1000, p, out);
    EXPECT_EQ(out[5], 0.0);  // cells beyond the probabilities are cleared
    EXPECT_EQ(out[6], 0.0);
    double t = 0;
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(out[k], std::floor(out[k]));
      t += out[k];
      sums[k] += out[k];
    }
    EXPECT_EQ(t, 1000.0);
  }
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(sums[k] / draws, 1000 * p[k], 6.0 * std::sqrt(1000 * p[k] * (1 - p[k]) / draws));
  }
  std::array<double, 2> small{};
  EXPECT_THROW(sample_multinomial(s, 5, p, small), InvariantFailure);
}

TEST(ContinuousMultinomial, FallbacksWithoutWords) {
  RngStream s = seed_rng_stream(23);
  const RngStream before = s;
  // At or below the continuous floor: p_i * x on the first min(K, L) cells.
  std::array<double, 4> out{7, 7, 7, 7};
  continuous_multinomial(s, 1.0000000001, std::array<double, 2>{0.2, 0.3}, out);
  EXPECT_EQ(out, (std::array<double, 4>{0.2 * 1.0000000001, 0.3 * 1.0000000001, 7, 7}));
  // Every shape at or below 1e-10: expected values, rescaled to x only when
  // the probabilities do not sum to 1.
  const double x = 1.0000000002;
  std::array<double, 4> q{0.25, 0.25, 0.25, 0.25};
  std::array<double, 4> o{};
  continuous_multinomial(s, x, q, o);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(o[i], 0.25 * x);
  std::array<double, 4> h{0.125, 0.125, 0.125, 0.125};
  continuous_multinomial(s, x, h, o);
  const double t = ((0.125 * x + 0.125 * x) + 0.125 * x) + 0.125 * x;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(o[i], (0.125 * x) * (x / t));
  EXPECT_EQ(s, before);
}

TEST(ContinuousMultinomial, GammaShares) {
  RngStream s = seed_rng_stream(24);
  const std::array<double, 3> p{0.2, 0.3, 0.5};
  std::array<double, 3> mean{};
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) {
    RngStream c = s;
    std::array<double, 4> out{0, 0, 0, 0};
    continuous_multinomial(s, 100.0, p, out);
    // Recompute: gammas in cell order, scaled by x / S.
    double g[3];
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
      g[k] = sample_gamma(c, p[k] * (100.0 - 1.0));
      sum = sum + g[k];
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], g[k] * (100.0 / sum));
    EXPECT_EQ(out[3], 0.0);
    EXPECT_EQ(s, c);
    EXPECT_NEAR(out[0] + out[1] + out[2], 100.0, 1e-9);
    for (int k = 0; k < 3; ++k) mean[k] += out[k] / draws;
  }
  // Dirichlet shares: mean x p_i, variance x^2 p_i (1 - p_i) / (x - 1 + 1).
  for (int k = 0; k < 3; ++k) {
    const double var = 100.0 * 100.0 * p[k] * (1 - p[k]) / 100.0;
    EXPECT_NEAR(mean[k], 100.0 * p[k], 6.0 * std::sqrt(var / draws));
  }
  // A zero-probability cell gets no draw and stays 0.
  RngStream c = s;
  std::array<double, 3> out{};
  continuous_multinomial(s, 50.0, std::array<double, 3>{0.0, 0.6, 0.4}, out);
  EXPECT_EQ(out[0], 0.0);
  const double g1 = sample_gamma(c, 0.6 * 49.0);
  const double g2 = sample_gamma(c, 0.4 * 49.0);
  EXPECT_EQ(out[1], g1 * (50.0 / (g1 + g2)));
  EXPECT_EQ(s, c);
}

}  // namespace
