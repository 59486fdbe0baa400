// The hook program record and the event interpreter with its population
// operations, on tiny states where every count can be stated exactly.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hooks/hook_program.h"
#include "hooks/interpreter.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/ecology.h"

namespace vessa {
namespace {

// Builds hook programs from a compact description (Hook, Op, Tok), flattens them into the
// HookProgram record's parallel columns with build, and runs them on a tiny Deme through
// execute_event or execute_event_and_commit. Each Deme owns its counts, sperm rows, RNG stream and
// scalar scratch, and DemeCall makes the interpreter change those members directly, so tests read
// the results straight from the Deme. Stochastic tests copy the RNG stream before a run and replay
// the expected draws in order, which pins down both the values and the order in which the
// interpreter draws. ok_code and err_text unwrap each Result and record a test failure when the
// outcome is the wrong kind.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// A small program builder: hooks listed in event order, each with its ops.

struct Tok {
  // One token of a set_param expression. literal is read only for literal tokens, which build
  // moves into the sp_literals pool, storing the pool index as the payload; every other kind keeps
  // payload as given, for example a scratch index for scalar tokens.
  RpnTokenKind kind;
  double literal = 0.0;
  std::int64_t payload = 0;
};
Tok lit(double v) { return {RpnTokenKind::literal, v, 0}; }
Tok scalar(std::int64_t id) { return {RpnTokenKind::scalar, 0.0, id}; }
Tok opr(RpnTokenKind k) { return {k, 0.0, 0}; }
// Casts any integer into the token kind, so a test can feed the evaluator a code it does not know;
// code 9 below makes the expression evaluate to NaN.
Tok raw_token(std::int64_t code) { return {static_cast<RpnTokenKind>(code), 0.0, 0}; }

// One operation in builder form. Each field feeds one column in build, and a given op kind reads
// only some of them; the defaults select age 0, ztype 0 and both sexes, with a set_param schedule
// of every tick from tick 0.
struct Op {
  std::int64_t kind = 0;
  double p = 0.0;
  // Brace initialisation gives a one-element vector holding 0, not an empty one, so an op selects
  // age 0 and ztype 0 unless a test replaces these.
  std::vector<std::int64_t> ages{0};
  std::vector<std::int64_t> zs{0};
  bool female = true;
  bool male = true;
  // The pairs are read as a postfix condition program over the tick; op_runs below shows which
  // kinds push values and which combine them.
  std::vector<std::pair<std::int64_t, std::int64_t>> condition;  // (kind, param)
  std::int64_t param_id = 0;
  // The set_param schedule: the op writes on tick start and then every `every` ticks; a period of
  // 0 fails when the op is reached.
  std::int64_t every = 1;
  std::int64_t start = 0;
  std::vector<Tok> rpn;
  // The ztype form of convert, which build always stores and which the interpreter reads when the
  // op has no coordinate pairs.
  std::int64_t source_z = 0;
  std::int64_t target_z = 0;
  std::vector<std::array<std::int64_t, 6>> pairs;  // source (s, a, z), target (s, a, z)
  // (sex, age, ztype) triples of female rows whose stored sperm clear_sperm zeroes.
  std::vector<std::array<std::int64_t, 3>> clears;
};

// Builds a targeting op. The interpreter visits the cross product of the listed ages and ztypes
// for each enabled sex, so a repeated age or ztype visits the same cell again, and entries outside
// the state are passed over.
Op target(HookOpKind k, double p, std::vector<std::int64_t> ages, std::vector<std::int64_t> zs,
          bool female, bool male) {
  Op op;
  op.kind = static_cast<std::int64_t>(k);
  op.p = p;
  op.ages = std::move(ages);
  op.zs = std::move(zs);
  op.female = female;
  op.male = male;
  return op;
}
// Builds an op that evaluates the postfix tokens and writes the result into scratch entry id, on
// the schedule given by every and start.
Op set_param(std::int64_t id, std::vector<Tok> rpn, std::int64_t every = 1, std::int64_t start = 0) {
  Op op;
  op.kind = static_cast<std::int64_t>(HookOpKind::set_param);
  op.param_id = id;
  op.rpn = std::move(rpn);
  op.every = every;
  op.start = start;
  return op;
}
// Builds an op that uses only its kind and its single parameter, such as the convert share.
Op of_kind(HookOpKind k, double p = 0.0) {
  Op op;
  op.kind = static_cast<std::int64_t>(k);
  op.p = p;
  return op;
}

// A hook as a test writes it: its event, its ops in run order, a deme selector kind with its data,
// and a callback slot that tests set only for callback hooks.
struct Hook {
  std::int64_t event = 0;
  std::vector<Op> ops;
  std::int64_t selector = 0;
  std::vector<std::int64_t> selector_data;
  std::int64_t slot = -1;
};

// Flattens the hooks into CSR-style columns, where each offset column starts at 0 and gains one
// end offset per hook or op. hook_offsets counts the hooks of each event, but the hooks are
// appended in the order given, so callers must list them grouped by event. For example, events {0,
// 0, 2} with n_events 4 give hook_offsets {0, 2, 2, 3, 3}.
HookProgram build(const std::vector<Hook>& hooks, std::int64_t n_events = 4) {
  HookProgram p;
  p.n_events = n_events;
  p.n_hooks = static_cast<std::int64_t>(hooks.size());
  // Appends the end of the next slice, which is the previous end plus n. The empty check only
  // matters for a column that has not yet been seeded with its leading 0.
  auto push_offsets = [](std::vector<std::int64_t>& offs, std::size_t n) {
    if (offs.empty()) offs.push_back(0);
    offs.push_back(offs.back() + static_cast<std::int64_t>(n));
  };
  p.hook_offsets.assign(1, 0);
  // One end offset per event. A hook whose event is at or beyond n_events is still appended to the
  // hook columns, but no event range covers it.
  for (std::int64_t e = 0; e < n_events; ++e) {
    std::int64_t n = 0;
    for (const Hook& h : hooks) n += h.event == e;
    p.hook_offsets.push_back(p.hook_offsets.back() + n);
  }
  p.op_offsets.assign(1, 0);
  p.deme_selector_offsets.assign(1, 0);
  // Resets every per-op offset column to its leading 0 so that op i's slice is [offs[i], offs[i +
  // 1]).
  for (auto* offs : {&p.zidx_offsets_data, &p.age_offsets_data, &p.condition_offsets_data,
                     &p.rpn_offsets, &p.convert_offsets, &p.clear_offsets})
    offs->assign(1, 0);
  for (const Hook& h : hooks) {
    p.deme_selector_types.push_back(h.selector);
    p.deme_selector_data.insert(p.deme_selector_data.end(), h.selector_data.begin(),
                                h.selector_data.end());
    push_offsets(p.deme_selector_offsets, h.selector_data.size());
    // One slot entry per hook, parallel to deme_selector_types; a slot of -1 is stored for hooks
    // without a callback.
    p.python_callback_slots.push_back(h.slot);
    push_offsets(p.op_offsets, h.ops.size());
    for (const Op& op : h.ops) {
      p.op_types_data.push_back(op.kind);
      p.params_data.push_back(op.p);
      p.zidx_data.insert(p.zidx_data.end(), op.zs.begin(), op.zs.end());
      push_offsets(p.zidx_offsets_data, op.zs.size());
      p.age_data.insert(p.age_data.end(), op.ages.begin(), op.ages.end());
      push_offsets(p.age_offsets_data, op.ages.size());
      // Two mask entries per op, female first and then male, so op i's masks sit at 2i and 2i + 1.
      p.sex_masks_data.push_back(op.female);
      p.sex_masks_data.push_back(op.male);
      for (auto [k, v] : op.condition) {
        p.condition_types_data.push_back(k);
        p.condition_params_data.push_back(v);
      }
      push_offsets(p.condition_offsets_data, op.condition.size());
      p.sp_param_ids.push_back(op.param_id);
      p.sp_every.push_back(op.every);
      p.sp_start.push_back(op.start);
      for (const Tok& t : op.rpn) {
        p.rpn_kinds.push_back(static_cast<std::int64_t>(t.kind));
        if (t.kind == RpnTokenKind::literal) {
          // A literal's payload is its index in the shared literal pool, so literals from every op
          // share one column.
          p.rpn_payload.push_back(static_cast<std::int64_t>(p.sp_literals.size()));
          p.sp_literals.push_back(t.literal);
        } else {
          p.rpn_payload.push_back(t.payload);
        }
      }
      push_offsets(p.rpn_offsets, op.rpn.size());
      p.convert_source_z.push_back(op.source_z);
      p.convert_target_z.push_back(op.target_z);
      for (const auto& pr : op.pairs) {
        // Each pair is split into a source triple and a target triple; pair j of the flat list
        // lies at 3j in both coordinate columns.
        p.convert_source_coords.insert(p.convert_source_coords.end(), pr.begin(), pr.begin() + 3);
        p.convert_target_coords.insert(p.convert_target_coords.end(), pr.begin() + 3, pr.end());
      }
      push_offsets(p.convert_offsets, op.pairs.size());
      for (const auto& c : op.clears) p.clear_coords.insert(p.clear_coords.end(), c.begin(), c.end());
      push_offsets(p.clear_offsets, op.clears.size());
      // Set when any op is a set_param; the empty program test expects it to be false.
      if (op.kind == static_cast<std::int64_t>(HookOpKind::set_param)) p.has_set_param = true;
    }
  }
  // Run once the columns are complete. The opcode test shows that an unknown code found here makes
  // every later event fail, even events that have no hooks.
  p.scan_op_codes();
  return p;
}

// ---------------------------------------------------------------------------
// A tiny deme: A ages, Z genotypes, optional sperm storage.

struct Deme {
  // Counts are laid out by sex, then age, then ztype: index z + Z * (a + A * s), with sex 0 female
  // and sex 1 male, as the single-sex tests show.
  std::uint64_t A;
  std::uint64_t Z;
  std::vector<double> counts;
  // Empty when storage is off; otherwise one row of Z male-ztype entries for each female (age,
  // ztype).
  std::vector<double> sperm;
  // A fixed seed, so that a test replaying the draws from a copy of this stream sees the same
  // words.
  RngStream rng = seed_rng_stream(12345);
  // Entries 0 to 4 match CommitFixture's carrying capacity, eggs per female, sex ratio, sperm
  // displacement rate and low-density growth rate, in that order.
  ScalarScratch scratch{{1000.0, 50.0, 0.5, 0.2, 2.0}};

  Deme(std::uint64_t a, std::uint64_t z, bool with_sperm)
      : A(a), Z(z), counts(2 * a * z, 0.0), sperm(with_sperm ? a * z * z : 0, 0.0) {}
  // Example with A = 1 and Z = 2: female z0, female z1, male z0 and male z1 sit at indices 0 to 3.
  double& at(std::uint64_t s, std::uint64_t a, std::uint64_t z) { return counts[z + Z * (a + A * s)]; }
  // Example with A = 2 and Z = 2: row(1, 0) starts at (1 * 2 + 0) * 2 = 4 and holds entries 4 and
  // 5.
  double* row(std::uint64_t a, std::uint64_t z) { return &sperm[(a * Z + z) * Z]; }

  // The returned call refers to this Deme's RNG, counts, sperm and scratch, so the interpreter's
  // draws and writes land on the members that tests inspect afterwards.
  DemeCall call(const HookProgram& p, std::int64_t tick = 0, bool stochastic = false,
                bool continuous = false, std::uint64_t deme = 0, EcoContext* ctx = nullptr) {
    return DemeCall{.program = p,
                    .rng = rng,
                    .individual_count = counts,
                    .sperm_storage = sperm,
                    .n_ages = A,
                    .n_ztypes = Z,
                    .mode = sampling_mode(stochastic, continuous),
                    .tick = tick,
                    .deme = deme,
                    .scratch = scratch.span(),
                    .context = ctx};
  }
  // Runs one event against this deme with the given tick, sampling flags, deme index and optional
  // context; it never commits scratch values.
  Result<std::int32_t> run(const HookProgram& p, std::int64_t event = 0, std::int64_t tick = 0,
                           bool stochastic = false, bool continuous = false, std::uint64_t deme = 0,
                           EcoContext* ctx = nullptr) {
    return execute_event(call(p, tick, stochastic, continuous, deme, ctx), event);
  }
};

// Returns -999 on failure, a value no test expects, after EXPECT_TRUE has already recorded the
// error message.
std::int32_t ok_code(const Result<std::int32_t>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : -999;
}
// Returns an empty string when the call unexpectedly succeeded, which makes any message comparison
// fail as well.
std::string err_text(const Result<std::int32_t>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().message;
}

// ---------------------------------------------------------------------------
// Record

TEST(HookProgramRecord, EmptyProgramDoesNothing) {
  // An empty program has no hooks for any event, so events 0 to 4 all return 0 without touching
  // the counts or drawing from the stream.
  HookProgram p = empty_hook_program();
  EXPECT_FALSE(p.has_set_param);
  EXPECT_TRUE(p.callables.empty());
  EXPECT_TRUE(p.hook_free());
  Deme d(2, 2, true);
  d.at(0, 1, 1) = 3.0;
  const auto before = d.counts;
  const RngStream rng_before = d.rng;
  for (std::int64_t e = 0; e < 5; ++e) EXPECT_EQ(ok_code(d.run(p, e)), 0);
  EXPECT_EQ(d.counts, before);
  EXPECT_EQ(d.rng, rng_before);
}

TEST(HookProgramRecord, MoveCarriesTheProgramAndReleasesCallablesOnce) {
  // A captureless lambda can only report through static state; the counter is reset first so that
  // it starts at zero on every run.
  static int released = 0;
  released = 0;
  auto release = [](void*) { ++released; };
  int dummy = 0;
  {
    HookProgram a = build({Hook{0, {of_kind(HookOpKind::stop_if_extinct)}}});
    a.callables.resize(4);
    // The callable list is indexed like the event columns; release is called with the stored
    // pointer when the record drops the entry.
    a.callables[0].emplace_back(&dummy, release);
    HookProgram b = std::move(a);
    EXPECT_EQ(b.n_hooks, 1);
    // Moving transfers the callables and leaves the source empty, so the release must not run for
    // the moved-from record.
    EXPECT_TRUE(a.callables.empty());
    EXPECT_FALSE(b.callables_empty());
    EXPECT_FALSE(b.hook_free());
    EXPECT_EQ(released, 0);
    b = empty_hook_program();  // replacing the record drops its callables
    EXPECT_EQ(released, 1);
  }
  // Leaving the scope destroys b, which now holds only the empty program, so the count stays at
  // one and the entry was never released twice.
  EXPECT_EQ(released, 1);
}

TEST(CallbackQueue, UpsertKeepsFirstPositionWithLaterValues) {
  CallbackQueue q;
  auto cand = [](std::uint64_t deme, double k) {
    DemeCandidate c{EcologyParams{}, deme, GeneticsTensors{}};
    c.ecology.carrying_capacity = {k};
    return c;
  };
  // Upsert keys on the deme: a repeated deme replaces the stored candidate in its original
  // position, so deme 2 stays first while taking the later capacity of 3.
  upsert_candidate(q, cand(2, 1.0));
  upsert_candidate(q, cand(5, 2.0));
  upsert_candidate(q, cand(2, 3.0));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].deme, 2u);
  EXPECT_EQ(q[0].ecology.carrying_capacity, std::vector<double>{3.0});
  EXPECT_EQ(q[1].deme, 5u);
  EXPECT_EQ(q[1].ecology.carrying_capacity, std::vector<double>{2.0});
}

// ---------------------------------------------------------------------------
// Opcode check, events and hooks

TEST(EventWalk, UnknownOpcodeFailsEveryEvent) {
  // Codes 13 and -1 are both outside the op kinds; the error names flat operation 1, the add that
  // was overwritten.
  for (std::int64_t bad : {13, -1}) {
    HookProgram p = build({Hook{2, {of_kind(HookOpKind::stop_if_extinct), of_kind(HookOpKind::add)}}});
    p.op_types_data[1] = bad;
    p.scan_op_codes();  // as installing the program does
    Deme d(1, 1, false);
    const std::string want =
        "Unknown mutation opcode " + std::to_string(bad) + " at operation 1";
    EXPECT_EQ(err_text(d.run(p, 0)), want);  // an event without hooks
    EXPECT_EQ(err_text(d.run(p, 9)), want);  // beyond n_events
    // With the hook count at zero no hook can run, yet the scan result still fails the event.
    p.n_hooks = 0;
    EXPECT_EQ(err_text(d.run(p, 2)), want);
  }
}

TEST(EventWalk, EventBeyondProgramAndHooklessProgramReturnZero) {
  HookProgram p = build({Hook{0, {target(HookOpKind::set_count, 5.0, {0}, {0}, true, true)}}}, 1);
  Deme d(1, 1, false);
  // The program covers only event 0, so event 1 returns 0 and changes nothing.
  EXPECT_EQ(ok_code(d.run(p, 1)), 0);
  EXPECT_EQ(d.counts, (std::vector<double>{0.0, 0.0}));
  p.n_hooks = 0;
  EXPECT_EQ(ok_code(d.run(p, 0)), 0);
  EXPECT_EQ(d.counts, (std::vector<double>{0.0, 0.0}));
  p.n_hooks = 1;
  // With the hook count restored, set_count 5 writes both sexes of age 0, ztype 0.
  EXPECT_EQ(ok_code(d.run(p, 0)), 0);
  EXPECT_EQ(d.counts, (std::vector<double>{5.0, 5.0}));
}

TEST(EventWalk, HookIndicesOutsideTheHookCountAreSkipped) {
  HookProgram p = build({Hook{0, {target(HookOpKind::add, 1.0, {0}, {0}, true, false)}},
                         Hook{0, {target(HookOpKind::add, 10.0, {0}, {0}, true, false)}}});
  // The event range still spans both hooks, but only hook indices below n_hooks run, so only the
  // add of 1 applies.
  p.n_hooks = 1;  // the second hook lies beyond the count
  Deme d(1, 1, false);
  EXPECT_EQ(ok_code(d.run(p)), 0);
  EXPECT_EQ(d.at(0, 0, 0), 1.0);
  // A huge hook range is clipped to the hook count, not walked entry by entry.
  p.hook_offsets = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    2, 2, 2};
  // Event 0's range [min, max] is clipped to [0, 1), so hook 0 runs once more and no out-of-range
  // index is read.
  EXPECT_EQ(ok_code(d.run(p)), 0);
  EXPECT_EQ(d.at(0, 0, 0), 2.0);
}

// One deme selector kind with its data, the demes for which the hook must run and the demes it
// must skip.
struct SelectorCase {
  std::int64_t kind;
  std::vector<std::int64_t> data;
  std::vector<std::uint64_t> runs_for;
  std::vector<std::uint64_t> skips;
};

// Kind 0 and unknown kinds run everywhere; kind 1 runs only on the deme in its first datum; kind 2
// runs on the half-open range [lo, hi), so with {2, 5} it runs at 2 and 4 but not at 5; kind 3
// runs on listed demes.
TEST(EventWalk, DemeSelectors) {
  const std::vector<SelectorCase> cases = {
      {0, {}, {0, 7}, {}},
      {99, {}, {0, 7}, {}},  // unknown codes select every deme
      {1, {7}, {7}, {0, 6}},
      {1, {}, {}, {0, 7}},  // offset past the data: never
      {2, {2, 5}, {2, 4}, {1, 5}},
      {2, {2}, {}, {2, 3}},  // a range needs both bounds
      {3, {4, 1, 9}, {1, 4, 9}, {0, 2}},
      {3, {}, {}, {0, 1}},  // an empty list: never
  };
  for (const auto& c : cases) {
    // Positional init: event, ops, selector kind and selector data; the slot keeps -1.
    Hook h{0, {target(HookOpKind::add, 1.0, {0}, {0}, true, false)}, c.kind, c.data};
    HookProgram p = build({h});
    for (std::uint64_t deme : c.runs_for) {
      Deme d(1, 1, false);
      // A fresh deme for each case keeps the count at 0 or 1, so a hook that runs twice or not at
      // all shows up directly.
      ASSERT_EQ(ok_code(d.run(p, 0, 0, false, false, deme)), 0);
      EXPECT_EQ(d.at(0, 0, 0), 1.0) << "selector " << c.kind << " deme " << deme;
    }
    for (std::uint64_t deme : c.skips) {
      Deme d(1, 1, false);
      ASSERT_EQ(ok_code(d.run(p, 0, 0, false, false, deme)), 0);
      EXPECT_EQ(d.at(0, 0, 0), 0.0) << "selector " << c.kind << " deme " << deme;
    }
  }
}

TEST(EventWalk, DemeListPositionsBeyondTheDataArePassedOver) {
  HookProgram p = build({Hook{0, {target(HookOpKind::add, 1.0, {0}, {0}, true, false)}, 3, {5}}});
  // The hook's list now ends at 1000 with only one datum present; positions past the data are
  // passed over, so deme 5 still matches and deme 6 does not.
  p.deme_selector_offsets = {0, 1000};
  Deme d(1, 1, false);
  EXPECT_EQ(ok_code(d.run(p, 0, 0, false, false, 5)), 0);
  EXPECT_EQ(d.at(0, 0, 0), 1.0);
  EXPECT_EQ(ok_code(d.run(p, 0, 0, false, false, 6)), 0);
  EXPECT_EQ(d.at(0, 0, 0), 1.0);
}

// ---------------------------------------------------------------------------
// Conditions

bool op_runs(std::vector<std::pair<std::int64_t, std::int64_t>> cond, std::int64_t tick) {
  // The add changes the female age 0, ztype 0 cell from 0 to 1 only when the condition program
  // lets the op run.
  Op op = target(HookOpKind::add, 1.0, {0}, {0}, true, false);
  op.condition = std::move(cond);
  HookProgram p = build({Hook{0, {op}}});
  Deme d(1, 1, false);
  EXPECT_EQ(ok_code(d.run(p, 0, tick)), 0);
  return d.at(0, 0, 0) == 1.0;
}

TEST(Conditions, ComparisonsAndTickEvery) {
  // An empty condition always runs. Kind 1 holds when the tick equals its parameter. Kind 2 holds
  // when the tick is a multiple of a positive period, negative ticks included and without overflow
  // at the minimum tick; a period of 0 or below never holds.
  EXPECT_TRUE(op_runs({}, 3));
  EXPECT_TRUE(op_runs({{1, 3}}, 3));
  EXPECT_FALSE(op_runs({{1, 3}}, 4));
  EXPECT_FALSE(op_runs({{2, 0}}, 0));
  EXPECT_FALSE(op_runs({{2, -5}}, 10));
  EXPECT_TRUE(op_runs({{2, 5}}, 0));
  EXPECT_TRUE(op_runs({{2, 5}}, -5));
  EXPECT_FALSE(op_runs({{2, 5}}, 7));
  EXPECT_TRUE(op_runs({{2, 1}}, std::numeric_limits<std::int64_t>::min()));
  // When the tick equals the parameter, kinds 3 and 5 hold and kinds 4 and 6 fail; StackRules
  // shows that kind 3 fails one tick below its bound and kind 4 holds below its bound.
  EXPECT_TRUE(op_runs({{3, 10}}, 10));
  EXPECT_FALSE(op_runs({{4, 10}}, 10));
  EXPECT_TRUE(op_runs({{5, 10}}, 10));
  EXPECT_FALSE(op_runs({{6, 10}}, 10));
  EXPECT_TRUE(op_runs({{-7, 0}}, 0));  // negative kinds push true
}

TEST(Conditions, StackRules) {
  // The program must leave exactly one value. Two values left, an operator with too few operands,
  // or an unknown kind all keep the op from running.
  EXPECT_FALSE(op_runs({{0, 0}, {0, 0}}, 0));   // two values left
  EXPECT_FALSE(op_runs({{100, 0}}, 0));         // and without operands
  EXPECT_FALSE(op_runs({{102, 0}}, 0));         // not without operand
  EXPECT_FALSE(op_runs({{7, 0}}, 0));           // unknown kind
  // Kinds 100, 101 and 102 combine the stack as and, or and not. For example, kind 3 with bound 10
  // fails at tick 9, so not makes the op run.
  EXPECT_TRUE(op_runs({{3, 10}, {102, 0}}, 9));
  EXPECT_FALSE(op_runs({{3, 10}, {102, 0}}, 10));
  EXPECT_TRUE(op_runs({{3, 2}, {4, 5}, {100, 0}}, 3));
  EXPECT_FALSE(op_runs({{3, 2}, {4, 5}, {100, 0}}, 5));
  EXPECT_TRUE(op_runs({{1, 1}, {1, 2}, {101, 0}}, 2));
  EXPECT_FALSE(op_runs({{1, 1}, {1, 2}, {101, 0}}, 3));
}

// ---------------------------------------------------------------------------
// Stop operations

TEST(StopOps, StopIfEmptyOnFemalesStopsAndLaterOpsDoNotRun) {
  // Selects female ages 0 and 1 with ztypes 0 and 1; all four cells start empty, so the first run
  // stops.
  Op stop = target(HookOpKind::stop_if_empty, 0.0, {0, 1}, {0, 1}, true, false);
  Op after = target(HookOpKind::set_count, 9.0, {0}, {0}, false, true);
  Op before = target(HookOpKind::add, 2.0, {1}, {1}, false, true);
  HookProgram p = build({Hook{1, {before, stop, after}}});
  Deme d(2, 2, false);
  d.at(1, 0, 0) = 4.0;
  // Code 1 reports the stop. The add that came before it has already written 2 to the male age 1,
  // ztype 1 cell, and the later set_count is skipped.
  EXPECT_EQ(ok_code(d.run(p, 1)), 1);
  EXPECT_EQ(d.at(1, 0, 0), 4.0);   // the op after the stop did not run
  EXPECT_EQ(d.at(1, 1, 1), 2.0);   // the op before it stays
  d.at(0, 1, 0) = 0.5;
  // One selected female cell is now nonzero, so the stop does not fire and the op after it writes
  // 9.
  EXPECT_EQ(ok_code(d.run(p, 1)), 0);
  EXPECT_EQ(d.at(1, 0, 0), 9.0);
}

TEST(StopOps, Thresholds) {
  struct Case {
    HookOpKind kind;
    double p;
    std::int32_t code;
  };
  // The selected cells sum to 8: ztype 1 is listed twice for each sex.
  const std::vector<Case> cases = {
      {HookOpKind::stop_if_below, 8.5, 1}, {HookOpKind::stop_if_below, 8.0, 0},
      {HookOpKind::stop_if_above, 7.5, 1}, {HookOpKind::stop_if_above, 8.0, 0},
      {HookOpKind::stop_if_below, kNaN, 0}, {HookOpKind::stop_if_above, kNaN, 0},
      {HookOpKind::stop_if_empty, 0.0, 0},
  };
  for (const auto& c : cases) {
    // Ztype 5 lies outside the two ztypes and is passed over, so each sex sums 2 + 2 for a total
    // of 8.
    HookProgram p = build({Hook{0, {target(c.kind, c.p, {0}, {1, 1, 5}, true, true)}}});
    Deme d(1, 2, false);
    d.at(0, 0, 1) = 2.0;
    d.at(1, 0, 1) = 2.0;
    d.at(0, 0, 0) = 100.0;  // not selected
    // stop_if_below stops only when the sum is strictly below p, and stop_if_above only when it is
    // strictly above; a NaN threshold never stops, and a nonzero sum does not stop stop_if_empty.
    EXPECT_EQ(ok_code(d.run(p)), c.code) << static_cast<int>(c.kind) << " " << c.p;
  }
}

TEST(StopOps, EmptySelectionAndExtinction) {
  HookProgram p = build({Hook{0, {target(HookOpKind::stop_if_empty, 0.0, {}, {}, true, true)}}});
  Deme d(1, 1, false);
  d.at(0, 0, 0) = 5.0;
  EXPECT_EQ(ok_code(d.run(p)), 1);  // no cell selected: the sum is 0
  HookProgram ext = build({Hook{0, {of_kind(HookOpKind::stop_if_extinct)}}});
  // stop_if_extinct looks at the whole state rather than a selection: 5 individuals keep it
  // running, and all zeros, or no cells at all, stop it.
  EXPECT_EQ(ok_code(d.run(ext)), 0);
  d.at(0, 0, 0) = 0.0;
  EXPECT_EQ(ok_code(d.run(ext)), 1);
  Deme none(0, 0, false);  // no counts at all
  EXPECT_EQ(ok_code(none.run(ext)), 1);
}

// ---------------------------------------------------------------------------
// set_param and value expressions

double eval(std::vector<Tok> toks, ScalarScratch scratch = {{1000.0, 50.0, 0.5, 0.2, 2.0}}) {
  // Evaluates op 0's token range directly, without an event or schedule; -12345 marks a failed
  // evaluation after the failure is recorded.
  HookProgram p = build({Hook{0, {set_param(0, std::move(toks))}}});
  auto r = eval_set_param_rpn(p, p.rpn_offsets[0], p.rpn_offsets[1], scratch.span());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : -12345.0;
}

TEST(ValueExpressions, DivisionSignsAndStackBottom) {
  using K = RpnTokenKind;
  // The sign of a zero divisor is ignored: dividing by 0 or -0 gives an infinity with the
  // numerator's sign, and 0 / 0 or NaN / 0 gives NaN.
  EXPECT_EQ(eval({lit(1.0), lit(0.0), opr(K::divide)}), kInf);
  EXPECT_EQ(eval({lit(1.0), lit(-0.0), opr(K::divide)}), kInf);
  EXPECT_EQ(eval({lit(-1.0), lit(-0.0), opr(K::divide)}), -kInf);
  EXPECT_EQ(eval({lit(-1.0), lit(0.0), opr(K::divide)}), -kInf);
  EXPECT_TRUE(std::isnan(eval({lit(0.0), lit(0.0), opr(K::divide)})));
  EXPECT_TRUE(std::isnan(eval({lit(kNaN), lit(0.0), opr(K::divide)})));
  EXPECT_EQ(eval({lit(-6.0), lit(-3.0), opr(K::divide)}), 2.0);
  EXPECT_EQ(eval({lit(2.0), lit(3.0), opr(K::minus)}), -1.0);
  EXPECT_EQ(eval({lit(2.0), lit(3.0), opr(K::plus)}), 5.0);
  EXPECT_EQ(eval({lit(2.0), lit(3.0), opr(K::times)}), 6.0);
  // An empty expression gives NaN, and values left over after the last token leave the bottom
  // value as the result.
  EXPECT_TRUE(std::isnan(eval({})));
  EXPECT_EQ(eval({lit(2.0), lit(3.0)}), 2.0);  // the bottom value
  // An unknown token or an operator that lacks an operand turns the result into NaN rather than an
  // error.
  EXPECT_TRUE(std::isnan(eval({lit(2.0), lit(3.0), raw_token(9)})));
  EXPECT_TRUE(std::isnan(eval({lit(2.0), opr(K::plus)})));  // a missing operand is NaN
  // scalar tokens read the scratch: carrying_capacity / 2 + sex_ratio
  EXPECT_EQ(eval({scalar(0), lit(2.0), opr(K::divide), scalar(2), opr(K::plus)}), 500.5);
}

TEST(ValueExpressions, MalformedTokensFailWithoutReadingOutside) {
  HookProgram p = build({Hook{0, {set_param(0, {lit(1.0)})}}});
  Deme d(1, 1, false);
  // Unlike NaN results, references outside the columns fail the event with a message naming the
  // column and the index.
  p.rpn_payload[0] = 5;  // beyond the literal pool
  EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: sp_literals has no entry 5");
  p.rpn_kinds[0] = static_cast<std::int64_t>(RpnTokenKind::scalar);
  // The scratch has 5 entries, so scalar indices 5 and -1 are both refused.
  EXPECT_NE(err_text(d.run(p)).find("reads param_id 5"), std::string::npos);
  p.rpn_payload[0] = -1;
  EXPECT_NE(err_text(d.run(p)).find("reads param_id -1"), std::string::npos);
  // The range claims four tokens while the token columns hold one, so the first index past the
  // data is reported.
  p.rpn_offsets = {0, 4};  // tokens beyond the token columns
  EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: rpn_kinds has no entry 1");
}

TEST(SetParam, ScheduleWritesAtStartAndEveryPeriod) {
  // Period 5 from tick 10: the op adds 1 to the carrying capacity entry, and a fresh deme each
  // tick shows exactly which ticks wrote.
  HookProgram p = build({Hook{0, {set_param(0, {scalar(0), lit(1.0), opr(RpnTokenKind::plus)}, 5, 10)}}});
  std::vector<std::int64_t> written;
  for (std::int64_t tick = 0; tick <= 21; ++tick) {
    Deme d(1, 1, false);
    ASSERT_EQ(ok_code(d.run(p, 0, tick)), 0);
    if (d.scratch[0] != 1000.0) {
      EXPECT_EQ(d.scratch[0], 1001.0);
      written.push_back(tick);
    }
  }
  EXPECT_EQ(written, (std::vector<std::int64_t>{10, 15, 20}));
}

// The start-to-tick distance must be computed without overflowing int64.
TEST(SetParam, ScheduleArithmeticDoesNotOverflow) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  HookProgram p = build({Hook{0, {set_param(1, {lit(7.0)}, 3, kMin)}}});
  Deme d(1, 1, false);
  // kMax - kMin = 2^64 - 1 = 3 * 6148914691236517205: on schedule.
  ASSERT_EQ(ok_code(d.run(p, 0, kMax)), 0);
  EXPECT_EQ(d.scratch[1], 7.0);
  Deme e(1, 1, false);
  // kMax - 1 is one tick off the schedule, so entry 1 keeps its 50.
  ASSERT_EQ(ok_code(e.run(p, 0, kMax - 1)), 0);
  EXPECT_EQ(e.scratch[1], 50.0);
}

TEST(SetParam, LaterOpsSeeWrittenValuesAndBadIdsWriteNothing) {
  using K = RpnTokenKind;
  // The second op reads the 400 written by the first, giving 400 / 4 = 100; ids 7 and -1 lie
  // outside the five entries and write nothing without failing.
  HookProgram p = build({Hook{0, {set_param(0, {lit(400.0)}), set_param(1, {scalar(0), lit(4.0), opr(K::divide)}),
                                  set_param(7, {lit(1.0)}), set_param(-1, {lit(2.0)})}}});
  Deme d(1, 1, false);
  ASSERT_EQ(ok_code(d.run(p)), 0);
  EXPECT_EQ(d.scratch[0], 400.0);
  EXPECT_EQ(d.scratch[1], 100.0);
  EXPECT_EQ(d.scratch[2], 0.5);
  EXPECT_EQ(d.scratch[3], 0.2);
  EXPECT_EQ(d.scratch[4], 2.0);
}

TEST(SetParam, NonPositivePeriodFailsWhenTheOpRuns) {
  // The add runs first with p 0 and changes nothing; the period is checked only when the
  // interpreter reaches the set_param, which is operation 1.
  HookProgram p = build({Hook{0, {target(HookOpKind::add, 0.0, {0}, {0}, true, true),
                                  set_param(0, {lit(1.0)}, 0)}}});
  Deme d(1, 1, false);
  EXPECT_EQ(err_text(d.run(p)), "sp_every must be positive, got 0 at operation 1");
  // With sp_every cut to one entry, the bounds check on the column comes before the period check.
  p.sp_every = {1};  // the op has no entry at all
  EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: sp_every has no entry 1");
}

// Ecology values equal to the Deme's default scratch, so read_scalar_scratch yields the same five
// entries.
struct CommitFixture {
  Blueprint bp;
  EcologyParams eco = default_one_deme_ecology(1);
  GeneticsTensors gen;
  CommitFixture() {
    eco.carrying_capacity = {1000.0};
    eco.eggs_per_female = {50.0};
    eco.sex_ratio = {0.5};
    eco.sperm_displacement_rate = {0.2};
    eco.low_density_growth_rate = {2.0};
  }
};

TEST(SetParam, CommitAfterTheEventWritesAuditRows) {
  CommitFixture f;
  EcoContext ctx(f.bp, f.eco, f.gen, 2, 0, 3);
  HookProgram p = build({Hook{1, {set_param(0, {lit(500.0)}), set_param(1, {lit(50.0)})}}});
  Deme d(1, 1, false);
  d.scratch = read_scalar_scratch(f.eco, 0);
  // Runs the event and then commits the scratch into the ecology through the context, journaling
  // each change.
  auto r = execute_event_and_commit(d.call(p, 3, false, false, 0, &ctx), 1);
  ASSERT_EQ(ok_code(r), 0);
  ASSERT_EQ(ctx.journal.size(), 1u);
  // Only the carrying capacity changed: setting eggs per female to its current 50 adds no row, so
  // commit records changed values only. The row's last field equals the context's fourth
  // constructor argument here.
  EXPECT_EQ(ctx.journal[0], (EcoJournalRow{3, 0, 1000.0, 500.0, 2}));
  EXPECT_EQ(f.eco.carrying_capacity[0], 500.0);
}

TEST(SetParam, GateRefusesBeforeWritingAnything) {
  CommitFixture f;
  EcoContext ctx(f.bp, f.eco, f.gen, 4, 0, 7);
  HookProgram p = build({Hook{2, {set_param(0, {lit(10.0)}), set_param(2, {lit(1.5)})}}});
  Deme d(1, 1, false);
  d.scratch = read_scalar_scratch(f.eco, 0);
  auto r = execute_event_and_commit(d.call(p, 7, false, false, 0, &ctx), 2);
  // The bounds check covers every value before anything is written, so the carrying capacity of 10
  // is not committed either.
  EXPECT_EQ(err_text(r),
            "set_param value out of bounds: 'sex_ratio' requires a value in [0, 1], got 1.5 (tick 7)");
  EXPECT_TRUE(ctx.journal.empty());
  EXPECT_EQ(f.eco.carrying_capacity[0], 1000.0);
}

TEST(SetParam, AStopStillCommitsAndAFailureDoesNot) {
  CommitFixture f;
  HookProgram stop = build({Hook{0, {set_param(4, {lit(3.0)}), of_kind(HookOpKind::stop_if_extinct)}}});
  Deme d(1, 1, false);
  d.scratch = read_scalar_scratch(f.eco, 0);
  EcoContext ctx(f.bp, f.eco, f.gen, 0, 0, 0);
  // A stop code still counts as success, so the growth rate write is committed and returns 1.
  EXPECT_EQ(ok_code(execute_event_and_commit(d.call(stop, 0, false, false, 0, &ctx), 0)),
            1);
  ASSERT_EQ(ctx.journal.size(), 1u);
  EXPECT_EQ(f.eco.low_density_growth_rate[0], 3.0);

  // The second op has period 0 and fails the event after the first op's write to scratch entry 4.
  HookProgram fail = build({Hook{0, {set_param(4, {lit(5.0)}), set_param(0, {lit(1.0)}, 0)}}});
  EcoContext ctx2(f.bp, f.eco, f.gen, 0, 0, 0);
  auto r = execute_event_and_commit(d.call(fail, 0, false, false, 0, &ctx2), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(d.scratch[4], 5.0);  // the scratch keeps the write made before the failure
  EXPECT_TRUE(ctx2.journal.empty());
  EXPECT_EQ(f.eco.low_density_growth_rate[0], 3.0);
}

TEST(SetParam, AnEmptyBoundaryStillGatesTheFirstCommitOfAContext) {
  // Values in force outside the gate's ranges (the constructor does not gate
  // them) fail every boundary of a context, hooks or not.
  CommitFixture f;
  const HookProgram empty = empty_hook_program();
  Deme d(1, 1, false);
  d.scratch = read_scalar_scratch(f.eco, 0);
  // The out-of-range sex ratio is placed in the scratch before the context exists, so the first
  // commit sees it whatever the event runs.
  d.scratch[2] = 1.5;
  EcoContext ctx(f.bp, f.eco, f.gen, 0, 0, 8);
  for (std::int64_t event : {0, 1, 2})
    EXPECT_EQ(err_text(execute_event_and_commit(d.call(empty, 8, false, false, 0, &ctx), event)),
              "set_param value out of bounds: 'sex_ratio' requires a value in [0, 1], got 1.5 "
              "(tick 8)");
  EXPECT_TRUE(ctx.journal.empty());
}

TEST(SetParam, EmptyBoundariesCommitOnlyWhatIsNew) {
  CommitFixture f;
  f.eco.eggs_per_female = {0.0};
  // A set_param hook at event 2 only; events 0 and 1 run nothing.
  HookProgram p = build({Hook{2, {set_param(0, {scalar(0), lit(1.0), opr(RpnTokenKind::plus)})}}});
  Deme d(1, 1, false);
  d.scratch = read_scalar_scratch(f.eco, 0);
  // -0.0 equals the stored 0.0 as a number but differs in its sign bit.
  d.scratch[1] = -0.0;
  EcoContext ctx(f.bp, f.eco, f.gen, 0, 0, 5);
  // Sets the context's phase cursor and runs one event with commit at tick 5; the cursor appears
  // as the last field of each journal row.
  auto boundary = [&](std::int64_t event, std::uint64_t phase) {
    ctx.phase_cursor = phase;
    return ok_code(execute_event_and_commit(d.call(p, 5, false, false, 0, &ctx), event));
  };
  // The first boundary commits: -0.0 is stored, without a row.
  EXPECT_EQ(boundary(0, 0), 0);
  EXPECT_TRUE(std::signbit(f.eco.eggs_per_female[0]));
  EXPECT_TRUE(ctx.journal.empty());
  EXPECT_EQ(boundary(1, 2), 0);
  EXPECT_EQ(boundary(2, 4), 0);
  EXPECT_EQ(boundary(0, 0), 0);
  EXPECT_EQ(boundary(2, 4), 0);
  // Event 2 ran twice, each time adding 1 to the committed value: 1000 to 1001 and then 1001 to
  // 1002, both journaled at phase 4. The boundaries at events 0 and 1 committed nothing new.
  EXPECT_EQ(ctx.journal, (std::vector<EcoJournalRow>{{5, 0, 1000.0, 1001.0, 4},
                                                     {5, 0, 1001.0, 1002.0, 4}}));
  EXPECT_EQ(f.eco.carrying_capacity[0], 1002.0);
  // A scratch changed outside the events (the spatial session refreshes its
  // rows) is committed at the next boundary, empty or not.
  d.scratch[3] = 0.75;
  EXPECT_EQ(boundary(1, 2), 0);
  EXPECT_EQ(ctx.journal.back(), (EcoJournalRow{5, 3, 0.2, 0.75, 2}));
  EXPECT_EQ(f.eco.sperm_displacement_rate[0], 0.75);
  EXPECT_EQ(ctx.journal.size(), 3u);
}

// ---------------------------------------------------------------------------
// Target operations

struct TargetCase {
  HookOpKind kind;
  double p;
  double x;
  double expected;
};

TEST(TargetOps, ExpectedModeOnMaleCells) {
  // Results are clamped at zero and NaN gives zero. remove_fraction keeps (1 - p) of the count, so
  // 0.25 leaves 9 of 12. cap takes the smaller of the count and the limit.
  const std::vector<TargetCase> cases = {
      {HookOpKind::scale, 0.5, 12.0, 6.0},       {HookOpKind::scale, -2.0, 12.0, 0.0},
      {HookOpKind::scale, 2.0, 12.0, 24.0},      {HookOpKind::set_count, 20.0, 12.0, 20.0},
      {HookOpKind::set_count, 3.0, 12.0, 3.0},   {HookOpKind::set_count, -1.0, 12.0, 0.0},
      {HookOpKind::set_count, kNaN, 12.0, 0.0},  {HookOpKind::add, 2.5, 12.0, 14.5},
      {HookOpKind::add, -20.0, 12.0, 0.0},       {HookOpKind::subtract, 20.0, 12.0, 0.0},
      {HookOpKind::subtract, 2.0, 12.0, 10.0},   {HookOpKind::remove_fraction, 0.25, 12.0, 9.0},
      {HookOpKind::remove_fraction, 1.5, 12.0, 0.0}, {HookOpKind::cap, 20.0, 12.0, 12.0},
      {HookOpKind::cap, 5.0, 12.0, 5.0},         {HookOpKind::cap, -5.0, 12.0, 0.0},
      {HookOpKind::scale, kNaN, 12.0, 0.0},
  };
  for (const auto& c : cases) {
    HookProgram p = build({Hook{0, {target(c.kind, c.p, {0}, {0}, false, true)}}});
    Deme d(1, 1, true);
    d.at(1, 0, 0) = c.x;
    d.at(0, 0, 0) = c.x;
    ASSERT_EQ(ok_code(d.run(p)), 0);
    EXPECT_EQ(d.at(1, 0, 0), c.expected) << static_cast<int>(c.kind) << " p=" << c.p;
    EXPECT_EQ(d.at(0, 0, 0), c.x);  // females not selected
  }
}

TEST(TargetOps, ExpectedModeFemaleWithSperm) {
  HookProgram p = build({Hook{0, {target(HookOpKind::scale, 0.5, {1}, {0}, true, false)}}});
  // Female age 1, ztype 0 holds 10 with a stored row [4, 2]; in expected mode the count and each
  // stored entry are scaled by the same 0.5.
  Deme d(2, 2, true);
  d.at(0, 1, 0) = 10.0;
  d.row(1, 0)[0] = 4.0;
  d.row(1, 0)[1] = 2.0;
  ASSERT_EQ(ok_code(d.run(p)), 0);
  EXPECT_EQ(d.at(0, 1, 0), 5.0);
  EXPECT_EQ(d.row(1, 0)[0], 2.0);
  EXPECT_EQ(d.row(1, 0)[1], 1.0);
}

TEST(TargetOps, ExpectedModeProductDiffersFromTargetInTheLastBit) {
  // subtract 2.2 from 10: the target is 7.8; a male cell (or any cell without
  // sperm storage) becomes 10 x (7.8 / 10), a female cell with stored sperm
  // becomes exactly 7.8 with its row scaled by 0.78.
  const double t = 10.0 - 2.2;
  const double product = 10.0 * (t / 10.0);
  ASSERT_NE(product, t);
  for (bool with_sperm : {true, false}) {
    HookProgram p = build({Hook{0, {target(HookOpKind::subtract, 2.2, {0}, {0}, true, true)}}});
    Deme d(1, 1, with_sperm);
    d.at(0, 0, 0) = 10.0;
    d.at(1, 0, 0) = 10.0;
    if (with_sperm) d.row(0, 0)[0] = 5.0;
    ASSERT_EQ(ok_code(d.run(p)), 0);
    EXPECT_EQ(d.at(1, 0, 0), product);
    EXPECT_EQ(d.at(0, 0, 0), with_sperm ? t : product);
    if (with_sperm) {
      EXPECT_EQ(d.row(0, 0)[0], 5.0 * (t / 10.0));
    }
  }
}

TEST(TargetOps, IntegerModeIncreasesAgainstTheRoundedCountAreNotDrawn) {
  struct Case {
    HookOpKind kind;
    double p;
    double x;
    double expected;
  };
  // In stochastic integer mode a target at or above the rounded count is written directly. For
  // example, scale 0.9 of 2.4 gives 2.16, which is at least round(2.4) = 2, so no binomial draw is
  // needed.
  const std::vector<Case> cases = {
      {HookOpKind::scale, 0.9, 2.4, 0.9 * 2.4},  // 2.16 >= round(2.4) = 2
      {HookOpKind::scale, 0.5, 0.4, 0.2},        // 0.2 >= round(0.4) = 0
      {HookOpKind::set_count, 20.0, 12.0, 20.0},
      {HookOpKind::cap, 20.0, 12.0, 12.0},
      {HookOpKind::remove_fraction, 1.5, 0.0, 0.0},
  };
  for (bool continuous : {false, true}) {
    for (const auto& c : cases) {
      // Continuous mode does not round, so non-integer counts are left to the integer-mode rows.
      if (continuous && c.x != std::round(c.x)) continue;  // the rounding is integer mode's
      HookProgram p = build({Hook{0, {target(c.kind, c.p, {0}, {0}, true, true)}}});
      Deme d(1, 1, true);
      d.at(0, 0, 0) = c.x;
      d.at(1, 0, 0) = c.x;
      const RngStream before = d.rng;
      ASSERT_EQ(ok_code(d.run(p, 0, 0, true, continuous)), 0);
      EXPECT_EQ(d.at(0, 0, 0), c.expected);
      EXPECT_EQ(d.at(1, 0, 0), c.expected);
      EXPECT_EQ(d.rng, before) << "no word may be drawn";
    }
  }
}

TEST(TargetOps, StochasticRemovalDrawsMalesThenFemaleRowsThenVirgins) {
  for (bool continuous : {false, true}) {
    HookProgram p = build({Hook{0, {target(HookOpKind::scale, 0.4, {0}, {0, 1}, true, true)}}});
    Deme d(1, 2, true);
    // Female ztype 0 has 30 individuals with 12 + 8 stored sperm, which leaves 30 - 20 = 10
    // virgins.
    d.at(0, 0, 0) = 30.0;  // 12 + 8 stored, 10 virgins
    d.row(0, 0)[0] = 12.0;
    d.row(0, 0)[1] = 8.0;
    d.at(0, 0, 1) = 20.0;  // all mated: no virgins
    d.row(0, 1)[1] = 20.0;
    d.at(1, 0, 0) = 40.0;
    d.at(1, 0, 1) = 0.0;
    // Replay the draws in the documented order with a copy of the stream.
    RngStream rng = d.rng;
    auto thin = [&](double n, double q) { return binomial_by_mode(rng, n, q, sampling_mode(true, continuous)); };
    // Each cell is thinned with its own ratio of target to count: 0.4 * 30 / 30 and so on,
    // computed in the same order as the interpreter.
    const double r30 = (0.4 * 30.0) / 30.0, r20 = (0.4 * 20.0) / 20.0, r40 = (0.4 * 40.0) / 40.0;
    // The replay order is: per female ztype, each stored entry in male-ztype order and then the
    // virgins; after all females, the males.
    const double e00 = thin(12.0, r30), e01 = thin(8.0, r30), v0 = thin(10.0, r30);
    const double e10 = thin(0.0, r20), e11 = thin(20.0, r20), v1 = thin(0.0, r20);
    const double m0 = thin(40.0, r40);
    ASSERT_EQ(ok_code(d.run(p, 0, 0, true, continuous)), 0);
    EXPECT_EQ(d.row(0, 0)[0], e00);
    EXPECT_EQ(d.row(0, 0)[1], e01);
    // The new female count is the drawn virgins plus the row's new sum, summed from 0 in row order
    // so that the floating result matches bit for bit.
    EXPECT_EQ(d.at(0, 0, 0), v0 + (0.0 + e00 + e01));
    EXPECT_EQ(d.row(0, 1)[1], e11);
    EXPECT_EQ(v1, 0.0);
    EXPECT_EQ(d.at(0, 0, 1), e10 + e11);
    EXPECT_EQ(d.at(1, 0, 0), m0);
    EXPECT_EQ(d.at(1, 0, 1), 0.0);  // scale of 0 targets 0 = x: no draw
    // Equal streams show that exactly these seven draws were made, with none for the empty male
    // ztype 1.
    EXPECT_EQ(d.rng, rng);
    if (!continuous) {
      EXPECT_EQ(d.at(0, 0, 0), std::round(d.at(0, 0, 0)));
      EXPECT_LE(d.at(1, 0, 0), 40.0);
    }
  }
}

TEST(TargetOps, StochasticModeRefusesSpermBeyondTheFemales) {
  HookProgram p = build({Hook{0, {target(HookOpKind::scale, 0.5, {0}, {0}, true, false)}}});
  Deme d(1, 1, true);
  d.at(0, 0, 0) = 3.0;
  d.row(0, 0)[0] = 4.0;
  // Stochastic mode derives virgins as 3 - 4 = -1 and refuses the state before changing the count.
  EXPECT_EQ(err_text(d.run(p, 0, 0, true, false)),
            "Invalid state: n_virgins < 0 in apply_target_with_sperm: n_virgins_raw=-1, "
            "n_f_raw=3, total_sperm=4");
  EXPECT_EQ(d.at(0, 0, 0), 3.0);
  // Expected mode has no virgin count and scales the row.
  ASSERT_EQ(ok_code(d.run(p)), 0);
  EXPECT_EQ(d.at(0, 0, 0), 1.5);
  EXPECT_EQ(d.row(0, 0)[0], 2.0);
}

TEST(TargetOps, CellsOutsideTheStateAreSkippedAndDuplicatesVisitedTwice) {
  // Ages 5 and -1 and ztypes 9 and -3 are passed over silently; age 0 is listed twice, so the one
  // valid cell, female age 0 ztype 1, gains 1 twice.
  HookProgram p = build({Hook{0, {target(HookOpKind::add, 1.0, {0, 5, -1, 0}, {1, 9, -3}, true, false)}}});
  Deme d(1, 2, false);
  ASSERT_EQ(ok_code(d.run(p)), 0);
  EXPECT_EQ(d.at(0, 0, 1), 2.0);
  EXPECT_EQ(d.at(0, 0, 0), 0.0);
}

TEST(TargetOps, NonFiniteTargetsAreRefused) {
  // Each parameter drives a count of 10 to infinity; scale 1e308 overflows when multiplied.
  for (auto [kind, p] : std::vector<std::pair<HookOpKind, double>>{
           {HookOpKind::set_count, kInf}, {HookOpKind::scale, 1e308}, {HookOpKind::add, kInf},
           {HookOpKind::subtract, -kInf}, {HookOpKind::remove_fraction, -kInf}}) {
    HookProgram prog = build({Hook{0, {target(HookOpKind::add, 1.0, {0}, {0}, false, true),
                                       target(kind, p, {0}, {0}, true, false)}}});
    Deme d(1, 1, false);
    d.at(0, 0, 0) = 10.0;
    const std::string msg = err_text(d.run(prog));
    EXPECT_NE(msg.find("would set a non-finite count at operation 1"), std::string::npos) << msg;
    EXPECT_EQ(d.at(0, 0, 0), 10.0);
    // The error stops the event at operation 1 and leaves the female at 10, while the male change
    // from operation 0 is kept.
    EXPECT_EQ(d.at(1, 0, 0), 1.0);  // the earlier op's change stays
  }
  // cap with an infinite limit keeps the count.
  HookProgram cap = build({Hook{0, {target(HookOpKind::cap, kInf, {0}, {0}, true, false)}}});
  Deme d(1, 1, false);
  d.at(0, 0, 0) = 10.0;
  ASSERT_EQ(ok_code(d.run(cap)), 0);
  EXPECT_EQ(d.at(0, 0, 0), 10.0);
}

// ---------------------------------------------------------------------------
// convert

Op convert_pairs(double p, std::vector<std::array<std::int64_t, 6>> pairs) {
  // A convert op given as explicit (sex, age, ztype) source and target pairs; the ztype form is
  // then not read.
  Op op = of_kind(HookOpKind::convert, p);
  op.pairs = std::move(pairs);
  return op;
}
Op convert_z(double p, std::int64_t sz, std::int64_t tz) {
  // A convert op that moves the share from one ztype to another with no pairs.
  Op op = of_kind(HookOpKind::convert, p);
  op.source_z = sz;
  op.target_z = tz;
  return op;
}

TEST(Convert, PairsDrawFromTheStateBeforeTheOp) {
  // Male age 0: two pairs move from ztype 0 to ztypes 1 and 2, and a third moves from ztype 1 back
  // to 0, all with share 0.25.
  HookProgram p = build({Hook{0, {convert_pairs(0.25, {{1, 0, 0, 1, 0, 1}, {1, 0, 0, 1, 0, 2},
                                                        {1, 0, 1, 1, 0, 0}})}}});
  Deme d(1, 3, false);
  d.at(1, 0, 0) = 8.0;
  d.at(1, 0, 1) = 4.0;
  ASSERT_EQ(ok_code(d.run(p)), 0);
  // Each share of the first source comes from its pre-op count 8; the third
  // pair draws from the pre-op 4 although the first pair added 2 to it.
  EXPECT_EQ(d.at(1, 0, 0), 8.0 - 2.0 - 2.0 + 1.0);
  EXPECT_EQ(d.at(1, 0, 1), 4.0 + 2.0 - 1.0);
  EXPECT_EQ(d.at(1, 0, 2), 2.0);
}

TEST(Convert, FemalesCarryTheirSpermAndMalesBecomeVirgins) {
  HookProgram p = build({Hook{0, {convert_pairs(0.5, {{0, 0, 0, 0, 1, 1}, {0, 1, 0, 1, 1, 0},
                                                       {1, 0, 1, 0, 0, 1}})}}});
  Deme d(2, 2, true);
  d.at(0, 0, 0) = 10.0;  // stored [4, 2], 4 virgins
  d.row(0, 0)[0] = 4.0;
  d.row(0, 0)[1] = 2.0;
  d.at(0, 1, 0) = 6.0;  // stored [6, 0]
  d.row(1, 0)[0] = 6.0;
  d.at(1, 0, 1) = 8.0;
  ASSERT_EQ(ok_code(d.run(p)), 0);
  // pair 1: female to female, sperm travels with the females
  EXPECT_EQ(d.at(0, 0, 0), 5.0);
  EXPECT_EQ(d.row(0, 0)[0], 2.0);
  EXPECT_EQ(d.row(0, 0)[1], 1.0);
  EXPECT_EQ(d.at(0, 1, 1), 5.0);
  EXPECT_EQ(d.row(1, 1)[0], 2.0);
  EXPECT_EQ(d.row(1, 1)[1], 1.0);
  // pair 2: females into a male cell: their sperm is dropped
  EXPECT_EQ(d.at(0, 1, 0), 3.0);
  EXPECT_EQ(d.row(1, 0)[0], 3.0);
  EXPECT_EQ(d.at(1, 1, 0), 3.0);
  // pair 3: males into a female cell arrive as virgins
  EXPECT_EQ(d.at(1, 0, 1), 4.0);
  EXPECT_EQ(d.at(0, 0, 1), 4.0);
  EXPECT_EQ(d.row(0, 1)[0], 0.0);
  EXPECT_EQ(d.row(0, 1)[1], 0.0);
}

TEST(Convert, PairOutsideTheStateFailsAndEarlierPairsStay) {
  for (const auto& bad : std::vector<std::array<std::int64_t, 6>>{
           {2, 0, 0, 1, 0, 0}, {1, 2, 0, 1, 0, 0}, {1, 0, 3, 1, 0, 0}, {1, 0, 0, -1, 0, 0},
           {1, 0, 0, 1, -1, 0}, {1, 0, 0, 1, 0, 3}}) {
    // The first pair moves 2 of the male count of 4 before the second, out-of-bounds pair fails,
    // and that move is not undone.
    HookProgram p = build({Hook{0, {convert_pairs(0.5, {{1, 0, 0, 1, 1, 0}, bad})}}});
    Deme d(2, 3, false);
    d.at(1, 0, 0) = 4.0;
    EXPECT_EQ(err_text(d.run(p)), "Op.convert selector mapping is outside state bounds");
    EXPECT_EQ(d.at(1, 0, 0), 2.0);
    EXPECT_EQ(d.at(1, 1, 0), 2.0);
  }
}

TEST(Convert, SameCellPairDrawsNothing) {
  HookProgram p = build({Hook{0, {convert_pairs(0.5, {{0, 0, 0, 0, 0, 0}})}}});
  Deme d(1, 1, true);
  d.at(0, 0, 0) = 7.3;
  d.row(0, 0)[0] = 2.1;
  const RngStream before = d.rng;
  // Stochastic mode is used so that any draw would change the stream, yet a pair whose source and
  // target are the same cell draws nothing.
  ASSERT_EQ(ok_code(d.run(p, 0, 0, true, false)), 0);
  EXPECT_EQ(d.at(0, 0, 0), 7.3);
  EXPECT_EQ(d.row(0, 0)[0], 2.1);
  EXPECT_EQ(d.rng, before);
}

TEST(Convert, TwoStochasticPairsFromOneSourceNeverOverdrawIt) {
  // Both shares come from the pre-op count, so together they may exceed it;
  // the live source never goes negative and nothing is created.
  for (int seed = 0; seed < 50; ++seed) {
    // Each pair draws from the pre-op 10 with share 0.9, so 50 seeds cover cases where the two
    // draws together exceed 10.
    HookProgram p = build({Hook{0, {convert_pairs(0.9, {{1, 0, 0, 1, 0, 1}, {1, 0, 0, 1, 0, 2}})}}});
    Deme d(1, 3, false);
    d.rng = seed_rng_stream(static_cast<std::uint64_t>(seed));
    d.at(1, 0, 0) = 10.0;
    ASSERT_EQ(ok_code(d.run(p, 0, 0, true, false)), 0);
    EXPECT_GE(d.at(1, 0, 0), 0.0);
    // The total of 10 is conserved: whatever cannot be taken from the live source is not added to
    // a target.
    EXPECT_EQ(d.at(1, 0, 0) + d.at(1, 0, 1) + d.at(1, 0, 2), 10.0);
  }
}

TEST(Convert, ZtypeFormDrawOrderAndSelfConversion) {
  for (bool continuous : {false, true}) {
    HookProgram p = build({Hook{0, {convert_z(0.3, 0, 1)}}});
    Deme d(2, 2, true);
    d.at(1, 0, 0) = 10.0;
    d.at(1, 1, 0) = 0.0;
    d.at(0, 0, 0) = 20.0;
    d.row(0, 0)[0] = 5.0;
    d.row(0, 0)[1] = 3.0;
    d.at(0, 1, 0) = 9.0;
    d.row(1, 0)[1] = 9.0;
    RngStream rng = d.rng;
    // Every age and both sexes of ztype 0 move to ztype 1 at share 0.3, drawn from the stream copy
    // in the interpreter's order.
    auto thin = [&](double n) { return binomial_by_mode(rng, n, 0.3, sampling_mode(true, continuous)); };
    // per age: the male cell, the female row in male-ztype order, the virgins
    const double m0 = thin(10.0), a0j0 = thin(5.0), a0j1 = thin(3.0), a0v = thin(12.0);
    const double m1 = thin(0.0), a1j0 = thin(0.0), a1j1 = thin(9.0), a1v = thin(0.0);
    ASSERT_EQ(ok_code(d.run(p, 0, 0, true, continuous)), 0);
    EXPECT_EQ(d.rng, rng);
    EXPECT_EQ(d.at(1, 0, 0), 10.0 - m0);
    EXPECT_EQ(d.at(1, 0, 1), m0);
    EXPECT_EQ(d.row(0, 1)[0], a0j0);
    EXPECT_EQ(d.row(0, 1)[1], a0j1);
    EXPECT_EQ(d.at(0, 0, 1), 0.0 + a0j0 + a0j1 + a0v);
    EXPECT_EQ(d.at(0, 0, 0), 20.0 - (0.0 + a0j0 + a0j1 + a0v));
    EXPECT_EQ(m1 + a1j0 + a1v, 0.0);
    EXPECT_EQ(d.row(1, 1)[1], a1j1);
    EXPECT_EQ(d.at(0, 1, 1), a1j1);

    // Converting a genotype to itself draws as usual but changes no bit.
    HookProgram self = build({Hook{0, {convert_z(0.3, 1, 1)}}});
    const auto counts = d.counts;
    const auto sperm = d.sperm;
    const RngStream before = d.rng;
    ASSERT_EQ(ok_code(d.run(self, 0, 0, true, continuous)), 0);
    EXPECT_EQ(d.counts, counts);
    EXPECT_EQ(d.sperm, sperm);
    // The draws advance the stream, yet moving a share of ztype 1 onto ztype 1 leaves counts and
    // rows unchanged.
    EXPECT_NE(d.rng, before);
  }
}

TEST(Convert, ZtypeFormExpectedModeAndOutOfRangeGenotypes) {
  HookProgram p = build({Hook{0, {convert_z(0.5, 0, 1)}}});
  Deme d(1, 2, false);
  d.at(0, 0, 0) = 6.0;
  d.at(1, 0, 0) = 4.0;
  ASSERT_EQ(ok_code(d.run(p)), 0);
  // Each sex moves half of ztype 0 to ztype 1: female 6 becomes 3 and 3, male 4 becomes 2 and 2.
  EXPECT_EQ(d.counts, (std::vector<double>{3.0, 3.0, 2.0, 2.0}));
  // A source or target ztype outside the state makes the op change nothing without failing, unlike
  // the pair form.
  for (auto [sz, tz] : std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 0}, {0, -1}}) {
    HookProgram q = build({Hook{0, {convert_z(0.5, sz, tz)}}});
    ASSERT_EQ(ok_code(d.run(q)), 0);
    EXPECT_EQ(d.counts, (std::vector<double>{3.0, 3.0, 2.0, 2.0}));
  }
}

TEST(Convert, SharesOutsideTheUnitIntervalAreRefused) {
  for (double share : {-0.1, 1.5, kNaN, kInf}) {
    HookProgram p = build({Hook{0, {convert_z(share, 0, 1)}}});
    Deme d(1, 2, false);
    d.at(1, 0, 0) = 4.0;
    const std::string msg = err_text(d.run(p));
    // The message starts with this fixed text and then the share. No count moves, because the
    // check comes before any transfer.
    EXPECT_EQ(msg.rfind("Op.convert share must lie in [0, 1], got ", 0), 0u) << msg;
    EXPECT_EQ(d.at(1, 0, 0), 4.0);
  }
  for (double share : {0.0, 1.0}) {
    HookProgram p = build({Hook{0, {convert_z(share, 0, 1)}}});
    Deme d(1, 2, false);
    d.at(1, 0, 0) = 4.0;
    ASSERT_EQ(ok_code(d.run(p)), 0);
    // The closed bounds are accepted: share 0 moves nothing and share 1 moves all 4.
    EXPECT_EQ(d.at(1, 0, 1), 4.0 * share);
  }
}

// ---------------------------------------------------------------------------
// clear_sperm

TEST(ClearSperm, OnlyFemaleEntriesInsideTheStateAct) {
  Op op = of_kind(HookOpKind::clear_sperm);
  // Only (0, 1, 1) is a female row inside the state; the male triple, age 5 and ztype -1 are
  // passed over.
  op.clears = {{1, 0, 0}, {0, 1, 1}, {0, 5, 0}, {0, 0, -1}};
  HookProgram p = build({Hook{0, {op}}});
  Deme d(2, 2, true);
  for (double& s : d.sperm) s = 1.0;
  d.at(0, 1, 1) = 3.0;
  const RngStream before = d.rng;
  ASSERT_EQ(ok_code(d.run(p, 0, 0, true, false)), 0);
  // With A = 2 and Z = 2, row(1, 1) occupies entries 6 and 7; clearing touches only stored sperm,
  // not the female count, and draws nothing.
  EXPECT_EQ(d.sperm, (std::vector<double>{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(d.at(0, 1, 1), 3.0);
  EXPECT_EQ(d.rng, before);
  // Without sperm storage, and without the op's closing offset, nothing happens.
  Deme none(2, 2, false);
  EXPECT_EQ(ok_code(none.run(p)), 0);
  // Without the op's end offset the op has no slice of triples, and it clears nothing instead of
  // failing.
  p.clear_offsets = {0};
  Deme again(2, 2, true);
  for (double& s : again.sperm) s = 1.0;
  EXPECT_EQ(ok_code(again.run(p)), 0);
  EXPECT_EQ(again.sperm, std::vector<double>(8, 1.0));
}

// ---------------------------------------------------------------------------
// Callback hooks

TEST(CallbackHooks, MissingCallableFailsAfterThePreCallbackCommit) {
  CommitFixture f;
  EcoContext ctx(f.bp, f.eco, f.gen, 2, 0, 5);
  Hook decl{1, {set_param(0, {lit(250.0)})}};
  Hook cb{1, {target(HookOpKind::set_count, 9.0, {0}, {0}, true, true)}};
  cb.slot = 0;
  // Both hooks belong to event 1: the set_param hook first, then a callback hook whose slot 0 has
  // no registered callable.
  HookProgram p = build({decl, cb});
  Deme d(1, 1, false);
  d.scratch = read_scalar_scratch(f.eco, 0);
  const std::string want =
      "hook program references callback 0 of event 1, but no such callback is registered";
  // The set_param hook's write is committed before the callback lookup fails, which is why the row
  // exists although the event returns an error.
  EXPECT_EQ(err_text(d.run(p, 1, 5, false, false, 0, &ctx)), want);
  ASSERT_EQ(ctx.journal.size(), 1u);
  EXPECT_EQ(ctx.journal[0], (EcoJournalRow{5, 0, 1000.0, 250.0, 2}));
  EXPECT_EQ(d.at(0, 0, 0), 0.0);  // the callback hook's ops never run

  // Four empty lists are still "no such callback"; without a context nothing
  // is committed.
  p.callables.resize(4);
  // Without a context nothing is committed, and the lookup fails as before.
  EXPECT_EQ(err_text(d.run(p, 1, 5)), want);
  // A slot of a callback hook that its deme selector skips is never looked up.
  p.deme_selector_types[1] = 1;
  p.deme_selector_data = {3};
  // Hook 1's selector range is now empty, and kind 1 with no data never runs, so its slot is never
  // looked up and the event succeeds at deme 4.
  p.deme_selector_offsets = {0, 0, 0};
  EXPECT_EQ(ok_code(d.run(p, 1, 5, false, false, 4)), 0);
}

// A callback runner that adds 1 to every count and returns slot + 7, so a test can see both that
// it ran and which slot it received.
Result<std::int32_t> fake_runner(const DemeCall& call, std::int64_t, std::uint64_t slot, void*) {
  for (double& x : call.individual_count) x += 1.0;
  return static_cast<std::int32_t>(slot + 7);
}

TEST(CallbackHooks, InstalledRunnerReceivesTheCallableAndItsCodeStops) {
  int dummy = 0;
  Hook cb{0, {}};
  cb.slot = 1;
  Hook later{0, {target(HookOpKind::set_count, 50.0, {0}, {0}, true, true)}};
  HookProgram p = build({cb, later});
  p.callables.resize(4);
  // The list at index 0, the event this hook belongs to, gets two entries so that slot 1 exists.
  p.callables[0].emplace_back(&dummy, nullptr);
  p.callables[0].emplace_back(&dummy, nullptr);
  set_callback_runner(&fake_runner);
  Deme d(1, 1, false);
  // The runner returns 1 + 7 = 8, which ends the event like a stop code, so the later set_count
  // never runs.
  EXPECT_EQ(ok_code(d.run(p)), 8);
  // The runner is global, so it is uninstalled before any other test runs an event.
  set_callback_runner(nullptr);
  EXPECT_EQ(d.counts, (std::vector<double>{1.0, 1.0}));  // the later hook did not run
}

// ---------------------------------------------------------------------------
// Malformed programs never read outside their columns

TEST(MalformedPrograms, BrokenEntriesFailTheEvent) {
  // A valid one-op program. Each block below breaks one column and expects the error to name that
  // column and the first index it lacks.
  auto base = [] {
    return build({Hook{0, {target(HookOpKind::add, 1.0, {0}, {0}, true, true)}}});
  };
  Deme d(1, 1, true);
  {
    HookProgram p = base();
    p.op_offsets = {0, 5};
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: op_types_data has no entry 1");
  }
  {
    HookProgram p = base();
    // A negative start offset is reported as such rather than read.
    p.op_offsets = {-3, 1};
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: op_types_data has no entry -3");
  }
  {
    HookProgram p = base();
    // Op 0 needs both mask entries 0 and 1.
    p.sex_masks_data = {1};
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: sex_masks_data has no entry 1");
  }
  {
    HookProgram p = base();
    p.age_offsets_data = {0, 9};
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: age_data has no entry 1");
  }
  {
    HookProgram p = base();
    // The condition offsets lack op 0's end offset, entry 1.
    p.condition_offsets_data = {0};
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: condition_offsets_data has no entry 1");
  }
  {
    HookProgram p = base();
    p.deme_selector_types.clear();
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: deme_selector_types has no entry 0");
  }
  {
    HookProgram p = base();
    p.hook_offsets = {0};
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: hook_offsets has no entry 1");
  }
  {
    HookProgram p = build({Hook{0, {convert_pairs(0.5, {{1, 0, 0, 0, 0, 0}})}}});
    p.convert_target_coords.pop_back();
    // Pair 0's target triple needs entries 0 to 2, and entry 2 was removed.
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: convert_target_coords has no entry 2");
    p.convert_offsets = {};  // no pairs: the ztype form needs its genotypes
    p.convert_source_z.clear();
    EXPECT_EQ(err_text(d.run(p)), "hook program is malformed: convert_source_z has no entry 0");
  }
  {
    Op op = of_kind(HookOpKind::clear_sperm);
    op.clears = {{0, 0, 0}};
    HookProgram p = build({Hook{0, {op}}});
    // An offset range near the int64 maximum must be rejected without overflow and without walking
    // it.
    p.clear_offsets = {std::numeric_limits<std::int64_t>::max() - 1,
                       std::numeric_limits<std::int64_t>::max()};
    const std::string msg = err_text(d.run(p));
    EXPECT_EQ(msg.rfind("hook program is malformed: clear_coords has no entry", 0), 0u) << msg;
  }
}

TEST(MalformedPrograms, StateShorterThanTheDimensionsIsRefused) {
  HookProgram p = build({Hook{0, {target(HookOpKind::add, 1.0, {0}, {0}, true, true)}}});
  // Two ages, one ztype and two sexes need 4 counts; only 3 are given.
  std::vector<double> counts(3, 0.0);
  std::vector<double> sperm;
  RngStream rng = seed_rng_stream(1);
  ScalarScratch s{};
  const DemeCall call{.program = p,
                      .rng = rng,
                      .individual_count = counts,
                      .sperm_storage = sperm,
                      .n_ages = 2,
                      .n_ztypes = 1,
                      .scratch = s.span()};
  auto r = execute_event(call, 0);
  EXPECT_EQ(err_text(r), "hook state does not match the model dimensions");
}

}  // namespace
}  // namespace vessa
