/*
 * Fits a hook program's hook-level columns to a list of Python callables per event, and clears
 * them again. install_python_callbacks copies the columns into a HookColumns, pads short columns,
 * raises the event count to cover every list, then for each event either appends callback-only
 * hooks for callables beyond its slots or disables slots numbered past its list's length. The
 * edited columns are moved back and the lists stored only after every step succeeds, so a refused
 * install leaves the program unchanged. Slot numbers index the event's own list.
 */
#include "hooks/hook_program.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

namespace vessa {
namespace {

// Padding only fills in the entries a short column lacks; a program that
// would need more than this many new entries in one column is refused rather
// than grown without bound.
constexpr std::uint64_t kMaxPaddedEntries = std::uint64_t{1} << 20;

Error install_refusal(const std::string& what) {
  return Error::value("cannot install python callbacks: " + what);
}

// Pads `column` with `fill` to `target` entries (never shortens it).
Status pad_column(std::vector<std::int64_t>& column, const char* name, std::uint64_t target,
                  std::int64_t fill) {
  // A column already long enough is left alone; a gap of more than 2^20 entries is refused before
  // anything is allocated, for example 5 entries to be padded to 2,000,000.
  if (column.size() >= target) return {};
  if (target - column.size() > kMaxPaddedEntries)
    return install_refusal(std::string(name) + " has " + std::to_string(column.size()) +
                           " entries and cannot be padded to " + std::to_string(target));
  column.resize(static_cast<std::size_t>(target), fill);
  return {};
}

// Fill value for offset columns: repeating the last offset gives each padded entry an empty range.
std::int64_t last_or_zero(const std::vector<std::int64_t>& column) {
  return column.empty() ? 0 : column.back();
}

// A negative count becomes 0, so a negative n_hooks pads nothing.
std::uint64_t nonnegative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// The hook-level columns that installing callables edits, worked on as a copy
// so that a refused install leaves the program as it was.
struct HookColumns {
  std::vector<std::int64_t> hook_offsets;
  std::vector<std::int64_t> op_offsets;
  std::vector<std::int64_t> python_callback_slots;
  std::vector<std::int64_t> deme_selector_offsets;
  std::vector<std::int64_t> deme_selector_types;
  std::int64_t n_events = 0;
  std::int64_t n_hooks = 0;
};

// Appends `n` callback-only hooks with slots first_slot, first_slot + 1, ...
// at hook index `i` (the end of event k's range) and shifts the hook ranges
// of the events after k.
Status insert_callback_hooks(HookColumns& c, std::size_t k, std::int64_t i, std::int64_t first_slot,
                             std::uint64_t n) {
  // i may equal the hook count, which appends at the end. op_offsets and deme_selector_offsets
  // need an entry at i because the new hooks copy it; deme_selector_types needs i only as an
  // insert position.
  if (i < 0 || static_cast<std::uint64_t>(i) > c.python_callback_slots.size())
    return install_refusal("hook_offsets entry " + std::to_string(k + 1) + " is " +
                           std::to_string(i) + ", outside the program's " +
                           std::to_string(c.python_callback_slots.size()) + " hooks");
  const auto ui = static_cast<std::size_t>(i);
  if (ui >= c.op_offsets.size())
    return install_refusal("op_offsets has no entry " + std::to_string(i));
  if (ui >= c.deme_selector_offsets.size())
    return install_refusal("deme_selector_offsets has no entry " + std::to_string(i));
  if (ui > c.deme_selector_types.size())
    return install_refusal("deme_selector_types has no entry " + std::to_string(i));
  // Every overflow check runs before any column is edited, so a refusal returns with this call
  // having changed nothing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (n > static_cast<std::uint64_t>(kMax)) return install_refusal("too many callables");
  const auto add = static_cast<std::int64_t>(n);
  for (std::size_t j = k + 1; j < c.hook_offsets.size(); ++j)
    if (c.hook_offsets[j] > kMax - add)
      return install_refusal("hook_offsets entry " + std::to_string(j) + " would overflow");
  if (c.n_hooks > kMax - add || first_slot > kMax - add)
    return install_refusal("n_hooks would overflow");

  std::vector<std::int64_t> slots(static_cast<std::size_t>(n));
  // Slots carry on from the event's existing count: an event with 2 callback hooks and 5 callables
  // gets new hooks with slots 2, 3 and 4.
  for (std::size_t l = 0; l < slots.size(); ++l) slots[l] = first_slot + static_cast<std::int64_t>(l);
  c.python_callback_slots.insert(c.python_callback_slots.begin() + i, slots.begin(), slots.end());
  // The new hooks select all demes.
  c.deme_selector_types.insert(c.deme_selector_types.begin() + i, static_cast<std::size_t>(n),
                               static_cast<std::int64_t>(DemeSelectorKind::all_demes));
  // Empty op and selector ranges: each new hook starts and ends where hook i
  // started.
  const std::int64_t op_at = c.op_offsets[ui];
  c.op_offsets.insert(c.op_offsets.begin() + i + 1, static_cast<std::size_t>(n), op_at);
  const std::int64_t sel_at = c.deme_selector_offsets[ui];
  c.deme_selector_offsets.insert(c.deme_selector_offsets.begin() + i + 1,
                                 static_cast<std::size_t>(n), sel_at);
  // Starts at entry k+1, which is event k's end: shifting it takes the new hooks into event k, and
  // every later bound moves by the same amount.
  for (std::size_t j = k + 1; j < c.hook_offsets.size(); ++j) c.hook_offsets[j] += add;
  c.n_hooks += add;
  return {};
}

// Before the per-event pass, brings the columns to a minimum size: one slot and one selector type
// per hook, n_hooks + 1 selector offsets, n_events + 1 hook offsets and at least one op offset.
Status fit_hook_columns(HookColumns& c, std::span<const std::size_t> list_sizes) {
  const std::size_t n_lists = list_sizes.size();
  // An empty op_offsets gets a single 0, so an insertion at hook 0 has a start to copy.
  if (c.op_offsets.empty()) c.op_offsets.push_back(0);
  const std::uint64_t n_hooks = nonnegative(c.n_hooks);
  VESSA_TRY(pad_column(c.python_callback_slots, "python_callback_slots", n_hooks, kNoCallbackSlot));
  VESSA_TRY(pad_column(c.deme_selector_offsets, "deme_selector_offsets", n_hooks + 1,
                       last_or_zero(c.deme_selector_offsets)));
  VESSA_TRY(pad_column(c.deme_selector_types, "deme_selector_types", n_hooks,
                       static_cast<std::int64_t>(DemeSelectorKind::all_demes)));
  if (c.n_events >= 0) {
    // n_events + 1 entries, computed without overflow at the largest count.
    const std::uint64_t target = static_cast<std::uint64_t>(c.n_events) + 1;
    VESSA_TRY(pad_column(c.hook_offsets, "hook_offsets", target, last_or_zero(c.hook_offsets)));
  }
  // With more lists than events, or a negative event count, hook_offsets is resized to n_lists +
  // 1; 2 events and 4 lists give events 2 and 3 empty ranges at the last offset.
  if (c.n_events < 0 || static_cast<std::uint64_t>(c.n_events) < n_lists) {
    // The missing events get empty hook ranges; the count is never lowered.
    const std::int64_t fill = last_or_zero(c.hook_offsets);
    c.hook_offsets.resize(n_lists + 1, fill);
    c.n_events = static_cast<std::int64_t>(n_lists);
  }

  for (std::size_t k = 0; k < n_lists; ++k) {
    // Read again for each event because an insertion for an earlier event lengthens the slot
    // column.
    const std::size_t n_slots = c.python_callback_slots.size();
    // Offsets are clamped into the slot column so the count below never reads past its end; an
    // out-of-range end is then refused by insert_callback_hooks.
    auto clamp = [n_slots](std::int64_t v) {
      if (v < 0) return std::size_t{0};
      return std::min<std::size_t>(static_cast<std::uint64_t>(v), n_slots);
    };
    const std::size_t lo = clamp(c.hook_offsets[k]);
    const std::size_t hi = clamp(c.hook_offsets[k + 1]);
    std::uint64_t callback_hooks = 0;
    for (std::size_t h = lo; h < hi; ++h)
      if (c.python_callback_slots[h] >= 0) ++callback_hooks;
    const std::uint64_t wanted = list_sizes[k];
    // Too few slots: the missing callables get new hooks at the event's end. Too many: slots
    // numbered at or past the list's length are disabled, so slots 0 to 3 with 2 callables keep 0
    // and 1.
    if (wanted > callback_hooks) {
      VESSA_TRY(insert_callback_hooks(c, k, c.hook_offsets[k + 1],
                                      static_cast<std::int64_t>(callback_hooks),
                                      wanted - callback_hooks));
    } else if (wanted < callback_hooks) {
      for (std::size_t h = lo; h < hi; ++h)
        if (c.python_callback_slots[h] >= 0 &&
            static_cast<std::uint64_t>(c.python_callback_slots[h]) >= wanted)
          c.python_callback_slots[h] = kNoCallbackSlot;
    }
  }
  return {};
}

}  // namespace

// Unsigned comparison makes a negative code count as unknown too; -1 remains when every code is at
// most kMaxHookOpKind.
void HookProgram::scan_op_codes() {
  first_unknown_op = -1;
  for (std::size_t i = 0; i < op_types_data.size(); ++i) {
    const auto code = static_cast<std::uint64_t>(op_types_data[i]);
    if (code > static_cast<std::uint64_t>(kMaxHookOpKind)) {
      first_unknown_op = static_cast<std::int64_t>(i);
      return;
    }
  }
}

// True also when there are no lists at all.
bool HookProgram::callables_empty() const {
  for (const CallableList& list : callables)
    if (!list.empty()) return false;
  return true;
}

HookProgram empty_hook_program() { return HookProgram{}; }

Result<std::size_t> install_python_callbacks(HookProgram& program,
                                             std::vector<CallableList>&& lists) {
  // The columns are copied, not moved, so the program keeps them if fitting is refused.
  HookColumns c{program.hook_offsets,          program.op_offsets,
                program.python_callback_slots, program.deme_selector_offsets,
                program.deme_selector_types,   program.n_events,
                program.n_hooks};
  std::vector<std::size_t> sizes;
  sizes.reserve(lists.size());
  for (const CallableList& list : lists) sizes.push_back(list.size());
  VESSA_TRY(fit_hook_columns(c, sizes));

  program.hook_offsets = std::move(c.hook_offsets);
  program.op_offsets = std::move(c.op_offsets);
  program.python_callback_slots = std::move(c.python_callback_slots);
  program.deme_selector_offsets = std::move(c.deme_selector_offsets);
  program.deme_selector_types = std::move(c.deme_selector_types);
  program.n_events = c.n_events;
  program.n_hooks = c.n_hooks;
  // The previous lists are released here.
  const std::size_t n_lists = lists.size();
  // The lists are stored only after the columns, so slots and callables change together; the
  // result is the number of lists, not of callables.
  program.callables = std::move(lists);
  return n_lists;
}

// Returns true when the program was reset to empty; otherwise every slot is disabled and the hooks
// stay in place without callables.
bool clear_python_callback_slots(HookProgram& program) {
  // Nothing but callback hooks: without their callables the program is empty.
  const bool emptied = program.n_hooks > 0 && program.op_types_data.empty();
  if (emptied) {
    program = empty_hook_program();
  } else {
    for (std::int64_t& slot : program.python_callback_slots) slot = kNoCallbackSlot;
  }
  // Both branches end with kNumHookEvents empty lists, whatever number of lists was installed.
  program.callables = std::vector<CallableList>(kNumHookEvents);
  return emptied;
}

}  // namespace vessa
