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
#include "hooks/deme_call.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "common/error.h"

namespace vessa {

// ---------------------------------------------------------------------------
// Events

// Runs event `event` for the call's deme at the call's tick. Returns the stop
// code (0 ran to the end; 1 from a stop operation; a callback's own nonzero
// code) or an error (kind Runtime, the event's error text; a callback's
// failure as its runner reports it). The caller commits the scratch after an
// event that did not fail (see `execute_event_and_commit`).
Result<std::int32_t> execute_event(const DemeCall& call, std::int64_t event);

// `execute_event`, then, when it did not fail and the call has a context,
// `commit_set_param` of the scratch (also after a stop). A commit error is the
// result. Either error is marked as a kernel failure. The caller sets the
// context's tick and phase cursor beforehand. The commit is left out when it
// could change nothing: the event ran no hook and the scratch holds what the
// context's last commit wrote (`EcoContext::holds_committed`).
Result<std::int32_t> execute_event_and_commit(const DemeCall& call, std::int64_t event);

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
//
// Each works on the call's state, stream and sampling mode.

// Target count of one cell with count x under op `kind` (scale .. cap) and
// parameter p; never NaN.
double target_count(HookOpKind kind, double p, double x);

// scale, set_count, add, subtract, remove_fraction or cap over the selected
// cells of op `op`.
Status target_operation(const DemeCall& call, std::size_t op, HookOpKind kind);

// The female cell (age, ztype) with stored sperm moves to target t with kept
// fraction r of the reference count x_ref.
Status apply_target_with_sperm(const DemeCall& call, std::uint64_t age, std::uint64_t ztype,
                               double r, double x_ref, double t);

// convert: moves a share of individuals (with the females' stored sperm) from
// source cells to target cells, by coordinate pairs or by ztype.
Status convert_operation(const DemeCall& call, std::size_t op);

// clear_sperm: zeroes the stored-sperm rows of the listed female cells.
Status clear_sperm_operation(const DemeCall& call, std::size_t op);

// ---------------------------------------------------------------------------
// Callback hooks

// Runs the Python part of the callback step of hook slot `slot` of event
// `event`: `callable` is the borrowed object of
// call.program.callables[event][slot]. It is called after the pre-callback
// commit and after the callable was found; it returns the stop code or the
// event's error text.
using CallbackRunner = Result<std::int32_t> (*)(const DemeCall& call, std::int64_t event,
                                                std::uint64_t slot, void* callable);

// Process-wide; installed by the Python side before it registers callables.
void set_callback_runner(CallbackRunner runner);
CallbackRunner callback_runner();

// "hook program references callback {} of event {}, but no such callback is
// registered"
std::string missing_callback_message(std::uint64_t slot, std::int64_t event);

}  // namespace vessa
