// The fused Wright-Fisher generation of the discrete-generation model: a
// whole generation in expected values and one sampling step, in place of the
// lifecycle tick's stages. A discrete-generation run asked for it makes it
// after the `first` hooks of each tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "hooks/deme_call.h"
#include "kernels/age_structured.h"
#include "kernels/equilibrium.h"
#include "kernels/rng.h"
#include "model/blueprint.h"

namespace vessa {

// Working vectors of one Wright-Fisher generation: Z values each, 2Z for the
// multinomial.
struct WrightFisherScratch {
  std::vector<double> available_males;  // adult males x male mating rate
  std::vector<double> females;          // expected female offspring by genotype
  std::vector<double> males;            // expected male offspring by genotype
  std::vector<double> probabilities;    // 2Z multinomial shares
  std::vector<double> drawn;            // 2Z multinomial result
  EquilibriumCache equilibrium;         // the growth modes' calibration, keyed by its inputs
  // Walk every cell of each offspring row instead of the entries its index
  // lists. The results are the same bit for bit; the tests compare the two.
  bool full_offspring_rows = false;

  void prepare(std::size_t n_ztypes);
};

// One whole generation in expected values, then sampled: the adults (age 1)
// produce offspring by mate choice, fecundity and the offspring tensor, the
// offspring pass zygote viability, density regulation by the growth mode and
// newborn survival, and then replace the adults; age class 0 is left empty.
//
// By `extreme_speed_mode`: 1 draws one multinomial of the rounded expected
// total over the 2Z classes, 2 one Poisson draw per class (female, then male,
// genotype by genotype), 3 keeps the expected values; without `stochastic`
// every mode keeps the expected values and draws nothing. Any other mode
// fails with "unrecognised extreme_speed_mode={}" before anything is read or
// changed. The rates are read as stored (no clamping); a growth mode the
// density factor does not know regulates nothing.
//
// A generation whose expected counts are not all finite (unregulated growth
// overflows float64 within some generations, and the next one would turn the
// overflow into NaN or an empty population; an adult count that is NaN or
// infinite can make them so too) is neither sampled nor written, in every
// mode: the call fails with "population counts are no longer finite after
// the Wright-Fisher generation at tick {tick}" before any draw, and the
// counts and the stream stay as they were. Mode 1 with `stochastic` fails
// so too when the cells are finite but their total is not, since it draws
// from that total; the other modes keep such cells as they are.
//
// `view` names the parameters in force and the deme; the counts hold 4 x Z
// values; `tick` is the tick the generation belongs to. An error can
// otherwise come only from the calibration of the growth modes, which
// construction rules out. Errors are kernel failures.
Status fused_wright_fisher_step(RngStream& rng, const Blueprint& blueprint,
                                const DemeParamsView& view, std::span<double> individual_count,
                                std::int64_t tick, WrightFisherScratch& scratch);

// One fused Wright-Fisher tick on the call's deme: the hooks of `first` and
// their commit, then (unless they stopped) `fused_wright_fisher_step` on the
// parameters in force. The context (which it needs) gets the call's tick; its
// phase stays 0, so the audit rows of such a tick carry phase 0. The tick's
// binomial draws (of the hooks and the generation) use `binomial_cache`,
// bound to the call's stream for the tick. Returns 0, the stop code of
// `first`, or the first error, marked as a kernel failure.
Result<std::int32_t> wright_fisher_tick(const DemeCall& call, const Blueprint& blueprint,
                                        WrightFisherScratch& scratch,
                                        BinomialCache& binomial_cache);

}  // namespace vessa
