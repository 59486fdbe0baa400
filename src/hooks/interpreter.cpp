/*
 * Runs the hook program against one deme's state at a stage boundary. `run_event` walks the
 * event's hooks in order, tests each hook's deme selector, then either hands the hook to the
 * installed Python callback runner or runs its declarative operations, each gated by its
 * condition. Every column read goes through the checked accessors (`entry`, `csr_range`,
 * `require_entries`, `coordinate`), which turn a missing entry into a "hook program is malformed"
 * runtime error. Population operations rewrite the call's counts and, for female cells when the
 * call has sperm storage, their sperm rows, drawing every share in the call's sampling mode.
 * `set_param` operations write into the call's scratch, which `execute_event_and_commit` then
 * commits to the context.
 */
#include "hooks/interpreter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"

namespace vessa {
namespace {

// Result of an empty or unbalanced value expression, of an unknown operator token, and of 0/0 in
// `rpn_divide`.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Result of dividing a nonzero value by zero in `rpn_divide`; the sign comes from the dividend
// alone.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stored sperm may exceed the female count by this much before the state
// counts as broken.
constexpr double kVirginTolerance = 1e-10;

// Process-wide runner for callback hooks, atomic so that setting it and loading it from deme
// threads do not race; null means callback hooks fail with "no callback runner is installed".
std::atomic<CallbackRunner> g_callback_runner{nullptr};

// A binomial share of a real count in the call's sampling mode.
double thin(const DemeCall& call, double n, double q) {
  // Every draw of the population operations goes through here, so all of them follow `call.mode`
  // and consume the call's generator in the order the operations visit cells.
  return binomial_by_mode(call.rng, n, q, call.mode);
}

// ---------------------------------------------------------------------------
// Checked column access

Error malformed(const char* column, std::int64_t index) {
  // The message names the column and the first index that was looked up but is missing, so a bad
  // program points at its own column.
  return Error::runtime(std::string("hook program is malformed: ") + column + " has no entry " +
                        std::to_string(index));
}

template <class T>
bool has_entry(const std::vector<T>& column, std::int64_t index) {
  // The sign test comes first so that a negative index is refused rather than turned into a huge
  // unsigned value that could compare wrongly.
  return index >= 0 && static_cast<std::uint64_t>(index) < column.size();
}

template <class T>
Result<T> entry(const std::vector<T>& column, const char* name, std::int64_t index) {
  // Copies the entry out; the caller gets a value, never a reference into the column.
  if (!has_entry(column, index)) return malformed(name, index);
  return column[static_cast<std::size_t>(index)];
}

// [lo, hi) of item `item` of an offsets column; hi <= lo is an empty range.
struct Range {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool empty() const { return hi <= lo; }
};

// Reads entries `item` and `item + 1` of an offsets column; both must exist, but the pair itself
// is not checked for order (a decreasing pair is just an empty range).
Result<Range> csr_range(const std::vector<std::int64_t>& offsets, const char* name,
                        std::int64_t item) {
  VESSA_ASSIGN(std::int64_t lo, entry(offsets, name, item));
  // Guards `item + 1` against signed overflow; the item is then reported as missing.
  if (item == std::numeric_limits<std::int64_t>::max()) return malformed(name, item);
  VESSA_ASSIGN(std::int64_t hi, entry(offsets, name, item + 1));
  return Range{lo, hi};
}

// Every data entry of a non-empty range must exist.
template <class T>
Status require_entries(const std::vector<T>& data, const char* name, Range r) {
  // An empty range needs no data at all, even when its bounds lie outside the column (for example
  // {5, 3} on an empty column).
  if (r.empty()) return {};
  if (r.lo < 0) return malformed(name, r.lo);
  // The reported index is the first missing position: with lo = 2, hi = 10 and 6 entries it is 6;
  // with lo = 8 it is 8.
  if (static_cast<std::uint64_t>(r.hi) > data.size())
    return malformed(name, std::max<std::int64_t>(r.lo, static_cast<std::int64_t>(data.size())));
  return {};
}

// Entry 3k + i of a coordinate column (sex, age, ztype per item).
Result<std::int64_t> coordinate(const std::vector<std::int64_t>& column, const char* name,
                                std::int64_t k, int i) {
  // Refuses any `k` for which 3k + i would overflow int64, reporting the index as int64 max;
  // otherwise the entry lookup checks the column length.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (k < 0) return malformed(name, k);
  if (k > (kMax - i) / 3) return malformed(name, kMax);
  return entry(column, name, 3 * k + i);
}

// ---------------------------------------------------------------------------
// Selection

// Visits the selected cells of op `op`: sexes female then male by the op's
// sex masks, then its ages, then its ztypes, in listed order; indices outside
// the state are passed over. fn(sex, age, ztype) returns a Status.
template <class F>
Status for_each_selected_cell(const DemeCall& call, std::size_t op, F&& fn) {
  const HookProgram& program = call.program;
  const auto iop = static_cast<std::int64_t>(op);
  // Two mask entries per op, female at 2·op and male at 2·op + 1; a missing one is a malformed
  // error even when the op selects no ages or ztypes.
  VESSA_ASSIGN(const std::uint8_t female, entry(program.sex_masks_data, "sex_masks_data", 2 * iop));
  VESSA_ASSIGN(const std::uint8_t male, entry(program.sex_masks_data, "sex_masks_data", 2 * iop + 1));
  VESSA_ASSIGN(const Range ages, csr_range(program.age_offsets_data, "age_offsets_data", iop));
  VESSA_TRY(require_entries(program.age_data, "age_data", ages));
  VESSA_ASSIGN(const Range zs, csr_range(program.zidx_offsets_data, "zidx_offsets_data", iop));
  VESSA_TRY(require_entries(program.zidx_data, "zidx_data", zs));
  // Ages and ztypes are cast to unsigned before the bound tests, so a negative listed index
  // becomes huge and is skipped like any other out-of-state index.
  const bool sexes[2] = {female != 0, male != 0};
  for (std::uint64_t sex = 0; sex < 2; ++sex) {
    if (!sexes[sex]) continue;
    for (std::int64_t k = ages.lo; k < ages.hi; ++k) {
      const auto age = static_cast<std::uint64_t>(program.age_data[static_cast<std::size_t>(k)]);
      if (age >= call.n_ages) continue;
      for (std::int64_t j = zs.lo; j < zs.hi; ++j) {
        const auto z = static_cast<std::uint64_t>(program.zidx_data[static_cast<std::size_t>(j)]);
        if (z >= call.n_ztypes) continue;
        VESSA_TRY(fn(sex, age, z));
      }
    }
  }
  return {};
}

// Decides whether hook `h` applies to `deme`. A missing selector type or offset is an error, but a
// single-deme or range selector whose data entries are missing just does not select; any kind code
// other than 1, 2, 3 selects every deme.
Result<bool> deme_selected(const HookProgram& program, std::int64_t h, std::uint64_t deme) {
  const auto d = static_cast<std::int64_t>(deme);
  const auto& data = program.deme_selector_data;
  VESSA_ASSIGN(const std::int64_t kind, entry(program.deme_selector_types, "deme_selector_types", h));
  switch (kind) {
    case static_cast<std::int64_t>(DemeSelectorKind::single_deme): {
      VESSA_ASSIGN(const std::int64_t off,
                   entry(program.deme_selector_offsets, "deme_selector_offsets", h));
      if (!has_entry(data, off)) return false;
      return data[static_cast<std::size_t>(off)] == d;
    }
    case static_cast<std::int64_t>(DemeSelectorKind::deme_range): {
      VESSA_ASSIGN(const std::int64_t off,
                   entry(program.deme_selector_offsets, "deme_selector_offsets", h));
      // Both bounds of the range must exist; the range is half open, so data {2, 5} selects demes
      // 2, 3 and 4.
      if (off < 0 || static_cast<std::uint64_t>(off) + 1 >= data.size()) return false;
      const auto o = static_cast<std::size_t>(off);
      return data[o] <= d && d < data[o + 1];
    }
    case static_cast<std::int64_t>(DemeSelectorKind::deme_list): {
      VESSA_ASSIGN(const Range list,
                   csr_range(program.deme_selector_offsets, "deme_selector_offsets", h));
      // Positions beyond the data are passed over.
      const std::int64_t lo = std::max<std::int64_t>(list.lo, 0);
      const std::int64_t hi = std::min<std::int64_t>(list.hi, static_cast<std::int64_t>(data.size()));
      for (std::int64_t k = lo; k < hi; ++k)
        if (data[static_cast<std::size_t>(k)] == d) return true;
      return false;
    }
    default:
      return true;
  }
}

// The op's condition (reverse Polish notation over truth values). A malformed
// condition does not hold.
Result<bool> condition_holds(const HookProgram& program, std::int64_t op, std::int64_t tick) {
  // Empty token range: the op has no condition and always runs.
  VESSA_ASSIGN(const Range r, csr_range(program.condition_offsets_data, "condition_offsets_data", op));
  if (r.empty()) return true;
  // Missing token or parameter entries are still errors; only a badly formed expression (too few
  // operands, an unknown kind, a wrong final depth) yields false.
  VESSA_TRY(require_entries(program.condition_types_data, "condition_types_data", r));
  VESSA_TRY(require_entries(program.condition_params_data, "condition_params_data", r));
  std::vector<std::uint8_t> stack;
  // Each token pushes at most one value, so the stack never outgrows the token count.
  stack.reserve(static_cast<std::size_t>(r.hi - r.lo) + 1);
  for (std::int64_t k = r.lo; k < r.hi; ++k) {
    const std::int64_t kind = program.condition_types_data[static_cast<std::size_t>(k)];
    const std::int64_t p = program.condition_params_data[static_cast<std::size_t>(k)];
    // `always` and every negative kind push true; their parameter is ignored.
    if (kind <= 0) {
      stack.push_back(1);
      continue;
    }
    switch (kind) {
      case static_cast<std::int64_t>(ConditionKind::tick_eq): stack.push_back(tick == p); break;
      case static_cast<std::int64_t>(ConditionKind::tick_every):
        // A non-positive period never holds, which also keeps the remainder from dividing by zero;
        // with p = 3 the op runs at ticks 0, 3, 6, ...
        stack.push_back(p > 0 && tick % p == 0);
        break;
      case static_cast<std::int64_t>(ConditionKind::tick_ge): stack.push_back(tick >= p); break;
      case static_cast<std::int64_t>(ConditionKind::tick_lt): stack.push_back(tick < p); break;
      case static_cast<std::int64_t>(ConditionKind::tick_le): stack.push_back(tick <= p); break;
      case static_cast<std::int64_t>(ConditionKind::tick_gt): stack.push_back(tick > p); break;
      case static_cast<std::int64_t>(ConditionKind::logical_and):
      case static_cast<std::int64_t>(ConditionKind::logical_or): {
        if (stack.size() < 2) return false;
        const bool b = stack.back() != 0;
        stack.pop_back();
        const bool a = stack.back() != 0;
        // The two operands are replaced in place by their result, so the depth drops by one.
        stack.back() = kind == static_cast<std::int64_t>(ConditionKind::logical_and) ? (a && b) : (a || b);
        break;
      }
      case static_cast<std::int64_t>(ConditionKind::logical_not):
        if (stack.empty()) return false;
        stack.back() = stack.back() ? 0 : 1;
        break;
      default:
        return false;
    }
  }
  // Exactly one value must remain: at tick 15, [tick_ge 10, tick_lt 20, logical_and] leaves {1}
  // and holds, while [tick_ge 10, tick_lt 20] leaves two values and does not.
  return stack.size() == 1 && stack[0] != 0;
}

// ---------------------------------------------------------------------------
// Stop and set_param operations

Result<double> selected_sum(const DemeCall& call, std::size_t op) {
  // Sums the counts of the op's selected cells; a selection that matches no cell in the state
  // gives 0.
  double sum = 0.0;
  VESSA_TRY(for_each_selected_cell(call, op,
                                   [&](std::uint64_t sex, std::uint64_t age, std::uint64_t z) -> Status {
                                     sum += call.individual_count[call.cell(sex, age, z)];
                                     return {};
                                   }));
  return sum;
}

Result<bool> stop_requested(const DemeCall& call, std::size_t op, HookOpKind kind) {
  const HookProgram& program = call.program;
  const auto iop = static_cast<std::int64_t>(op);
  switch (kind) {
    case HookOpKind::stop_if_empty: {
      VESSA_ASSIGN(const double sum, selected_sum(call, op));
      // An empty selection sums to 0 and therefore requests a stop.
      return sum <= 0.0;
    }
    case HookOpKind::stop_if_below: {
      VESSA_ASSIGN(const double p, entry(program.params_data, "params_data", iop));
      VESSA_ASSIGN(const double sum, selected_sum(call, op));
      // Strict comparison: a count equal to the threshold does not stop, and a NaN threshold never
      // stops.
      return p > sum;
    }
    case HookOpKind::stop_if_above: {
      VESSA_ASSIGN(const double p, entry(program.params_data, "params_data", iop));
      VESSA_ASSIGN(const double sum, selected_sum(call, op));
      return sum > p;
    }
    case HookOpKind::stop_if_extinct: {
      // Ignores the op's selection and looks at the whole deme; a deme with no count cells at all
      // counts as extinct.
      if (call.individual_count.empty()) return true;
      double sum = 0.0;
      for (double x : call.individual_count) sum += x;
      return sum <= 0.0;
    }
    default:
      return false;
  }
}

Error sp_every_error(std::int64_t value, std::int64_t op) {
  return Error::runtime("sp_every must be positive, got " + std::to_string(value) +
                        " at operation " + std::to_string(op));
}

// Runs one `set_param` op: from `sp_start` on, every `sp_every` ticks, it evaluates the op's value
// expression over the current scratch and stores the result at `sp_param_ids[op]`. With start 5
// and every 3 it fires at ticks 5, 8, 11, and not at 6 or 7.
Status run_set_param(const HookProgram& program, std::int64_t op, std::int64_t tick,
                     std::span<double> scratch) {
  VESSA_ASSIGN(const std::int64_t every, entry(program.sp_every, "sp_every", op));
  // The column's rule (each entry >= 1) is checked again here because the column comes from
  // Python.
  if (every < 1) return sp_every_error(every, op);
  VESSA_ASSIGN(const std::int64_t start, entry(program.sp_start, "sp_start", op));
  if (tick < start) return {};
  // tick >= start, so the true difference lies in [0, 2^64) and the unsigned
  // subtraction is exact.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(tick) - static_cast<std::uint64_t>(start);
  if (elapsed % static_cast<std::uint64_t>(every) != 0) return {};
  VESSA_ASSIGN(const Range rpn, csr_range(program.rpn_offsets, "rpn_offsets", op));
  // The expression reads the scratch as it stands, so a value set by an earlier op of the same
  // event is already visible to a later one.
  VESSA_ASSIGN(const double value, eval_set_param_rpn(program, rpn.lo, rpn.hi, scratch));
  VESSA_ASSIGN(const std::int64_t id, entry(program.sp_param_ids, "sp_param_ids", op));
  // An id outside the scratch, including a negative one cast to a huge unsigned value, is passed
  // over after the expression has been evaluated.
  if (static_cast<std::uint64_t>(id) < scratch.size()) scratch[static_cast<std::size_t>(id)] = value;
  return {};
}

// ---------------------------------------------------------------------------
// Callback hooks

Result<std::int32_t> callback_step(const DemeCall& call, std::int64_t event, std::uint64_t slot) {
  // Runs callback slot `slot` of `event` through the installed runner and returns the runner's
  // code; nonzero codes end the event in `run_event`.
  const HookProgram& program = call.program;
  // The callable sees the ecology with this event's earlier set_param values
  // already in force (and audited).
  if (call.context) VESSA_TRY(commit_set_param(*call.context, std::span<const double>(call.scratch)));
  // The slot must exist in the event's callable list; a program whose slot points beyond its list
  // fails here instead of calling a missing object.
  if (event < 0 || static_cast<std::uint64_t>(event) >= program.callables.size() ||
      slot >= program.callables[static_cast<std::size_t>(event)].size())
    return Error::runtime(missing_callback_message(slot, event));
  const CallbackRunner runner = callback_runner();
  if (!runner)
    return Error::runtime("python callbacks cannot run: no callback runner is installed");
  // The runner receives the raw object pointer; the handle stays owned by the program, which is
  // held const for the whole call.
  return runner(call, event, slot, program.callables[static_cast<std::size_t>(event)][slot].get());
}

// Names used only in the non-finite-count error of the six target operations; other kinds fall
// back to "operation".
const char* op_name(HookOpKind kind) {
  switch (kind) {
    case HookOpKind::scale: return "scale";
    case HookOpKind::set_count: return "set_count";
    case HookOpKind::add: return "add";
    case HookOpKind::subtract: return "subtract";
    case HookOpKind::remove_fraction: return "remove_fraction";
    case HookOpKind::cap: return "cap";
    default: return "operation";
  }
}

// Clamps targets at zero so no operation ever asks for a negative count.
double max0(double v) { return v > 0.0 ? v : 0.0; }  // NaN gives 0

}  // namespace

// ---------------------------------------------------------------------------
// Callback runner

void set_callback_runner(CallbackRunner runner) { g_callback_runner.store(runner); }
// Loaded on each callback step, so a runner set later applies to the next callback hook.
CallbackRunner callback_runner() { return g_callback_runner.load(); }

// Also used outside this file (it is not in the anonymous namespace), so every caller reports a
// missing callback with the same text.
std::string missing_callback_message(std::uint64_t slot, std::int64_t event) {
  return "hook program references callback " + std::to_string(slot) + " of event " +
         std::to_string(event) + ", but no such callback is registered";
}

// ---------------------------------------------------------------------------
// Value expressions

double rpn_divide(double a, double b) {
  if (b == 0.0) {
    if (a > 0.0) return kInf;
    if (a < 0.0) return -kInf;
    return kNaN;
  }
  return a / b;
}

// Evaluates tokens [start, end) of the value-expression columns in reverse Polish order. Literal
// tokens index `sp_literals`, scalar tokens index the scratch, and each operator pops b then a and
// pushes a op b, so [literal 6, literal 2, minus] gives 4. A missing operand reads as NaN rather
// than failing.
Result<double> eval_set_param_rpn(const HookProgram& program, std::int64_t start,
                                  std::int64_t end, std::span<const double> scratch) {
  const Range r{start, end};
  // An op with no value tokens yields NaN, which `run_set_param` then writes into the scratch.
  if (r.empty()) return kNaN;
  VESSA_TRY(require_entries(program.rpn_kinds, "rpn_kinds", r));
  VESSA_TRY(require_entries(program.rpn_payload, "rpn_payload", r));
  std::vector<double> stack;
  stack.reserve(static_cast<std::size_t>(end - start) + 1);
  auto pop = [&stack]() {
    if (stack.empty()) return kNaN;
    const double v = stack.back();
    stack.pop_back();
    return v;
  };
  for (std::int64_t k = start; k < end; ++k) {
    const std::int64_t kind = program.rpn_kinds[static_cast<std::size_t>(k)];
    const std::int64_t payload = program.rpn_payload[static_cast<std::size_t>(k)];
    if (kind == static_cast<std::int64_t>(RpnTokenKind::literal)) {
      // A literal's payload must be an existing position of the literal pool; otherwise the
      // program is malformed.
      VESSA_ASSIGN(const double v, entry(program.sp_literals, "sp_literals", payload));
      stack.push_back(v);
      continue;
    }
    if (kind == static_cast<std::int64_t>(RpnTokenKind::scalar)) {
      // The unsigned cast also refuses a negative scalar id.
      if (static_cast<std::uint64_t>(payload) >= scratch.size())
        return Error::runtime("hook program is malformed: value-expression token " +
                              std::to_string(k) + " reads param_id " + std::to_string(payload) +
                              ", which is not a settable scalar");
      stack.push_back(scratch[static_cast<std::size_t>(payload)]);
      continue;
    }
    const double b = pop();
    const double a = pop();
    double v = kNaN;
    switch (kind) {
      case static_cast<std::int64_t>(RpnTokenKind::plus): v = a + b; break;
      case static_cast<std::int64_t>(RpnTokenKind::minus): v = a - b; break;
      case static_cast<std::int64_t>(RpnTokenKind::times): v = a * b; break;
      case static_cast<std::int64_t>(RpnTokenKind::divide): v = rpn_divide(a, b); break;
      // An unknown operator kind still pops two values and pushes NaN, keeping the depth
      // consistent.
      default: break;
    }
    stack.push_back(v);
  }
  // The bottom of the stack is returned, not the top: [literal 1, literal 2] evaluates to 1.
  return stack.empty() ? kNaN : stack.front();
}

// ---------------------------------------------------------------------------
// Population operations

double target_count(HookOpKind kind, double p, double x) {
  switch (kind) {
    case HookOpKind::scale: return max0(p * x);
    case HookOpKind::set_count: return max0(p);
    case HookOpKind::add: return max0(x + p);
    case HookOpKind::subtract: return max0(x - p);
    case HookOpKind::remove_fraction: return max0((1.0 - p) * x);
    case HookOpKind::cap: {
      const double limit = max0(p);
      return x < limit ? x : limit;
    }
    default: return x;
  }
}

// Applies a decrease to a female cell that stores sperm, keeping its count equal to virgins plus
// stored sperm. `r` is the kept share, `x_ref` the count the share applies to, `t` the target; the
// row holds one sperm entry per ztype.
Status apply_target_with_sperm(const DemeCall& call, std::uint64_t age, std::uint64_t ztype,
                               double r, double x_ref, double t) {
  const std::size_t idx = call.cell(0, age, ztype);
  std::span<double> row = call.sperm_storage.subspan(call.sperm_row(age, ztype),
                                                      static_cast<std::size_t>(call.n_ztypes));
  // Expected mode needs no draw: the row is scaled by r and the count set to the target itself.
  if (call.mode == SamplingMode::Expected) {
    for (double& e : row) e *= r;
    call.individual_count[idx] = t;
    return {};
  }
  double total = 0.0;
  for (double e : row) total += e;
  // Virgins are the females not represented in the row; with x_ref = 10 and a row summing to 6
  // there are 4.
  const double raw = x_ref - total;
  if (raw < -kVirginTolerance)
    return Error::runtime("Invalid state: n_virgins < 0 in apply_target_with_sperm: n_virgins_raw=" +
                          format_f64(raw) + ", n_f_raw=" + format_f64(x_ref) +
                          ", total_sperm=" + format_f64(total));
  double virgins = max0(raw);
  // Only continuous mode keeps a fractional virgin count for the draw.
  if (call.mode != SamplingMode::Continuous) virgins = std::round(virgins);
  // Each stored entry and the virgins are drawn independently, and the new count is the sum of
  // what was kept, so it need not equal `t` exactly.
  for (double& e : row) e = thin(call, e, r);
  const double kept_virgins = thin(call, virgins, r);
  double kept_mated = 0.0;
  for (double e : row) kept_mated += e;
  call.individual_count[idx] = kept_virgins + kept_mated;
  return {};
}

// Applies a scale, set_count, add, subtract, remove_fraction or cap op to each selected cell.
// Increases are written directly; decreases are drawn as a binomial share of the current count. An
// error on one cell leaves the cells visited before it already changed.
Status target_operation(const DemeCall& call, std::size_t op, HookOpKind kind) {
  const HookProgram& program = call.program;
  const auto iop = static_cast<std::int64_t>(op);
  VESSA_ASSIGN(const double p, entry(program.params_data, "params_data", iop));
  // Integer mode draws from the rounded count: with x = 9.6 and scale 0.5 the target is 4.8, x_ref
  // is 10 and the kept share r is 0.48.
  const bool rounded = call.mode == SamplingMode::Integer;
  return for_each_selected_cell(
      call, op, [&](std::uint64_t sex, std::uint64_t age, std::uint64_t z) -> Status {
        const std::size_t idx = call.cell(sex, age, z);
        const double x = call.individual_count[idx];
        const double t = target_count(kind, p, x);
        // An infinite parameter (or an overflowing product) would leave an
        // infinite count that every later stage turns into NaN.
        if (!std::isfinite(t))
          return Error::runtime(std::string("Op.") + op_name(kind) +
                                " would set a non-finite count at operation " +
                                std::to_string(op));
        const double x_ref = rounded ? std::round(x) : x;
        if (t >= x_ref) {  // increases are never drawn
          call.individual_count[idx] = t;
          return {};
        }
        // The clamp keeps the share a probability even when rounding puts `t` and `x_ref` in
        // unusual proportions.
        const double r = std::clamp(t / x_ref, 0.0, 1.0);
        // Male cells, and every cell when the call stores no sperm, are thinned as plain counts.
        if (sex == 1 || !call.has_sperm()) {
          call.individual_count[idx] = thin(call, x_ref, r);
          return {};
        }
        return apply_target_with_sperm(call, age, z, r, x_ref, t);
      });
}

// Moves a share p of individuals between cells. The pair form, used when the op has a non-empty
// range in `convert_offsets`, moves each listed source cell to its target cell; otherwise the
// genotype form moves ztype `convert_source_z` to `convert_target_z` at every age and both sexes.
// Female sperm rows move with their females.
Status convert_operation(const DemeCall& call, std::size_t op) {
  const HookProgram& program = call.program;
  const auto iop = static_cast<std::int64_t>(op);
  VESSA_ASSIGN(const double p, entry(program.params_data, "params_data", iop));
  // A share outside [0, 1] would move more than a cell holds (or a negative
  // amount), and a NaN share has no meaning for the draws.
  if (!(p >= 0.0 && p <= 1.0))
    return Error::runtime("Op.convert share must lie in [0, 1], got " + format_f64(p) +
                          " at operation " + std::to_string(op));
  auto& counts = call.individual_count;
  auto& sperm = call.sperm_storage;
  const std::uint64_t na = call.n_ages;
  const std::uint64_t nz = call.n_ztypes;
  const auto nzs = static_cast<std::size_t>(nz);

  const auto& offsets = program.convert_offsets;
  // With no offsets entry for the op the range starts at 0; the pair form also needs entry op + 1
  // above it.
  const std::int64_t first = has_entry(offsets, iop) ? offsets[op] : 0;
  const bool pair_form = has_entry(offsets, iop + 1) && offsets[op + 1] > first;

  if (pair_form) {
    const std::int64_t last = offsets[op + 1];
    // Every share is drawn from the state as it was before the op.
    const std::vector<double> snap_counts(counts.begin(), counts.end());
    const std::vector<double> snap_sperm(sperm.begin(), sperm.end());
    for (std::int64_t k = first; k < last; ++k) {
      std::int64_t src[3];
      std::int64_t dst[3];
      for (int i = 0; i < 3; ++i) {
        VESSA_ASSIGN(src[i], coordinate(program.convert_source_coords, "convert_source_coords", k, i));
        VESSA_ASSIGN(dst[i], coordinate(program.convert_target_coords, "convert_target_coords", k, i));
      }
      const auto ss = static_cast<std::uint64_t>(src[0]);
      const auto sa = static_cast<std::uint64_t>(src[1]);
      const auto sz = static_cast<std::uint64_t>(src[2]);
      const auto ts = static_cast<std::uint64_t>(dst[0]);
      const auto ta = static_cast<std::uint64_t>(dst[1]);
      const auto tz = static_cast<std::uint64_t>(dst[2]);
      // The unsigned casts make negative coordinates fail this test too; the whole op stops with
      // an error, keeping the pairs already moved.
      if (!(sz < nz && sa < na && ss <= 1 && ts <= 1 && ta < na && tz < nz))
        return Error::runtime("Op.convert selector mapping is outside state bounds");
      // A pair mapping a cell to itself makes no draws.
      if (ss == ts && sa == ta && sz == tz) continue;
      const std::size_t s_idx = call.cell(ss, sa, sz);
      const std::size_t t_idx = call.cell(ts, ta, tz);
      double moved = 0.0;
      if (ss == 1 || !call.has_sperm()) {
        // Never take more than the cell still holds (two pairs may share a
        // source, and a rounded draw may exceed a fractional count).
        moved = std::min(thin(call, snap_counts[s_idx], p), std::max(counts[s_idx], 0.0));
      } else {
        const std::size_t s_row = call.sperm_row(sa, sz);
        const std::size_t t_row = call.sperm_row(ta, tz);
        double live_mated = 0.0;
        for (std::size_t j = 0; j < nzs; ++j) live_mated += sperm[s_row + j];
        const double live_virgins = max0(counts[s_idx] - live_mated);
        for (std::size_t j = 0; j < nzs; ++j) {
          const double m = std::min(thin(call, snap_sperm[s_row + j], p),
                                    std::max(sperm[s_row + j], 0.0));
          // Sperm moves into the target row only when the target is female; moved to a male cell,
          // the stored sperm is removed from the source row and not kept anywhere.
          if (ts == 0) sperm[t_row + j] += m;
          sperm[s_row + j] -= m;
          moved += m;
        }
        double snap_mated = 0.0;
        for (std::size_t j = 0; j < nzs; ++j) snap_mated += snap_sperm[s_row + j];
        const double virgins = max0(snap_counts[s_idx] - snap_mated);
        // Virgins are drawn from the snapshot count and capped by the virgins the cell still holds
        // after earlier pairs.
        moved += std::min(thin(call, virgins, p), live_virgins);
        // The row's shares and the virgins' share are each within what the
        // cell holds, but their sum can round past the count (a share of 1
        // gives mated + (count - mated)), which would leave a negative count.
        moved = std::min(moved, std::max(counts[s_idx], 0.0));
      }
      counts[s_idx] -= moved;
      counts[t_idx] += moved;
    }
    return {};
  }

  // Genotype form: the per-op source and target ztypes must exist as entries, but values outside
  // the state make the op do nothing.
  VESSA_ASSIGN(const std::int64_t source_z, entry(program.convert_source_z, "convert_source_z", iop));
  VESSA_ASSIGN(const std::int64_t target_z, entry(program.convert_target_z, "convert_target_z", iop));
  const auto sz = static_cast<std::uint64_t>(source_z);
  const auto tz = static_cast<std::uint64_t>(target_z);
  if (na == 0 || sz >= nz || tz >= nz) return {};
  // Converting a genotype to itself makes the draws but leaves every value
  // exactly as it was.
  const bool moves = sz != tz;
  // Males of each age first, then females; each source cell is drawn from its live value, which no
  // earlier step of this op has changed because targets differ from sources.
  for (std::uint64_t a = 0; a < na; ++a) {
    {
      const std::size_t s_idx = call.cell(1, a, sz);
      const std::size_t t_idx = call.cell(1, a, tz);
      const double m = std::min(thin(call, counts[s_idx], p), std::max(counts[s_idx], 0.0));
      if (moves) {
        counts[s_idx] -= m;
        counts[t_idx] += m;
      }
    }
    const std::size_t s_idx = call.cell(0, a, sz);
    const std::size_t t_idx = call.cell(0, a, tz);
    if (call.has_sperm()) {
      const std::size_t s_row = call.sperm_row(a, sz);
      const std::size_t t_row = call.sperm_row(a, tz);
      double mated = 0.0;
      // Mated females are counted before their sperm moves, so the virgins below are the count
      // minus the row as it was.
      for (std::size_t j = 0; j < nzs; ++j) mated += sperm[s_row + j];
      double moved = 0.0;
      for (std::size_t j = 0; j < nzs; ++j) {
        const double m =
            std::min(thin(call, sperm[s_row + j], p), std::max(sperm[s_row + j], 0.0));
        if (moves) {
          sperm[s_row + j] -= m;
          sperm[t_row + j] += m;
        }
        moved += m;
      }
      const double virgins = max0(counts[s_idx] - mated);
      // Unlike the pair form there is no snapshot, so the virgins' draw is capped by the same
      // virgin count it was drawn from.
      moved += std::min(thin(call, virgins, p), virgins);
      // As in the pair form: the rounded sum never takes more than the cell.
      moved = std::min(moved, std::max(counts[s_idx], 0.0));
      if (moves) {
        counts[s_idx] -= moved;
        counts[t_idx] += moved;
      }
    } else {
      const double m = std::min(thin(call, counts[s_idx], p), std::max(counts[s_idx], 0.0));
      if (moves) {
        counts[s_idx] -= m;
        counts[t_idx] += m;
      }
    }
  }
  return {};
}

// Empties the sperm rows of the op's listed female cells, leaving their counts as they are, so
// those females count as virgins afterwards.
Status clear_sperm_operation(const DemeCall& call, std::size_t op) {
  const HookProgram& program = call.program;
  if (!call.has_sperm()) return {};
  const auto iop = static_cast<std::int64_t>(op);
  const auto& offsets = program.clear_offsets;
  // A program without offsets for this op clears nothing rather than failing.
  if (!has_entry(offsets, iop + 1)) return {};
  const std::int64_t first = offsets[op];  // exists, since op + 1 does
  const std::int64_t last = offsets[op + 1];
  for (std::int64_t k = first; k < last; ++k) {
    std::int64_t c[3];
    for (int i = 0; i < 3; ++i) {
      VESSA_ASSIGN(c[i], coordinate(program.clear_coords, "clear_coords", k, i));
    }
    const auto age = static_cast<std::uint64_t>(c[1]);
    const auto z = static_cast<std::uint64_t>(c[2]);
    // Male coordinates and cells outside the state are passed over silently, unlike convert, which
    // refuses them.
    if (c[0] != 0 || age >= call.n_ages || z >= call.n_ztypes) continue;
    std::span<double> row = call.sperm_storage.subspan(call.sperm_row(age, z),
                                                        static_cast<std::size_t>(call.n_ztypes));
    std::fill(row.begin(), row.end(), 0.0);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Events

namespace {

// `execute_event`; `ran_hooks` becomes true once a hook of the event passed
// its deme selector, that is, once anything may have changed.
Result<std::int32_t> run_event(const DemeCall& call, std::int64_t event, bool& ran_hooks) {
  // Returns 0 when the event finished, 1 when a stop op fired, or a callback's nonzero code;
  // errors end the event with earlier changes kept.
  const HookProgram& program = call.program;
  // 1. Every op code of the whole program must be known, whichever event runs
  //    (the program was scanned when it was installed).
  if (program.first_unknown_op >= 0) {
    const auto i = static_cast<std::size_t>(program.first_unknown_op);
    return Error::runtime("Unknown mutation opcode " + std::to_string(program.op_types_data.at(i)) +
                          " at operation " + std::to_string(i));
  }
  // 2. Events beyond the program, and programs without hooks, do nothing.
  if (!(event < program.n_events) || program.n_hooks == 0 || event < 0) return 0;

  // The counts hold two sexes by ages by ztypes cells, and the sperm storage one row of ztype
  // entries per female age and ztype; the cell and row index helpers assume these sizes.
  const std::uint64_t n_counts = saturating_mul(2, call.n_ages, call.n_ztypes);
  const std::uint64_t n_sperm = saturating_mul(call.n_ages, call.n_ztypes, call.n_ztypes);
  if (call.individual_count.size() != n_counts ||
      (call.has_sperm() && call.sperm_storage.size() != n_sperm))
    return Error::runtime("hook state does not match the model dimensions");

  const std::int64_t n_ops = static_cast<std::int64_t>(program.op_types_data.size());

  // 3. The event's hooks; indices outside [0, n_hooks) are skipped.
  VESSA_ASSIGN(const Range hooks, csr_range(program.hook_offsets, "hook_offsets", event));
  // Hook bounds are clipped to [0, n_hooks), so a range reaching past the hook count runs only its
  // existing hooks.
  const std::int64_t h_lo = std::max<std::int64_t>(hooks.lo, 0);
  const std::int64_t h_hi = std::min<std::int64_t>(hooks.hi, program.n_hooks);
  for (std::int64_t h = h_lo; h < h_hi; ++h) {
    VESSA_ASSIGN(const bool selected, deme_selected(program, h, call.deme));
    if (!selected) continue;
    // Set before the hook does anything, so a selected hook whose ops all fail their conditions
    // still counts as run.
    ran_hooks = true;

    // A non-negative slot makes the hook a callback hook: its ops, if any, are not run, and a
    // nonzero code ends the event without running later hooks.
    if (has_entry(program.python_callback_slots, h) &&
        program.python_callback_slots[static_cast<std::size_t>(h)] >= 0) {
      const auto slot = static_cast<std::uint64_t>(program.python_callback_slots[static_cast<std::size_t>(h)]);
      VESSA_ASSIGN(const std::int32_t code, callback_step(call, event, slot));
      if (code != 0) return code;
      continue;
    }

    VESSA_ASSIGN(const Range ops, csr_range(program.op_offsets, "op_offsets", h));
    for (std::int64_t op = ops.lo; op < ops.hi; ++op) {
      // An op index outside the op codes is an error even though the code scan passed, because
      // `op_offsets` is checked only here.
      if (op < 0 || op >= n_ops) return malformed("op_types_data", op);
      VESSA_ASSIGN(const bool holds, condition_holds(program, op, call.tick));
      if (!holds) continue;
      const auto uop = static_cast<std::size_t>(op);
      // Every code reaching this cast is one of the enum's cases, since step 1 refuses the event
      // whenever the install scan found an unknown code.
      const auto kind = static_cast<HookOpKind>(program.op_types_data[uop]);
      switch (kind) {
        case HookOpKind::scale:
        case HookOpKind::set_count:
        case HookOpKind::add:
        case HookOpKind::subtract:
        case HookOpKind::remove_fraction:
        case HookOpKind::cap:
          VESSA_TRY(target_operation(call, uop, kind));
          break;
        case HookOpKind::stop_if_empty:
        case HookOpKind::stop_if_below:
        case HookOpKind::stop_if_above:
        case HookOpKind::stop_if_extinct: {
          VESSA_ASSIGN(const bool stop, stop_requested(call, uop, kind));
          // A stop ends the whole event at once; later ops and hooks do not run, and the session
          // receives code 1.
          if (stop) return 1;
          break;
        }
        case HookOpKind::set_param:
          VESSA_TRY(run_set_param(program, op, call.tick, call.scratch));
          break;
        case HookOpKind::convert:
          VESSA_TRY(convert_operation(call, uop));
          break;
        case HookOpKind::clear_sperm:
          VESSA_TRY(clear_sperm_operation(call, uop));
          break;
      }
    }
  }
  return 0;
}

}  // namespace

// Runs the event without committing the scratch; set_param results stay only in `call.scratch`.
Result<std::int32_t> execute_event(const DemeCall& call, std::int64_t event) {
  bool ran_hooks = false;
  return run_event(call, event, ran_hooks);
}

// Runs the event and then commits the scratch to the call's context, if any. A failing event or
// commit is returned through `kernel_failure`, and on a failing event nothing is committed.
Result<std::int32_t> execute_event_and_commit(const DemeCall& call, std::int64_t event) {
  bool ran_hooks = false;
  Result<std::int32_t> code = run_event(call, event, ran_hooks);
  if (!code.ok()) return kernel_failure(std::move(code).error());
  if (call.context) {
    // An event that ran no hook changed neither the scratch nor the ecology
    // in force; when the scratch is what this context last committed, the
    // commit would pass the same gate, journal nothing and rewrite the same
    // values, so it is left out. The first boundary of a context always
    // commits, which is where values out of the gate's ranges are refused.
    if (!ran_hooks && call.context->holds_committed(call.scratch)) return code;
    Status committed = commit_set_param(*call.context, std::span<const double>(call.scratch));
    if (!committed.ok()) return kernel_failure(std::move(committed).error());
  }
  return code;
}

}  // namespace vessa
