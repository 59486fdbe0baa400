// Installing and clearing Python callable lists on the hook program record:
// the column edits, the refusal of programs whose columns cannot take them,
// and the release of the handles. The callables are fake handles here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hooks/hook_program.h"

namespace vessa {
namespace {

using I64 = std::vector<std::int64_t>;

// Counts calls of count_release on fake handles; each test resets it to zero right before the step
// whose releases it counts.
int g_released = 0;
void count_release(void*) { ++g_released; }

// A list of `n` fake callables.
CallableList fakes(std::size_t n) {
  // Every fake shares this one address, so the tests tell handles apart only by how many there are
  // and how many get released.
  static int token;
  CallableList list;
  // Each entry pairs the shared token with count_release, so any release of an entry shows up in
  // g_released.
  for (std::size_t i = 0; i < n; ++i) list.emplace_back(&token, &count_release);
  return list;
}

// List i is the callable list of event i: first, early, late and finish give events 0 to 3, which
// is why the installs below pad programs to four events.
std::vector<CallableList> lists(std::size_t first, std::size_t early, std::size_t late,
                                std::size_t finish) {
  std::vector<CallableList> out;
  out.push_back(fakes(first));
  out.push_back(fakes(early));
  out.push_back(fakes(late));
  out.push_back(fakes(finish));
  return out;
}

// Two events with one declarative hook each (one op per hook).
HookProgram two_declarative_hooks() {
  HookProgram p;
  p.n_events = 2;
  p.n_hooks = 2;
  // Event e owns hooks [hook_offsets[e], hook_offsets[e+1]) and hook h owns ops [op_offsets[h],
  // op_offsets[h+1]); here each event has one hook with one op.
  p.hook_offsets = {0, 1, 2};
  p.op_offsets = {0, 1, 2};
  p.op_types_data = {0, 0};
  // A slot of -1 marks a hook that calls no Python callable.
  p.python_callback_slots = {-1, -1};
  p.deme_selector_types = {0, 0};
  p.deme_selector_offsets = {0, 0, 0};
  return p;
}

TEST(CallbackInstall, EmptyProgramGetsCallbackOnlyHooks) {
  HookProgram p = empty_hook_program();
  Result<std::size_t> n = install_python_callbacks(p, lists(2, 0, 0, 0));
  ASSERT_TRUE(n.ok());
  // Four lists were given, and the empty program comes out with four events.
  EXPECT_EQ(n.value(), 4u);
  EXPECT_EQ(p.n_events, 4);
  EXPECT_EQ(p.n_hooks, 2);
  // Both callables of event 0 become hooks 0 and 1; events 1 to 3 get empty ranges.
  EXPECT_EQ(p.hook_offsets, (I64{0, 2, 2, 2, 2}));
  EXPECT_EQ(p.op_offsets, (I64{0, 0, 0}));
  // Slots number the callback hooks of an event in list order.
  EXPECT_EQ(p.python_callback_slots, (I64{0, 1}));
  EXPECT_EQ(p.deme_selector_types, (I64{0, 0}));
  EXPECT_EQ(p.deme_selector_offsets, (I64{0, 0, 0}));
  ASSERT_EQ(p.callables.size(), 4u);
  EXPECT_EQ(p.callables[0].size(), 2u);

  // One callable less: the surplus hook becomes declarative (it has no ops).
  ASSERT_TRUE(install_python_callbacks(p, lists(1, 0, 0, 0)).ok());
  // The hook is kept with slot -1 rather than removed, so the hook count and offsets stay as they
  // were.
  EXPECT_EQ(p.python_callback_slots, (I64{0, -1}));
  EXPECT_EQ(p.n_hooks, 2);
  EXPECT_EQ(p.hook_offsets, (I64{0, 2, 2, 2, 2}));
}

TEST(CallbackInstall, InsertionsGoToTheEndOfEachRangeAndShiftLaterEvents) {
  HookProgram p = two_declarative_hooks();
  ASSERT_TRUE(install_python_callbacks(p, lists(1, 2, 0, 0)).ok());
  EXPECT_EQ(p.n_events, 4);
  EXPECT_EQ(p.n_hooks, 5);
  // Event 0 keeps its declarative hook and gains one callback hook, ending at 2; event 1 keeps its
  // hook and gains two, so its range runs from 2 to 5.
  EXPECT_EQ(p.hook_offsets, (I64{0, 2, 5, 5, 5}));
  // Slots restart at 0 in each event: event 0 has slot 0 at hook 1, and event 1 has slots 0 and 1
  // at hooks 3 and 4.
  EXPECT_EQ(p.python_callback_slots, (I64{-1, 0, -1, 0, 1}));
  // The declarative hooks keep their ops; the new ones have empty ranges.
  EXPECT_EQ(p.op_offsets, (I64{0, 1, 1, 2, 2, 2}));
  EXPECT_EQ(p.deme_selector_types, (I64{0, 0, 0, 0, 0}));
  EXPECT_EQ(p.deme_selector_offsets, (I64{0, 0, 0, 0, 0, 0}));
}

TEST(CallbackInstall, CompiledSlotNumbersAreKeptAndNewSlotsContinueTheCount) {
  // The compiled program numbers its one callback hook 5.
  HookProgram p;
  p.n_events = 1;
  p.n_hooks = 1;
  p.hook_offsets = {0, 1};
  p.op_offsets = {0, 0};
  p.python_callback_slots = {5};
  p.deme_selector_types = {0};
  p.deme_selector_offsets = {0, 0};
  ASSERT_TRUE(install_python_callbacks(p, lists(2, 0, 0, 0)).ok());
  // The existing callback hook takes the first callable and keeps its 5; the one added hook gets
  // 1, its position among the event's callbacks, not 6.
  EXPECT_EQ(p.python_callback_slots, (I64{5, 1}));
  EXPECT_EQ(p.hook_offsets, (I64{0, 2, 2, 2, 2}));
}

TEST(CallbackInstall, ShortColumnsArePaddedAndEventCountNeverLowered) {
  HookProgram p;
  p.n_events = 6;
  p.n_hooks = 1;
  p.hook_offsets = {0, 1};  // short of n_events + 1
  p.op_types_data = {0};
  p.op_offsets = {0, 1};
  p.python_callback_slots = {-1};
  // The one callable of the early list goes to event 1, past the hook_offsets entries that exist.
  ASSERT_TRUE(install_python_callbacks(p, lists(0, 1, 0, 0)).ok());
  // hook_offsets is padded to n_events + 1 = 7 entries, so the declared 6 events are kept instead
  // of being cut to the four lists.
  EXPECT_EQ(p.n_events, 6);
  EXPECT_EQ(p.hook_offsets, (I64{0, 1, 2, 2, 2, 2, 2}));
  EXPECT_EQ(p.python_callback_slots, (I64{-1, 0}));
  // The missing deme selector columns are filled for both hooks, the old one and the new one.
  EXPECT_EQ(p.deme_selector_types, (I64{0, 0}));
  EXPECT_EQ(p.deme_selector_offsets, (I64{0, 0, 0}));
  EXPECT_EQ(p.op_offsets, (I64{0, 1, 1}));
}

// what names the case, breaks damages the program after a good install, and message is the refusal
// text expected.
struct Refusal {
  const char* what;
  void (*breaks)(HookProgram&);
  const char* message;
};

class CallbackInstallRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CallbackInstallRefusal, LeavesProgramAndCallablesUnchanged) {
  HookProgram p = two_declarative_hooks();
  // Installing four empty lists pads the program to four events, giving hook_offsets the five
  // entries the messages below refer to.
  ASSERT_TRUE(install_python_callbacks(p, lists(0, 0, 0, 0)).ok());
  // Set directly, this single handle stands for an installed list that the refusal must leave in
  // place.
  p.callables[3] = fakes(1);
  GetParam().breaks(p);
  const I64 hook_offsets = p.hook_offsets;
  const I64 op_offsets = p.op_offsets;
  const I64 slots = p.python_callback_slots;
  const std::int64_t n_events = p.n_events;
  // Reset after the setup so that only releases of the refused lists are counted.
  g_released = 0;

  // One fake per event, four in all, so a refusal that releases every offered handle counts 4.
  Result<std::size_t> r = install_python_callbacks(p, lists(1, 1, 1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Value);
  EXPECT_EQ(r.error().message, GetParam().message);
  // The refused lists were released; the installed ones stay.
  EXPECT_EQ(g_released, 4);
  EXPECT_EQ(p.callables[3].size(), 1u);
  EXPECT_EQ(p.hook_offsets, hook_offsets);
  EXPECT_EQ(p.op_offsets, op_offsets);
  EXPECT_EQ(p.python_callback_slots, slots);
  EXPECT_EQ(p.n_events, n_events);
  EXPECT_EQ(p.n_hooks, 2);
}

// In the last case n_events is 2^40, so padding would need 2^40 + 1 = 1099511627777 hook_offsets
// entries.
INSTANTIATE_TEST_SUITE_P(
    Columns, CallbackInstallRefusal,
    ::testing::Values(
        Refusal{"range end beyond the hooks",
                [](HookProgram& p) { p.hook_offsets[1] = 7; },
                "cannot install python callbacks: hook_offsets entry 1 is 7, outside the "
                "program's 2 hooks"},
        Refusal{"negative range end",
                [](HookProgram& p) { p.hook_offsets[1] = -1; },
                "cannot install python callbacks: hook_offsets entry 1 is -1, outside the "
                "program's 2 hooks"},
        Refusal{"op_offsets without the insertion entry",
                [](HookProgram& p) { p.op_offsets = {0}; },
                "cannot install python callbacks: op_offsets has no entry 1"},
        Refusal{"an offset that would overflow",
                [](HookProgram& p) {
                  // Any hook added to event 3 would push this last offset past the int64 maximum.
                  p.hook_offsets.back() = std::numeric_limits<std::int64_t>::max();
                },
                "cannot install python callbacks: hook_offsets entry 4 would overflow"},
        Refusal{"an event count far beyond hook_offsets",
                [](HookProgram& p) { p.n_events = std::int64_t{1} << 40; },
                "cannot install python callbacks: hook_offsets has 5 entries and cannot be "
                "padded to 1099511627777"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      // Test names may hold only letters, digits and underscores, so every other character of what
      // becomes '_'.
      std::string name;
      for (const char* c = info.param.what; *c; ++c) name += std::isalnum(*c) ? *c : '_';
      return name;
    });

TEST(CallbackInstall, ReplacingListsReleasesThePreviousHandles) {
  HookProgram p = empty_hook_program();
  // Two, one, none and one fakes: four handles installed.
  ASSERT_TRUE(install_python_callbacks(p, lists(2, 1, 0, 1)).ok());
  g_released = 0;
  ASSERT_TRUE(install_python_callbacks(p, lists(1, 0, 0, 0)).ok());
  // The second install replaces all four lists, releasing the four earlier handles.
  EXPECT_EQ(g_released, 4);
  g_released = 0;
  clear_python_callback_slots(p);
  // Clearing releases the single handle left from the second install.
  EXPECT_EQ(g_released, 1);
}

TEST(CallbackClear, CallbackOnlyProgramBecomesTheEmptyProgram) {
  HookProgram p = empty_hook_program();
  ASSERT_TRUE(install_python_callbacks(p, lists(2, 0, 1, 0)).ok());
  // Reported, so that the session drops its queued candidates with it.
  EXPECT_TRUE(clear_python_callback_slots(p));
  // With no declarative hooks left, the hook and event counts drop to zero and the offset columns
  // empty out.
  EXPECT_EQ(p.n_hooks, 0);
  EXPECT_EQ(p.n_events, 0);
  EXPECT_TRUE(p.hook_offsets.empty());
  EXPECT_TRUE(p.python_callback_slots.empty());
  // The four lists remain as entries, each of them empty.
  ASSERT_EQ(p.callables.size(), 4u);
  EXPECT_TRUE(p.callables_empty());
}

TEST(CallbackClear, ProgramWithOpsKeepsItsHooks) {
  HookProgram p = two_declarative_hooks();
  p.has_set_param = true;
  ASSERT_TRUE(install_python_callbacks(p, lists(1, 0, 0, 0)).ok());
  // The declarative hooks keep the program in place, so the clear reports false here.
  EXPECT_FALSE(clear_python_callback_slots(p));
  EXPECT_EQ(p.n_hooks, 3);
  // The callback hook inserted at hook 1 stays, now with slot -1, leaving three hooks.
  EXPECT_EQ(p.python_callback_slots, (I64{-1, -1, -1}));
  EXPECT_EQ(p.hook_offsets, (I64{0, 2, 3, 3, 3}));
  EXPECT_TRUE(p.has_set_param);
  ASSERT_EQ(p.callables.size(), 4u);
  EXPECT_TRUE(p.callables_empty());
}

}  // namespace
}  // namespace vessa
