#include "kernels/rng.h"

#include <algorithm>
#include <cmath>

#include "common/error.h"

namespace vessa {

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

std::vector<RngStream> seed_deme_streams(std::uint64_t seed, std::uint64_t start,
                                         std::uint64_t end) {
  std::vector<RngStream> streams;
  if (end <= start) return streams;
  streams.reserve(static_cast<std::size_t>(end - start));
  for (std::uint64_t d = start; d < end; ++d) streams.push_back(seed_rng_stream(seed ^ d));
  return streams;
}

// ---------------------------------------------------------------------------
// Ziggurat tables
// ---------------------------------------------------------------------------
//
// Marsaglia and Tsang's 256-layer construction: x[1] = r starts the tail,
// x[0] = v / f(r) is the width of the base layer whose area (rectangle plus
// tail) equals v, and each further abscissa follows from
// f(x[i+1]) = f(x[i]) + v / x[i]. The density used in the recurrence and the
// stored density are recomputed from each stored abscissa, so that the table
// of f is exactly f applied to the table of x.

namespace {

double normal_density(double x) { return std::exp(-x * x / 2.0); }
double normal_density_inverse(double y) { return std::sqrt(-2.0 * std::log(y)); }
double exponential_density(double x) { return std::exp(-x); }
double exponential_density_inverse(double y) { return -std::log(y); }

template <class Density, class Inverse>
ZigguratTable build_ziggurat(double r, double v, Density f, Inverse f_inverse) {
  ZigguratTable t;
  t.r = r;
  t.v = v;
  t.x[0] = v / f(r);
  t.x[1] = r;
  for (int i = 1; i < 255; ++i) t.x[i + 1] = f_inverse(f(t.x[i]) + v / t.x[i]);
  t.x[256] = 0.0;
  for (int i = 0; i < 256; ++i) t.f[i] = f(t.x[i]);
  t.f[256] = 1.0;
  return t;
}

}  // namespace

const ZigguratTable& normal_ziggurat_table() {
  static const ZigguratTable table = build_ziggurat(
      3.654152885361009, 0.00492867323399, normal_density, normal_density_inverse);
  return table;
}

const ZigguratTable& exponential_ziggurat_table() {
  static const ZigguratTable table =
      build_ziggurat(7.69711747013105, 0.003949659822581557, exponential_density,
                     exponential_density_inverse);
  return table;
}

// ---------------------------------------------------------------------------
// Ziggurat draws
// ---------------------------------------------------------------------------

double standard_normal(RngStream& rng) {
  const ZigguratTable& t = normal_ziggurat_table();
  for (;;) {
    const std::uint64_t w = next_word(rng);
    const unsigned i = static_cast<unsigned>(w & 0xffu);
    // Top 52 bits with the exponent of 2.0: [2, 4), shifted to [-1, 1).
    const double u = std::bit_cast<double>((w >> 12) | 0x4000000000000000ULL) - 3.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // Marsaglia's tail beyond r: two uniforms per round.
      double a;
      double b;
      do {
        a = std::log(open_unit_interval(rng)) / t.r;
        b = std::log(open_unit_interval(rng));
      } while (!(-2.0 * b >= a * a));
      return u >= 0.0 ? t.r - a : a - t.r;
    }
    if (std::exp(-x * x / 2.0) > t.f[i + 1] + unit_interval(rng) * (t.f[i] - t.f[i + 1])) {
      return x;
    }
  }
}

double standard_exponential(RngStream& rng) {
  const ZigguratTable& t = exponential_ziggurat_table();
  for (;;) {
    const std::uint64_t w = next_word(rng);
    const unsigned i = static_cast<unsigned>(w & 0xffu);
    const double x = open_unit_interval_of(w) * t.x[i];
    if (x < t.x[i + 1]) return x;
    const double u = unit_interval(rng);
    // The exponential tail is memoryless: r plus a fresh exponential.
    if (i == 0) return t.r - std::log(u);
    if (std::exp(-x) > t.f[i + 1] + u * (t.f[i] - t.f[i + 1])) return x;
  }
}

// ---------------------------------------------------------------------------
// Samplers
// ---------------------------------------------------------------------------

namespace detail {

void sampler_precondition_failed(const char* what) { invariant_failure(what); }

}  // namespace detail

namespace {

// Knuth's product of uniforms: the number of factors beyond the first needed
// to fall to exp(-mean) or below. k + 1 words for a result k.
std::int64_t poisson_by_product(RngStream& rng, double mean) {
  const double e = std::exp(-mean);
  double u = unit_interval(rng);
  std::int64_t k = 0;
  while (u > e) {
    u = u * unit_interval(rng);
    ++k;
  }
  return k;
}

// BINV (Kachitvichyanukul and Schmeiser): inversion by the recursion of the
// binomial probabilities, restarting with a fresh uniform after 110 steps.
[[gnu::always_inline]] inline std::int64_t binomial_inversion(RngStream& rng,
                                                              const detail::InversionSetup& setup) {
  const double s = setup.s;
  const double a = setup.a;
  double r = setup.r0;
  double u = unit_interval(rng);
  std::int64_t x = 0;
  for (;;) {
    if (u <= r) return x;
    if (x == 110) {
      x = 0;
      r = setup.r0;
      u = unit_interval(rng);
      continue;
    }
    u = u - r;
    ++x;
    r = (a / static_cast<double>(x) - s) * r;
  }
}

// BINV on the probabilities of a cached table: the comparisons of the first
// kInversionTerms counts are made without a branch between them (the running
// remainder is subtracted in the same order, so each comparison is the one
// of the loop above) and the first that holds is the count; beyond the table
// the recursion goes on from its last term, with the same restart.
[[gnu::always_inline]] inline std::int64_t binomial_inversion(RngStream& rng,
                                                              const detail::InversionTable& t) {
  constexpr int kTerms = detail::kInversionTerms;
  constexpr int kFirst = 4;
  const double s = t.setup.s;
  const double a = t.setup.a;
  for (;;) {
    double u = unit_interval(rng);
    unsigned hit = 0;
    for (int k = 0; k < kFirst; ++k) {
      hit |= static_cast<unsigned>(u <= t.prob[k]) << k;
      u = u - t.prob[k];
    }
    if (hit != 0) return std::countr_zero(hit);
    for (int k = kFirst; k < kTerms; ++k) {
      if (u <= t.prob[k]) return k;
      u = u - t.prob[k];
    }
    std::int64_t x = kTerms;
    double r = (a / static_cast<double>(x) - s) * t.prob[kTerms - 1];
    for (;;) {
      if (u <= r) return x;
      if (x == 110) break;
      u = u - r;
      ++x;
      r = (a / static_cast<double>(x) - s) * r;
    }
  }
}

// A floored candidate already known to lie in [0, n] as an integer count.
std::int64_t candidate_count(double y, std::int64_t n) {
  if (y >= 9223372036854775807.0) return n;
  return std::min(static_cast<std::int64_t>(y), n);
}

// Stirling's series correction of ln k! at k (k2 = k * k), scaled by 166320.
double stirling_correction(double k, double k2) {
  return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / k2) / k2) / k2) / k2) / k / 166320.0;
}

// BTPE (Kachitvichyanukul and Schmeiser, "Binomial random variate
// generation", CACM 31(2), 1988), written from the published algorithm: a
// triangle over the mode, two parallelograms and two exponential tails
// majorise the scaled density. Each attempt takes exactly two uniforms. The
// density ratio is evaluated by its recursion near the mode and in the far
// tails, and otherwise by the squeeze on ln f(y) followed by the final test
// with Stirling-corrected factorials.
[[gnu::noinline]] std::int64_t binomial_btpe(RngStream& rng, std::int64_t n_count, double n,
                                             double p, double q, const detail::BtpeSetup& k) {
  const double mode = k.mode;
  const std::int64_t mode_count = k.mode_count;
  const double npq = k.npq;
  const double p1 = k.p1;
  const double xm = k.xm;
  const double xl = k.xl;
  const double xr = k.xr;
  const double c = k.c;
  const double lambda_l = k.lambda_l;
  const double lambda_r = k.lambda_r;
  const double p2 = k.p2;
  const double p3 = k.p3;
  const double p4 = k.p4;

  for (;;) {
    // Step 1: the two uniforms of the attempt; the triangle accepts at once.
    const double u = p4 * unit_interval_52(rng);
    double v = unit_interval_52(rng);
    double y;
    if (u <= p1) {
      y = std::floor(xm - p1 * v + u);
      return candidate_count(y, n_count);
    }
    if (u <= p2) {
      // Step 2: parallelograms.
      const double x = xl + (u - p1) / c;
      v = v * c + 1.0 - std::fabs(mode - x + 0.5) / p1;
      if (v > 1.0) continue;
      y = std::floor(x);
    } else if (u <= p3) {
      // Step 3: left exponential tail.
      y = std::floor(xl + std::log(v) / lambda_l);
      if (y < 0.0) continue;
      v = v * (u - p2) * lambda_l;
    } else {
      // Step 4: right exponential tail.
      y = std::floor(xr - std::log(v) / lambda_r);
      if (y > n) continue;
      v = v * (u - p3) * lambda_r;
    }

    const std::int64_t iy = candidate_count(y, n_count);
    const std::int64_t distance = iy > mode_count ? iy - mode_count : mode_count - iy;
    const double kd = static_cast<double>(distance);

    if (distance <= 20 || kd >= npq / 2.0 - 1.0) {
      // Step 5.1: f(y) / f(M) by the recursion f(i) = f(i - 1) (a / i - s).
      const double s = k.s;
      const double a = k.a;
      double f = 1.0;
      if (mode_count < iy) {
        for (std::int64_t i = mode_count + 1; i <= iy; ++i) f = f * (a / static_cast<double>(i) - s);
      } else if (mode_count > iy) {
        for (std::int64_t i = iy + 1; i <= mode_count; ++i) f = f / (a / static_cast<double>(i) - s);
      }
      if (v > f) continue;
      return iy;
    }

    // Step 5.2: squeeze between bounds on ln f(y).
    const double rho = (kd / npq) * ((kd * (kd / 3.0 + 0.625) + 0.1666666666666) / npq + 0.5);
    const double t = -kd * kd / (2.0 * npq);
    const double alv = std::log(v);
    if (alv < t - rho) return iy;
    if (alv > t + rho) continue;

    // Step 5.3: final test against ln f(y) with Stirling's approximation.
    if (alv > detail::btpe_log_ratio_bound(n, p, q, mode, iy)) continue;
    return iy;
  }
}

// Constants of PD's procedure F and of its acceptance tests.
struct PdConstants {
  double omega;
  double c0, c1, c2, c3;
  double c;
};

PdConstants pd_constants(double lambda, double s) {
  PdConstants k;
  k.omega = 0.3989422804014327 / s;
  const double b1 = 0.041666666666666664 / lambda;
  const double b2 = 0.3 * (b1 * b1);
  k.c3 = 0.14285714285714285 * b1 * b2;
  k.c2 = b2 - 15.0 * k.c3;
  k.c1 = b1 - 6.0 * b2 + 45.0 * k.c3;
  k.c0 = 1.0 - b1 + 3.0 * b2 - 15.0 * k.c3;
  k.c = 0.1069 / lambda;
  return k;
}

struct PdTerms {
  double px, py, fx, fy;
};

constexpr double kFactorials[10] = {1.0,   1.0,    2.0,    6.0,     24.0,
                                    120.0, 720.0, 5040.0, 40320.0, 362880.0};

// Procedure F of Ahrens and Dieter ("Computer generation of Poisson deviates
// from modified normal distributions", ACM TOMS 8(2), 1982), written from the
// publication: px + ln py is ln of the Poisson probability of k (exactly from
// a factorial table below 10, else by the series with Stirling's
// correction), fx + ln fy that of the Edgeworth-corrected normal density.
PdTerms pd_procedure_f(double k, double lambda, double s, const PdConstants& pc) {
  constexpr double a0 = -0.5;
  constexpr double a1 = 0.3333333;
  constexpr double a2 = -0.2500068;
  constexpr double a3 = 0.2000118;
  constexpr double a4 = -0.1661269;
  constexpr double a5 = 0.1421878;
  constexpr double a6 = -0.1384794;
  constexpr double a7 = 0.1250060;
  PdTerms r;
  if (k < 10.0) {
    r.px = -lambda;
    r.py = std::pow(lambda, k) / kFactorials[static_cast<int>(k)];
  } else {
    double del = 0.08333333333333333 / k;
    del = del - 4.8 * del * del * del;
    const double v = (lambda - k) / k;
    if (std::fabs(v) <= 0.25) {
      r.px = k * v * v * (((((((a7 * v + a6) * v + a5) * v + a4) * v + a3) * v + a2) * v + a1) * v + a0) -
             del;
    } else {
      r.px = k * std::log(1.0 + v) - (lambda - k) - del;
    }
    r.py = 0.3989422804014327 / std::sqrt(k);
  }
  const double x = (k - lambda + 0.5) / s;
  const double xx = x * x;
  r.fx = -0.5 * xx;
  r.fy = pc.omega * (((pc.c3 * xx + pc.c2) * xx + pc.c1) * xx + pc.c0);
  return r;
}

// Algorithm PD of Ahrens and Dieter (1982) for means of 12 and above: a
// rounded-down normal deviate accepted by an immediate test, a squeeze and
// the comparison of procedure F, with a double-exponential rejection
// procedure when the normal step fails.
double poisson_pd(RngStream& rng, double lambda) {
  const double s = std::sqrt(lambda);
  const double d = 6.0 * (lambda * lambda);
  const double big_l = std::floor(lambda - 1.1484);

  // Step N: normal sample.
  const double z = standard_normal(rng);
  const double g = z * s + lambda;
  if (g >= 0.0) {
    const double k = std::floor(g);
    if (k >= big_l) return k;
    // Step S: squeeze.
    const double u = unit_interval(rng);
    const double diff = lambda - k;
    if (d * u >= diff * diff * diff) return k;
    // Step Q: quotient acceptance.
    const PdConstants pc = pd_constants(lambda, s);
    const PdTerms f = pd_procedure_f(k, lambda, s, pc);
    if ((1.0 - u) * f.fy <= std::exp(f.px - f.fx) * f.py) return k;
  }

  // Steps E and H: double-exponential sample and hat acceptance.
  const PdConstants pc = pd_constants(lambda, s);
  for (;;) {
    const double e = standard_exponential(rng);
    const double u = 2.0 * unit_interval(rng) - 1.0;
    const double t = 1.8 + std::copysign(e, u);
    if (t <= -0.6744) continue;
    const double k = std::floor(t * s + lambda);
    const PdTerms f = pd_procedure_f(k, lambda, s, pc);
    if (std::exp(f.px + e) * f.py - std::exp(f.fx + e) * f.fy >= pc.c * std::fabs(u)) return k;
  }
}

// Marsaglia and Tsang's squeeze for Gamma(d + 1/3): returns the cube v of
// the accepted normal transform; the gamma draw is d * v.
double marsaglia_tsang_cube(RngStream& rng, double d) {
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double z;
    double w;
    do {
      z = standard_normal(rng);
      w = c * z + 1.0;
    } while (w <= 0.0);
    const double v = w * w * w;
    const double u = open_unit_interval(rng);
    const double z2 = z * z;
    if ((z2 * -0.0331) * z2 + 1.0 > u) return v;
    if (std::log(u) < (std::log(v) + (1.0 - v)) * d + 0.5 * z2) return v;
  }
}

}  // namespace

namespace detail {

InversionSetup inversion_setup(double n, double p, double q) {
  InversionSetup k;
  k.r0 = std::pow(q, n);
  k.s = p / q;
  k.a = (n + 1.0) * k.s;
  return k;
}

InversionTable inversion_table(double n, double p, double q) {
  InversionTable t;
  t.setup = inversion_setup(n, p, q);
  double r = t.setup.r0;
  t.prob[0] = r;
  for (int k = 1; k < kInversionTerms; ++k) {
    r = (t.setup.a / static_cast<double>(k) - t.setup.s) * r;
    t.prob[k] = r;
  }
  return t;
}

BtpeSetup btpe_setup(double n, double p, double q, double m) {
  BtpeSetup k;
  k.mode = std::floor(p + m);
  k.mode_count = static_cast<std::int64_t>(k.mode);
  k.npq = m * q;
  k.p1 = std::floor(2.195 * std::sqrt(m * q) - 4.6 * q) + 0.5;
  k.xm = k.mode + 0.5;
  k.xl = k.xm - k.p1;
  k.xr = k.xm + k.p1;
  k.c = 0.134 + 20.5 / (15.3 + k.mode);
  const double al = (p + m - k.xl) / (p + m - k.xl * p);
  k.lambda_l = al * (1.0 + al / 2.0);
  const double ar = (k.xr - p - m) / (k.xr * q);
  k.lambda_r = ar * (1.0 + ar / 2.0);
  k.p2 = k.p1 * (1.0 + 2.0 * k.c);
  k.p3 = k.p2 + k.c / k.lambda_l;
  k.p4 = k.p3 + k.c / k.lambda_r;
  k.s = p / q;
  k.a = k.s * (n + 1.0);
  return k;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Binomial cache
// ---------------------------------------------------------------------------

BinomialCache::BinomialCache(unsigned inversion_bits, unsigned btpe_bits)
    : inversion_bits_(std::clamp(inversion_bits, 1u, 16u)),
      btpe_bits_(std::clamp(btpe_bits, 1u, 16u)),
      inversion_shift_(64 - inversion_bits_),
      btpe_shift_(64 - btpe_bits_) {}

const detail::InversionTable& BinomialCache::inversion_miss(std::int64_t n, double p, double q) {
  if (!inversion_) {
    inversion_ = std::make_unique<InversionSlot[]>(std::size_t{1} << inversion_bits_);
  }
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
  InversionSlot& slot = inversion_[slot_of(n, bits, inversion_shift_)];
  ++misses_.inversion;
  slot.n = n;
  slot.p_bits = bits;
  slot.table = detail::inversion_table(static_cast<double>(n), p, q);
  return slot.table;
}

const detail::BtpeSetup& BinomialCache::btpe_miss(std::int64_t n, double p, double q, double m) {
  if (!btpe_) btpe_ = std::make_unique<BtpeSlot[]>(std::size_t{1} << btpe_bits_);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
  BtpeSlot& slot = btpe_[slot_of(n, bits, btpe_shift_)];
  ++misses_.btpe;
  slot.n = n;
  slot.p_bits = bits;
  slot.setup = detail::btpe_setup(static_cast<double>(n), p, q, m);
  return slot.setup;
}

namespace detail {

// ln(f(y) / f(M)) for the binomial density f by Stirling's series, as the
// final acceptance test of BTPE needs it. With x1 = y + 1, f1 = M + 1,
// z = n + 1 - M and w = n - y + 1, ln(M! (n - M)! / (y! (n - y)!)) expands
// into the logarithmic terms below plus the series corrections
// S(f1) + S(z) - S(x1) - S(w): the factorials of the numerator add their
// corrections and those of the denominator subtract theirs. (Adding all four,
// as the algorithm is often printed, overstates the bound by
// 2 (S(x1) + S(w)) and accepts slightly too often.)
double btpe_log_ratio_bound(double n, double p, double q, double mode, std::int64_t y) {
  const std::int64_t mode_count = static_cast<std::int64_t>(mode);
  const double xm = mode + 0.5;
  const double yd = static_cast<double>(y);
  const double x1 = yd + 1.0;
  const double f1 = mode + 1.0;
  const double z = n + 1.0 - mode;
  const double w = n - yd + 1.0;
  const double x2 = x1 * x1;
  const double f2 = f1 * f1;
  const double z2 = z * z;
  const double w2 = w * w;
  return xm * std::log(f1 / x1) + (n - mode + 0.5) * std::log(z / w) +
         static_cast<double>(y - mode_count) * std::log(w * p / (x1 * q)) +
         stirling_correction(f1, f2) + stirling_correction(z, z2) -
         stirling_correction(x1, x2) - stirling_correction(w, w2);
}

double binomial_draw(RngStream& rng, std::int64_t n, double p) {
  return static_cast<double>(binomial_draw_count(rng, n, p));
}

std::int64_t binomial_draw_count(RngStream& rng, std::int64_t n, double p) {
  if (std::isnan(p)) sampler_precondition_failed("clamped binomial parameters must be valid");
  const bool flip = p > 0.5;
  const double pp = flip ? 1.0 - p : p;
  const double q = 1.0 - pp;
  const double nd = static_cast<double>(n);
  const double m = pp * nd;
  // The set-ups are functions of (n, pp) alone (q and m follow from them),
  // which is what the cache is keyed by.
  BinomialCache* const cache = rng.binomial_cache;
  std::int64_t x;
  if (m < 10.0) {
    if (q == 1.0) {
      x = poisson_by_product(rng, m);
    } else if (cache != nullptr) {
      x = binomial_inversion(rng, cache->inversion(n, pp, q));
    } else {
      x = binomial_inversion(rng, inversion_setup(nd, pp, q));
    }
  } else if (cache != nullptr) {
    x = binomial_btpe(rng, n, nd, pp, q, cache->btpe(n, pp, q, m));
  } else {
    x = binomial_btpe(rng, n, nd, pp, q, btpe_setup(nd, pp, q, m));
  }
  return flip ? n - x : x;
}

double poisson_draw(RngStream& rng, double lambda) {
  if (std::isnan(lambda)) sampler_precondition_failed("positive lambda must be valid");
  if (lambda < 12.0) return static_cast<double>(poisson_by_product(rng, lambda));
  return poisson_pd(rng, lambda);
}

double gamma_draw(RngStream& rng, double shape) {
  if (std::isnan(shape)) sampler_precondition_failed("positive gamma shape must be valid");
  if (shape > 1.0) {
    const double d = shape - 0.3333333333333333;
    return d * marsaglia_tsang_cube(rng, d);
  }
  // Below shape 1: Gamma(shape + 1) boosted by U^(1/shape); the boost
  // uniform is drawn first.
  const double u = open_unit_interval(rng);
  const double d = (shape + 1.0) - 0.3333333333333333;
  const double v = marsaglia_tsang_cube(rng, d);
  return d * (std::pow(u, 1.0 / shape) * v);
}

double normal_gamma_draw(RngStream& rng, double shape) {
  const double z = standard_normal(rng);
  const double g = z * std::sqrt(shape) + shape;
  return g < 0.0 ? 0.0 : g;
}

}  // namespace detail

double continuous_binomial(RngStream& rng, double n, double p) {
  if (!std::isfinite(n) || !std::isfinite(p)) {
    detail::sampler_precondition_failed("continuous_binomial(): n and p must be finite");
  }
  if (p <= kZeroTolerance) return 0.0;
  if (p >= kOneTolerance) return n;
  if (n <= kContinuousFloor) return n * p;
  const double g1 = sample_gamma(rng, std::max(p * (n - 1.0), kZeroTolerance));
  const double g2 = sample_gamma(rng, std::max((1.0 - p) * (n - 1.0), kZeroTolerance));
  if (g1 == 0.0) return 0.0;
  return (g1 / (g2 + g1)) * n;
}

double continuous_poisson(RngStream& rng, double lambda) {
  if (!std::isfinite(lambda)) {
    detail::sampler_precondition_failed("continuous_poisson(): lambda must be finite");
  }
  if (lambda <= kZeroTolerance) return 0.0;
  return sample_gamma(rng, lambda);
}

void sample_multinomial(RngStream& rng, std::int64_t n, std::span<const double> probabilities,
                        std::span<double> out) {
  const std::size_t k_cells = probabilities.size();
  if (out.size() < k_cells) {
    detail::sampler_precondition_failed("multinomial output is shorter than its probabilities");
  }
  std::fill(out.begin(), out.end(), 0.0);
  if (n <= 0 || k_cells == 0) return;
  double mass = 1.0;
  for (std::size_t i = 0; i + 1 < k_cells; ++i) {
    if (n <= 0) return;
    const double pi = probabilities[i];
    if (mass > 0.0 && pi > 0.0) {
      double c = pi / mass;
      if (c <= 0.0) c = 0.0;
      if (c >= 1.0) c = 1.0;
      const std::int64_t k = sample_binomial_count(rng, n, c);
      out[i] = static_cast<double>(k);
      n = n - k;
    }
    mass = mass - pi;
  }
  if (n > 0) out[k_cells - 1] = static_cast<double>(n);
}

void continuous_multinomial(RngStream& rng, double x, std::span<const double> probabilities,
                            std::span<double> out) {
  const std::size_t m = std::min(probabilities.size(), out.size());
  if (x <= kContinuousFloor) {
    for (std::size_t i = 0; i < m; ++i) out[i] = probabilities[i] * x;
    return;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double shape = probabilities[i] * (x - 1.0);
    const double g = shape <= kZeroTolerance ? 0.0 : sample_gamma(rng, shape);
    out[i] = g;
    sum = sum + g;
  }
  if (sum > kZeroTolerance) {
    const double scale = x / sum;
    for (double& cell : out) cell = cell * scale;
  } else {
    for (std::size_t i = 0; i < m; ++i) out[i] = probabilities[i] * x;
  }
  double total = -0.0;
  for (const double cell : out) total = total + cell;
  if (total > kZeroTolerance && std::fabs(total - x) > std::max(x, 1.0) * 1e-6) {
    const double scale = x / total;
    for (double& cell : out) cell = cell * scale;
  }
}

void sample_multinomial_add_sparse(RngStream& rng, std::int64_t n,
                                   std::span<const std::uint32_t> cells,
                                   std::span<const double> probabilities, std::size_t n_cells,
                                   double* accumulator) {
  if (probabilities.size() < cells.size()) {
    detail::sampler_precondition_failed("sparse multinomial has fewer probabilities than cells");
  }
  if (n <= 0 || n_cells == 0) return;
  const std::size_t last = n_cells - 1;
  double mass = 1.0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const std::size_t i = cells[k];
    if (i >= last) break;  // the last cell is never drawn
    if (n <= 0) return;
    const double pi = probabilities[k];
    if (mass > 0.0 && pi > 0.0) {
      double c = pi / mass;
      if (c <= 0.0) c = 0.0;
      if (c >= 1.0) c = 1.0;
      const std::int64_t drawn = sample_binomial_count(rng, n, c);
      accumulator[i] = accumulator[i] + static_cast<double>(drawn);
      n = n - drawn;
    }
    mass = mass - pi;
  }
  if (n > 0) accumulator[last] = accumulator[last] + static_cast<double>(n);
}

void continuous_multinomial_add_sparse(RngStream& rng, double x,
                                       std::span<const std::uint32_t> cells,
                                       std::span<const double> probabilities, std::size_t n_cells,
                                       std::span<double> work, double* accumulator) {
  const std::size_t k_cells = cells.size();
  if (probabilities.size() < k_cells || work.size() < k_cells) {
    detail::sampler_precondition_failed("sparse multinomial work space is shorter than its cells");
  }
  if (x <= kContinuousFloor) {
    for (std::size_t k = 0; k < k_cells; ++k) {
      accumulator[cells[k]] = accumulator[cells[k]] + probabilities[k] * x;
    }
    return;
  }
  double* const out = work.data();
  double sum = 0.0;
  for (std::size_t k = 0; k < k_cells; ++k) {
    const double shape = probabilities[k] * (x - 1.0);
    const double g = shape <= kZeroTolerance ? 0.0 : sample_gamma(rng, shape);
    out[k] = g;
    sum = sum + g;
  }
  // What the full multinomial holds in every cell without an entry: a zero,
  // scaled along with the others (NaN once a factor is infinite).
  double zero_cell = 0.0;
  if (sum > kZeroTolerance) {
    const double scale = x / sum;
    for (std::size_t k = 0; k < k_cells; ++k) out[k] = out[k] * scale;
    zero_cell = zero_cell * scale;
  } else {
    for (std::size_t k = 0; k < k_cells; ++k) out[k] = probabilities[k] * x;
  }
  const bool has_zero_cells = k_cells < n_cells;
  double total = -0.0;
  if (has_zero_cells && std::isnan(zero_cell)) {
    total = zero_cell;
  } else {
    // Zeros added to a running sum leave it as it is (up to the sign of an
    // all-zero sum, which the test below does not see).
    for (std::size_t k = 0; k < k_cells; ++k) total = total + out[k];
  }
  if (total > kZeroTolerance && std::fabs(total - x) > std::max(x, 1.0) * 1e-6) {
    const double scale = x / total;
    for (std::size_t k = 0; k < k_cells; ++k) out[k] = out[k] * scale;
    zero_cell = zero_cell * scale;
  }
  for (std::size_t k = 0; k < k_cells; ++k) {
    accumulator[cells[k]] = accumulator[cells[k]] + out[k];
  }
  if (has_zero_cells && std::isnan(zero_cell)) {
    std::size_t k = 0;
    for (std::size_t c = 0; c < n_cells; ++c) {
      if (k < k_cells && cells[k] == c) {
        ++k;
        continue;
      }
      accumulator[c] = accumulator[c] + zero_cell;
    }
  }
}

}  // namespace vessa
