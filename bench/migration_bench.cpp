// The spatial migration stage alone, from fixed states.
//
// For D demes (64, 1024, 4096) of two model sizes (age classes x genotypes:
// 4 x 3 and 8 x 10) on the spatial bench's ring (every deme sends 10 % of each
// class, half to each neighbour), the deterministic form and the integer and
// continuous stochastic forms are run over pools of 1, 2, 4 and 8 workers.
// Every timed batch starts from the same input and the same streams, so each
// figure times the same work. A figure is the median of several batches, in
// nanoseconds per deme; "eff" is t(1) / (w * t(w)). The bytes of the results
// are compared across worker counts ("identical").
//
//   vessa_migration_bench                 the table
//   vessa_migration_bench D A Z MODE W N  N runs of one point (for callgrind);
//                                         MODE is expected, integer or continuous
//
// Timings are wall-clock on whatever machine runs this; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/rng.h"
#include "kernels/spatial.h"
#include "kernels/thread_pool.h"

using namespace vessa;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBatches = 9;
constexpr double kMinBatchSeconds = 0.05;

struct Ring {
  std::size_t D, A, Z;
  std::vector<std::int64_t> indptr, dest;
  std::vector<double> weights, counts, sperm, rate;

  Ring(std::size_t d, std::size_t a, std::size_t z) : D(d), A(a), Z(z) {
    indptr.push_back(0);
    for (std::size_t g = 0; g < D; ++g) {
      dest.push_back(static_cast<std::int64_t>((g + 1) % D));
      dest.push_back(static_cast<std::int64_t>((g + D - 1) % D));
      weights.push_back(0.5);
      weights.push_back(0.5);
      indptr.push_back(static_cast<std::int64_t>(dest.size()));
    }
    // A diverse state: every class of every adult age holds individuals, and
    // every female holds stored sperm of every male genotype.
    counts.assign(D * 2 * A * Z, 0.0);
    sperm.assign(D * A * Z * Z, 0.0);
    for (std::size_t g = 0; g < D; ++g)
      for (std::size_t i = 1; i < A; ++i)
        for (std::size_t f = 0; f < Z; ++f) {
          const double scale = 0.2 + 1.3 * static_cast<double>((g * 37) % 101) / 100.0;
          const double female = (1000.0 / static_cast<double>(Z) + 0.37 * static_cast<double>(f)) * scale;
          counts[((g * 2 + 0) * A + i) * Z + f] = female;
          counts[((g * 2 + 1) * A + i) * Z + f] = female * 0.9;
          for (std::size_t m = 0; m < Z; ++m)
            sperm[((g * A + i) * Z + f) * Z + m] = female * 0.6 / static_cast<double>(Z);
        }
    rate.assign(D * 2 * A, 0.1);
  }

  MigrationInput input() const {
    return {counts, sperm, CsrGraph{indptr, dest, weights}, rate, MigrationDims{D, A, Z}};
  }
};

enum class Form { Expected, Integer, Continuous };

const char* form_name(Form f) {
  return f == Form::Expected ? "expected" : f == Form::Integer ? "integer" : "continuous";
}

struct Runner {
  const Ring& ring;
  Form form;
  ThreadPool& pool;
  MigrationScratch scratch;
  std::vector<RngStream> start = seed_deme_streams(5, 0, ring.D);
  std::vector<RngStream> streams = start;
  std::vector<double> oc = std::vector<double>(ring.counts.size());
  std::vector<double> os = std::vector<double>(ring.sperm.size());

  void once() {
    const MigrationInput in = ring.input();
    Status st;
    if (form == Form::Expected) {
      st = csr_migration_deterministic(in, {oc, os}, scratch, pool);
    } else {
      std::copy(start.begin(), start.end(), streams.begin());
      st = csr_migration_stochastic(streams, in,
                                    form == Form::Integer ? SamplingMode::Integer
                                                          : SamplingMode::Continuous,
                                    scratch, {oc, os}, pool);
    }
    if (!st.ok()) {
      std::fprintf(stderr, "migration failed: %s\n", st.error().message.c_str());
      std::exit(1);
    }
  }

  // Median seconds of one call over kBatches batches.
  double median_seconds() {
    once();  // warm-up: scratch grows, pages are touched
    std::vector<double> per_call;
    for (int b = 0; b < kBatches; ++b) {
      int n = 0;
      const auto t0 = Clock::now();
      double elapsed = 0.0;
      do {
        once();
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      } while (elapsed < kMinBatchSeconds);
      per_call.push_back(elapsed / n);
    }
    std::nth_element(per_call.begin(), per_call.begin() + kBatches / 2, per_call.end());
    return per_call[kBatches / 2];
  }

  std::uint64_t digest() const {
    std::uint64_t h = 1469598103934665603ull;
    auto add = [&](const std::vector<double>& v) {
      const auto* p = reinterpret_cast<const unsigned char*>(v.data());
      for (std::size_t i = 0; i < v.size() * sizeof(double); ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    add(oc);
    add(os);
    return h;
  }
};

int one_point(char** argv) {
  const std::size_t D = std::strtoull(argv[1], nullptr, 10);
  const std::size_t A = std::strtoull(argv[2], nullptr, 10);
  const std::size_t Z = std::strtoull(argv[3], nullptr, 10);
  const std::string mode = argv[4];
  const Form form = mode == "integer" ? Form::Integer
                    : mode == "continuous" ? Form::Continuous
                                           : Form::Expected;
  ThreadPool pool(std::strtoull(argv[5], nullptr, 10));
  const int n = std::atoi(argv[6]);
  const Ring ring(D, A, Z);
  Runner r{ring, form, pool};
  for (int i = 0; i < n; ++i) r.once();
  std::printf("%016llx\n", static_cast<unsigned long long>(r.digest()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7) return one_point(argv);
  const std::size_t workers[] = {1, 2, 4, 8};
  std::vector<ThreadPool*> pools;
  for (std::size_t w : workers) pools.push_back(new ThreadPool(w));
  std::printf("%5s %6s %10s |", "D", "A x Z", "mode");
  for (std::size_t w : workers) std::printf(" w=%zu: ns/deme  eff |", w);
  std::printf(" identical\n");
  const std::size_t sizes[][2] = {{4, 3}, {8, 10}};
  for (std::size_t D : {64, 1024, 4096})
    for (const auto& az : sizes)
      for (Form form : {Form::Expected, Form::Integer, Form::Continuous}) {
        const Ring ring(D, az[0], az[1]);
        double t1 = 0.0;
        std::uint64_t first = 0;
        bool same = true;
        std::printf("%5zu %3zux%-2zu %10s |", D, az[0], az[1], form_name(form));
        for (std::size_t k = 0; k < pools.size(); ++k) {
          Runner r{ring, form, *pools[k]};
          const double t = r.median_seconds();
          if (k == 0) {
            t1 = t;
            first = r.digest();
          } else {
            same = same && r.digest() == first;
          }
          std::printf(" %12.1f %5.2f |", t / static_cast<double>(D) * 1e9,
                      t1 / (static_cast<double>(pools[k]->workers()) * t));
        }
        std::printf(" %s\n", same ? "yes" : "NO");
        std::fflush(stdout);
      }
  for (ThreadPool* p : pools) delete p;
  return 0;
}
