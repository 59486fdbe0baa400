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
  if (column.size() >= target) return {};
  if (target - column.size() > kMaxPaddedEntries)
    return install_refusal(std::string(name) + " has " + std::to_string(column.size()) +
                           " entries and cannot be padded to " + std::to_string(target));
  column.resize(static_cast<std::size_t>(target), fill);
  return {};
}

std::int64_t last_or_zero(const std::vector<std::int64_t>& column) {
  return column.empty() ? 0 : column.back();
}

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
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (n > static_cast<std::uint64_t>(kMax)) return install_refusal("too many callables");
  const auto add = static_cast<std::int64_t>(n);
  for (std::size_t j = k + 1; j < c.hook_offsets.size(); ++j)
    if (c.hook_offsets[j] > kMax - add)
      return install_refusal("hook_offsets entry " + std::to_string(j) + " would overflow");
  if (c.n_hooks > kMax - add || first_slot > kMax - add)
    return install_refusal("n_hooks would overflow");

  std::vector<std::int64_t> slots(static_cast<std::size_t>(n));
  for (std::size_t l = 0; l < slots.size(); ++l) slots[l] = first_slot + static_cast<std::int64_t>(l);
  c.python_callback_slots.insert(c.python_callback_slots.begin() + i, slots.begin(), slots.end());
  c.deme_selector_types.insert(c.deme_selector_types.begin() + i, static_cast<std::size_t>(n),
                               static_cast<std::int64_t>(DemeSelectorKind::all_demes));
  // Empty op and selector ranges: each new hook starts and ends where hook i
  // started.
  const std::int64_t op_at = c.op_offsets[ui];
  c.op_offsets.insert(c.op_offsets.begin() + i + 1, static_cast<std::size_t>(n), op_at);
  const std::int64_t sel_at = c.deme_selector_offsets[ui];
  c.deme_selector_offsets.insert(c.deme_selector_offsets.begin() + i + 1,
                                 static_cast<std::size_t>(n), sel_at);
  for (std::size_t j = k + 1; j < c.hook_offsets.size(); ++j) c.hook_offsets[j] += add;
  c.n_hooks += add;
  return {};
}

Status fit_hook_columns(HookColumns& c, std::span<const std::size_t> list_sizes) {
  const std::size_t n_lists = list_sizes.size();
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
  if (c.n_events < 0 || static_cast<std::uint64_t>(c.n_events) < n_lists) {
    // The missing events get empty hook ranges; the count is never lowered.
    const std::int64_t fill = last_or_zero(c.hook_offsets);
    c.hook_offsets.resize(n_lists + 1, fill);
    c.n_events = static_cast<std::int64_t>(n_lists);
  }

  for (std::size_t k = 0; k < n_lists; ++k) {
    const std::size_t n_slots = c.python_callback_slots.size();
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

HookProgram::HookProgram(HookProgram&& other) noexcept { *this = std::move(other); }

HookProgram& HookProgram::operator=(HookProgram&& other) noexcept {
  if (this == &other) return *this;
  hook_offsets = std::exchange(other.hook_offsets, {});
  op_offsets = std::exchange(other.op_offsets, {});
  op_types_data = std::exchange(other.op_types_data, {});
  zidx_offsets_data = std::exchange(other.zidx_offsets_data, {});
  zidx_data = std::exchange(other.zidx_data, {});
  age_offsets_data = std::exchange(other.age_offsets_data, {});
  age_data = std::exchange(other.age_data, {});
  sex_masks_data = std::exchange(other.sex_masks_data, {});
  params_data = std::exchange(other.params_data, {});
  condition_offsets_data = std::exchange(other.condition_offsets_data, {});
  condition_types_data = std::exchange(other.condition_types_data, {});
  condition_params_data = std::exchange(other.condition_params_data, {});
  deme_selector_types = std::exchange(other.deme_selector_types, {});
  deme_selector_offsets = std::exchange(other.deme_selector_offsets, {});
  deme_selector_data = std::exchange(other.deme_selector_data, {});
  sp_param_ids = std::exchange(other.sp_param_ids, {});
  sp_every = std::exchange(other.sp_every, {});
  sp_start = std::exchange(other.sp_start, {});
  rpn_offsets = std::exchange(other.rpn_offsets, {});
  rpn_kinds = std::exchange(other.rpn_kinds, {});
  rpn_payload = std::exchange(other.rpn_payload, {});
  sp_literals = std::exchange(other.sp_literals, {});
  convert_source_z = std::exchange(other.convert_source_z, {});
  convert_target_z = std::exchange(other.convert_target_z, {});
  convert_offsets = std::exchange(other.convert_offsets, {});
  convert_source_coords = std::exchange(other.convert_source_coords, {});
  convert_target_coords = std::exchange(other.convert_target_coords, {});
  clear_offsets = std::exchange(other.clear_offsets, {});
  clear_coords = std::exchange(other.clear_coords, {});
  python_callback_slots = std::exchange(other.python_callback_slots, {});
  // The old callables are released here, on the thread that replaces the
  // record (the session's, with the interpreter lock held).
  callables = std::exchange(other.callables, {});
  n_events = std::exchange(other.n_events, 0);
  n_hooks = std::exchange(other.n_hooks, 0);
  callback_queue.move_from(other.callback_queue);
  has_set_param = std::exchange(other.has_set_param, false);
  first_unknown_op = std::exchange(other.first_unknown_op, -1);
  return *this;
}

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

bool HookProgram::callables_empty() const {
  for (const CallableList& list : callables)
    if (!list.empty()) return false;
  return true;
}

void HookProgram::upsert_candidate(DemeCandidate candidate) const {
  callback_queue.with_lock([&](std::vector<DemeCandidate>& queue) {
    for (DemeCandidate& queued : queue) {
      if (queued.deme == candidate.deme) {
        queued = std::move(candidate);
        return;
      }
    }
    queue.push_back(std::move(candidate));
  });
}

HookProgram empty_hook_program() { return HookProgram{}; }

Result<std::size_t> install_python_callbacks(HookProgram& program,
                                             std::vector<CallableList>&& lists) {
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
  program.callables = std::move(lists);
  return n_lists;
}

void clear_python_callback_slots(HookProgram& program) {
  if (program.n_hooks > 0 && program.op_types_data.empty()) {
    // Nothing but callback hooks: without their callables the program is
    // empty (its queued candidates go with it).
    program = empty_hook_program();
  } else {
    for (std::int64_t& slot : program.python_callback_slots) slot = kNoCallbackSlot;
  }
  program.callables = std::vector<CallableList>(kNumHookEvents);
}

}  // namespace vessa
