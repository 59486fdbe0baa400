// The compiled hook program a session owns and runs at the stage boundaries of
// every tick: flat CSR columns (events own hooks, hooks own operations,
// operations own their cell selections, condition tokens, value-expression
// tokens and coordinate lists), three scalars, and the runtime member that is
// not part of the program text (the registered Python callables). Sessions
// hold it const while they run it: it keeps no state of a call, so the
// demes of a spatial tick can read it from several threads at once.
//
// Every column comes from Python and is untrusted: the interpreter bound-checks
// each read. The record itself holds no Python API; Python callables are kept
// as opaque handles whose release function is supplied by whoever created them
// (the Python side), so this file links into the native kernel library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vessa {

// ---------------------------------------------------------------------------
// Code tables
//
// The cases are the names the hook program's own code tables give the codes
// ("first", "single_deme", "tick_every", "set_param", ...), spelled as there
// rather than in this code's CamelCase, so that a case reads as the name
// the program's description uses.

enum class HookEvent : std::int64_t { first = 0, early = 1, late = 2, finish = 3 };
inline constexpr std::size_t kNumHookEvents = 4;

enum class DemeSelectorKind : std::int64_t {
  all_demes = 0,  // also every code other than 1, 2, 3
  single_deme = 1,
  deme_range = 2,
  deme_list = 3,
};

enum class ConditionKind : std::int64_t {
  always = 0,  // also every negative code
  tick_eq = 1,
  tick_every = 2,
  tick_ge = 3,
  tick_lt = 4,
  tick_le = 5,
  tick_gt = 6,
  logical_and = 100,
  logical_or = 101,
  logical_not = 102,
};

enum class HookOpKind : std::int64_t {
  scale = 0,
  set_count = 1,
  add = 2,
  subtract = 3,
  remove_fraction = 4,
  cap = 5,
  stop_if_empty = 6,
  stop_if_below = 7,
  stop_if_above = 8,
  stop_if_extinct = 9,
  set_param = 10,
  convert = 11,
  clear_sperm = 12,
};
inline constexpr std::int64_t kMaxHookOpKind = 12;

enum class RpnTokenKind : std::int64_t {
  literal = 0,
  scalar = 1,
  plus = 2,
  minus = 3,
  times = 4,
  divide = 5,
};

// The slot value the engine writes for a declarative hook.
inline constexpr std::int64_t kNoCallbackSlot = -1;

// ---------------------------------------------------------------------------
// Opaque owned handle to a Python object

// Holds one owned reference. The creator supplies the function that drops it
// (on the Python side: the binding layer's drop from any thread, which puts
// the object into the unlocked threads' list when the thread has no thread
// state). Move-only.
class ObjectHandle {
 public:
  using ReleaseFn = void (*)(void* object);

  ObjectHandle() = default;
  ObjectHandle(void* object, ReleaseFn release) : object_(object), release_(release) {}
  ObjectHandle(ObjectHandle&& o) noexcept
      : object_(std::exchange(o.object_, nullptr)), release_(std::exchange(o.release_, nullptr)) {}
  ObjectHandle& operator=(ObjectHandle&& o) noexcept {
    if (this != &o) {
      reset();
      object_ = std::exchange(o.object_, nullptr);
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  ~ObjectHandle() { reset(); }

  void* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    void* obj = std::exchange(object_, nullptr);
    ReleaseFn rel = std::exchange(release_, nullptr);
    if (obj && rel) rel(obj);
  }

 private:
  void* object_ = nullptr;
  ReleaseFn release_ = nullptr;
};

using CallableList = std::vector<ObjectHandle>;

// ---------------------------------------------------------------------------
// The record

// E = n_events, H = n_hooks, P = op_types_data.size(). Offsets columns of
// N + 1 entries own the data entries [offsets[i], offsets[i + 1]).
struct HookProgram {
  // Program columns.
  std::vector<std::int64_t> hook_offsets;            // E + 1: event -> hooks
  std::vector<std::int64_t> op_offsets;              // H + 1: hook -> ops
  std::vector<std::int64_t> op_types_data;           // P: HookOpKind
  std::vector<std::int64_t> zidx_offsets_data;       // P + 1
  std::vector<std::int64_t> zidx_data;
  std::vector<std::int64_t> age_offsets_data;        // P + 1
  std::vector<std::int64_t> age_data;
  std::vector<std::uint8_t> sex_masks_data;          // 2P: female, male (0/1)
  std::vector<double> params_data;                   // P
  std::vector<std::int64_t> condition_offsets_data;  // P + 1
  std::vector<std::int64_t> condition_types_data;    // ConditionKind per token
  std::vector<std::int64_t> condition_params_data;   // per token
  std::vector<std::int64_t> deme_selector_types;     // H: DemeSelectorKind
  std::vector<std::int64_t> deme_selector_offsets;   // H + 1
  std::vector<std::int64_t> deme_selector_data;
  std::vector<std::int64_t> sp_param_ids;            // P
  std::vector<std::int64_t> sp_every;                // P, each >= 1
  std::vector<std::int64_t> sp_start;                // P
  std::vector<std::int64_t> rpn_offsets;             // P + 1
  std::vector<std::int64_t> rpn_kinds;               // RpnTokenKind per token
  std::vector<std::int64_t> rpn_payload;             // per token
  std::vector<double> sp_literals;                   // literal pool
  std::vector<std::int64_t> convert_source_z;        // P
  std::vector<std::int64_t> convert_target_z;        // P
  std::vector<std::int64_t> convert_offsets;         // P + 1
  std::vector<std::int64_t> convert_source_coords;   // 3 per pair: sex, age, ztype
  std::vector<std::int64_t> convert_target_coords;   // 3 per pair
  std::vector<std::int64_t> clear_offsets;           // P + 1
  std::vector<std::int64_t> clear_coords;            // 3 per entry: sex, age, ztype
  std::vector<std::int64_t> python_callback_slots;   // H; negative: declarative

  // Runtime: one list per HookEvent once installed; no list at all after an
  // import and in the empty program.
  std::vector<CallableList> callables;

  // Program scalars.
  std::int64_t n_events = 0;
  std::int64_t n_hooks = 0;

  bool has_set_param = false;

  // The first operation whose op code is unknown, -1 when every code is
  // known. Found by `scan_op_codes` when the program is installed (import
  // accepts such a program; every event then refuses to run it).
  std::int64_t first_unknown_op = -1;

  HookProgram() = default;
  HookProgram(const HookProgram&) = delete;
  HookProgram& operator=(const HookProgram&) = delete;
  // A move assignment releases the target's old callables on the thread that
  // replaces the record (the session's, with the interpreter lock held).
  HookProgram(HookProgram&&) noexcept = default;
  HookProgram& operator=(HookProgram&&) noexcept = default;

  std::size_t n_ops() const { return op_types_data.size(); }

  // Sets `first_unknown_op` from `op_types_data`; run whenever the op codes
  // are installed or replaced.
  void scan_op_codes();

  // True when no list in `callables` holds a callable (also with no lists).
  bool callables_empty() const;
  // The spatial per-deme step may skip the interpreter entirely.
  bool hook_free() const { return n_hooks <= 0 && !has_set_param && callables_empty(); }
};

// The program every new session holds and `clear_hook_program` installs.
HookProgram empty_hook_program();

// ---------------------------------------------------------------------------
// Python callables in the program

// Installs one callable list per event (index = HookEvent; the sessions pass
// four) and fits the hook-level columns to them: missing column entries are
// padded, the event count is raised to at least the number of lists, an
// event whose list is longer than its callback hooks gets callback-only hooks
// (selector all_demes, no ops) at the end of its hook range, and callback
// hooks whose slot is beyond their list become declarative again. Returns the
// number of lists.
//
// A program whose columns cannot take the edit (an event's hook range ending
// outside the hooks, `op_offsets` without an entry at an insertion index, an
// event count too large to pad `hook_offsets` to, a shifted offset that would
// overflow) is refused with ValueError "cannot install python callbacks:
// {column} ..." naming the column; the program and its callables are then
// unchanged.
Result<std::size_t> install_python_callbacks(HookProgram& program,
                                             std::vector<CallableList>&& lists);

// Removes every callable: a program made only of callback hooks (hooks but no
// ops) becomes the empty program; any other program keeps its columns with
// every callback slot set to -1. Either way `callables` then holds four empty
// lists. Returns true when the program became the empty program, so that a
// session drops what it keeps for the old program (its queued candidates) as
// it does when the whole program is replaced.
bool clear_python_callback_slots(HookProgram& program);

}  // namespace vessa
