// The event interpreter: runs one HookEvent of a HookProgram for one deme at
// one tick (deme selectors, conditions, stop operations, set_param value
// expressions, the population operations and callback hooks), and the
// population operations themselves.
//
// This code runs on worker threads in the spatial session and touches no
// Python object. Callback hooks are the one exception: their Python part is
// reached through a runner function that the Python side installs (see
// `set_callback_runner`); everything before it (the pre-callback commit and the
// lookup of the callable) happens here.
//
// Every column read is bound-checked. A program that breaks the record's
// well-formedness rules (a missing column entry, an operation index beyond the
// op columns, a literal index beyond the pool, a scalar id of 5 or more) fails
// the event with "hook program is malformed: {column} has no entry {index}"
// (or the text of the rule it broke) when the event meets the broken entry;
// everything that the interpreter tolerates by design (hook, age and ztype
// indices out of range, short selector data, missing convert/clear offsets,
// parameter ids of 5 or more) is passed over silently. Changes made by the
// event before a stop or a failure stay in the live state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "hooks/hook_program.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "common/error.h"

namespace vessa {

// The deme's state as the operations see it. Cell (sex, age, ztype) of the
// counts is entry ztype + n_ztypes * (age + n_ages * sex), sex 0 female; the
// stored sperm of female cell (age, ztype) is the row of n_ztypes entries
// starting at (age * n_ztypes + ztype) * n_ztypes. An empty `sperm_storage`
// means the session keeps no sperm storage.
struct DemeState {
  std::span<double> individual_count;
  std::span<double> sperm_storage;
  std::uint64_t n_ages = 0;
  std::uint64_t n_ztypes = 0;

  bool has_sperm() const { return !sperm_storage.empty(); }
  std::size_t cell(std::uint64_t sex, std::uint64_t age, std::uint64_t ztype) const {
    return static_cast<std::size_t>(ztype + n_ztypes * (age + n_ages * sex));
  }
  std::size_t sperm_row(std::uint64_t age, std::uint64_t ztype) const {
    return static_cast<std::size_t>((age * n_ztypes + ztype) * n_ztypes);
  }
};

// The session's two sampling switches.
struct SamplingMode {
  bool stochastic = false;
  bool continuous_sampling = false;

  // binomial_by_mode with these switches.
  double thin(RngStream& rng, double n, double q) const {
    return binomial_by_mode(rng, n, q, stochastic, continuous_sampling);
  }
};

// ---------------------------------------------------------------------------
// Events

// Runs event `event` for deme `deme` at `tick`. Returns the stop code (0 ran
// to the end; 1 from a stop operation; a callback's own nonzero code) or an
// error (kind Runtime, the event's error text). `sperm_storage` is empty when
// the session keeps no sperm storage; `scratch` holds the deme's settable
// scalars (normally 5); `context` is absent only on the spatial hook-free
// path. The caller commits the scratch after an event that did not fail
// (see `execute_event_and_commit`).
Result<std::int32_t> execute_event(const HookProgram& program, RngStream& rng, std::int64_t event,
                                   std::span<double> individual_count,
                                   std::span<double> sperm_storage, std::uint64_t n_ages,
                                   std::uint64_t n_ztypes, std::int64_t tick, bool stochastic,
                                   bool continuous_sampling, std::uint64_t deme,
                                   std::span<double> scratch, EcoContext* context);

// `execute_event`, then, when it did not fail and a context is present,
// `commit_set_param` of the scratch (also after a stop). A commit error is the
// result. The caller sets the context's tick and phase cursor beforehand.
Result<std::int32_t> execute_event_and_commit(
    const HookProgram& program, RngStream& rng, std::int64_t event,
    std::span<double> individual_count, std::span<double> sperm_storage, std::uint64_t n_ages,
    std::uint64_t n_ztypes, std::int64_t tick, bool stochastic, bool continuous_sampling,
    std::uint64_t deme, std::span<double> scratch, EcoContext* context);

// Value of the set_param expression made of tokens [start, end) of rpn_kinds
// and rpn_payload: a float64 stack machine (see the record's code table);
// divisions by zero give +inf, -inf or NaN by the sign of the dividend; the
// result is the bottom of the stack, NaN when it is empty. A literal index
// outside sp_literals or a scalar id outside `scratch` is a malformed program.
Result<double> eval_set_param_rpn(const HookProgram& program, std::int64_t start,
                                  std::int64_t end, std::span<const double> scratch);

// a / b with the sign rule of value expressions.
double rpn_divide(double a, double b);

// ---------------------------------------------------------------------------
// Population operations

// Target count of one cell with count x under op `kind` (scale .. cap) and
// parameter p; never NaN.
double target_count(HookOpKind kind, double p, double x);

// scale, set_count, add, subtract, remove_fraction or cap over the selected
// cells of op `op`.
Status target_operation(const HookProgram& program, std::size_t op, HookOpKind kind,
                        DemeState& state, RngStream& rng, SamplingMode mode);

// The female cell (age, ztype) with stored sperm moves to target t with kept
// fraction r of the reference count x_ref.
Status apply_target_with_sperm(DemeState& state, std::uint64_t age, std::uint64_t ztype,
                               double r, double x_ref, double t, RngStream& rng,
                               SamplingMode mode);

// convert: moves a share of individuals (with the females' stored sperm) from
// source cells to target cells, by coordinate pairs or by ztype.
Status convert_operation(const HookProgram& program, std::size_t op, DemeState& state,
                         RngStream& rng, SamplingMode mode);

// clear_sperm: zeroes the stored-sperm rows of the listed female cells.
Status clear_sperm_operation(const HookProgram& program, std::size_t op, DemeState& state);

// ---------------------------------------------------------------------------
// Callback hooks

// Everything a callback step needs; `callable` is the borrowed object of
// program.callables[event][slot]. The runner is called after the
// pre-callback commit and after the callable was found.
struct CallbackInvocation {
  const HookProgram& program;
  RngStream& rng;
  std::int64_t event;
  std::span<double> individual_count;
  std::span<double> sperm_storage;
  std::uint64_t n_ages;
  std::uint64_t n_ztypes;
  std::int64_t tick;
  bool stochastic;
  bool continuous_sampling;
  std::uint64_t deme;
  std::span<double> scratch;
  EcoContext* context;
  std::uint64_t slot;
  void* callable;
};

// Runs the Python part of a callback step; returns the stop code or the
// event's error text.
using CallbackRunner = Result<std::int32_t> (*)(const CallbackInvocation& call);

// Process-wide; installed by the Python side before it registers callables.
void set_callback_runner(CallbackRunner runner);
CallbackRunner callback_runner();

// "hook program references callback {} of event {}, but no such callback is
// registered"
std::string missing_callback_message(std::uint64_t slot, std::int64_t event);

}  // namespace vessa
