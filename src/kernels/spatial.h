// Migration of individuals and stored sperm between demes over a CSR graph.
//
// One migration step reads the stacked state of all demes and writes a new
// stacked state: for every source deme, sex, age and genotype a share of the
// class leaves at the deme's rate and is spread over the deme's out-edges by
// their weights; the rest stays. Females carry their stored sperm, so every
// stored-sperm entry travels with the females that hold it.
//
// Layouts (D demes, A ages, Z genotypes), all flat and row-major:
//   counts  D x 2 x A x Z   (deme, sex with females first, age, ztype)
//   sperm   D x A x Z x Z   (deme, female age, female ztype, male ztype)
//   rate    D x 2 x A       (deme, sex, age): the share of a class that leaves
//   indptr  D + 1 offsets: the out-edges of deme g are positions
//           indptr[g] .. indptr[g + 1] - 1 of dest_idx and weights
//
// Both result arrays start at zero and every amount that stays or arrives is
// added to them in a fixed order (source deme, then sex, age, genotype, then
// edge order), so a result is reproducible bit for bit.
//
// Rates and weights are used as given: no clamping and no normalisation in
// the deterministic form. This keeps some results that look odd but are
// intended:
//   - a rate above 1 (or weights summing above 1) moves more than the class
//     holds and leaves a negative source cell;
//   - in integer sampling mode the movers of a class are drawn from its
//     rounded count, so 2.6 individuals can send 3 and keep -0.4;
//   - a class whose stored sperm exceeds its count by 1e-9 or more has
//     negative virgins, and they move as such.
//
// Nothing here touches Python. The functions are shaped for a session that
// owns stacked state and one `RngStream` per deme: inputs are spans, results
// go into caller-owned spans, and the steps reuse a caller-owned
// `MigrationScratch` and per-thread work space, so a step allocates nothing
// per deme (and nothing at all once they have grown to the graph and the
// model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/rng.h"
#include "common/error.h"

namespace vessa {

struct MigrationDims {
  std::size_t n_demes = 0;
  std::size_t n_ages = 0;
  std::size_t n_ztypes = 0;
};

// The migration graph in CSR form (borrowed).
struct CsrGraph {
  std::span<const std::int64_t> indptr;    // n_demes + 1 offsets
  std::span<const std::int64_t> dest_idx;  // destination deme per edge
  std::span<const double> weights;         // outbound share per edge
};

// Everything one step reads (borrowed). `counts` and `sperm` must hold the
// stacked lengths of `dims`.
struct MigrationInput {
  std::span<const double> counts;
  std::span<const double> sperm;
  CsrGraph graph;
  std::span<const double> rate;
  MigrationDims dims;
};

// Where one step writes: the same lengths as the inputs, not overlapping
// them. Both are overwritten entirely (zero-filled first).
struct MigrationOutput {
  std::span<double> counts;
  std::span<double> sperm;
};

// Reusable work space of the migration step. Everything in it grows to the
// graph and the model and is never shrunk, so a session that keeps one across
// ticks allocates nothing after its first step.
struct MigrationScratch {
  // The stochastic form's split of one source deme: the normalised edge
  // shares and the per-edge amounts (at least the largest out-degree, 1).
  std::vector<double> shares;
  std::vector<double> amounts;
  void reserve_degree(std::size_t max_degree);

  // The stochastic form's draws, by slot (S slots per deme: every class of
  // a deme and every stored-sperm entry): what stays at each source deme
  // and what each edge carries, as drawn from the source's stream.
  std::vector<double> stays;
  std::vector<double> edge_amounts;

  // The forms spread over a pool split the destinations into ranges of
  // `incoming_block` consecutive demes (0: none built). Every range's
  // incoming entries: its sources in ascending order, each with its edges
  // into the range in edge order and then, for a source inside the range,
  // its own entry (edge -1). Built for the graph in `checked`, kept while the
  // graph stays the same.
  struct Incoming {
    std::size_t source;
    std::int64_t edge;
  };
  std::size_t incoming_block = 0;
  std::vector<std::size_t> incoming_offsets;
  std::vector<std::size_t> incoming_fill;
  std::vector<Incoming> incoming;

  // A copy of the last graph whose contents passed `check_csr_migration`:
  // the same graph again is not checked twice.
  struct CheckedGraph {
    bool valid = false;
    std::size_t n_demes = 0;
    std::size_t n_weights = 0;
    std::size_t max_degree = 0;
    std::vector<std::int64_t> indptr;
    std::vector<std::int64_t> dest_idx;
  } checked;
};

class ThreadPool;

// The checks a step makes before it computes anything, in this order:
//   1. indptr holds n_demes + 1 entries             (RuntimeError kind)
//   2. rate holds n_demes * 2 * n_ages entries      (RuntimeError kind)
//   3. the graph's contents can be read safely      (ValueError kind):
//      every offset nonnegative, none below the one before it, none beyond
//      the lengths of dest_idx and weights; every destination reached through
//      the offsets in [0, n_demes).
// Returns the largest out-degree of the graph.
Result<std::size_t> check_csr_migration(const MigrationInput& in);

// Expected movers: each class sends rate * weight of itself along every edge
// and keeps the rest. A deme without edges keeps everything, whatever its
// rates.
Status csr_migration_deterministic(const MigrationInput& in, MigrationOutput out);

// Drawn movers: per class a binomial share of the class leaves (integer or
// continuous, see `sample_binomial_stochastic`) and a multinomial split sends
// it over the edges. Source deme g draws from streams[g] only, in the order:
// per female class (age, then genotype) its virgins and then its stored-sperm
// entries by male genotype; then the male classes by age and genotype.
// Movers are drawn whether or not the deme has edges; movers that cannot be
// placed (no edges, weights summing to 0 or less) stay home. Makes the checks
// of `check_csr_migration` with one more between the length checks and the
// graph's contents: a stream count other than n_demes (RuntimeError kind).
Status csr_migration_stochastic(std::span<RngStream> streams, const MigrationInput& in,
                                SamplingMode mode, MigrationScratch& scratch,
                                MigrationOutput out);

// Both forms spread over `pool` with results identical bit for bit to the
// ones above. Every form adds up each destination cell in one fixed order
// (source deme by source deme, ascending, and within one source in the order
// its classes are taken), so the destinations can be split into ranges, one
// task each, without changing a bit. The stochastic form first lets every
// source deme (in parallel) draw from its own stream, in the serial order,
// what each of its edges carries and what stays; the serial form draws the
// same way, one source after the other, and then adds up one range of every
// destination. The same checks, in the same order. A pool of one worker (or
// a call from inside a pool task) runs the serial form.
Status csr_migration_deterministic(const MigrationInput& in, MigrationOutput out,
                                   MigrationScratch& scratch, ThreadPool& pool);
Status csr_migration_stochastic(std::span<RngStream> streams, const MigrationInput& in,
                                SamplingMode mode, MigrationScratch& scratch,
                                MigrationOutput out, ThreadPool& pool);

// ValueError "migration {array}[{index}] = {value} is not finite" for the
// first NaN or infinity among the counts, the stored sperm, the weights of
// the edges some deme reaches and the rates, in that order. The graph must
// have passed `check_csr_migration`.
Status check_finite_migration_values(const MigrationInput& in);

// The stochastic form on fresh streams, stream g seeded from seed ^ g, used
// for this call alone. Its inputs come from outside any session, so after
// `check_csr_migration` it refuses non-finite values
// (`check_finite_migration_values`) before anything is drawn.
Status migrate_csr_stochastic_seeded(std::uint64_t seed, const MigrationInput& in,
                                     SamplingMode mode, MigrationOutput out);

// Splits x movers over the k edges whose weights are given: the weights are
// normalised by their sum (taken in edge order), then an integer multinomial
// of round(x) or a continuous multinomial of x fills `amounts` (k cells).
// x <= 0, no edges or weights summing to 0 or less draw nothing and place
// nothing. `shares` is work space of at least k cells. Returns the amount
// placed: the sum of the amounts in edge order.
double split_over_destinations(RngStream& rng, double x, std::span<const double> weights,
                               SamplingMode mode, std::span<double> shares,
                               std::span<double> amounts);

}  // namespace vessa
