"""Leak soak: many calls of every cheap entry point (also the ones that
raise) and long runs into a bound history store under ``max_rows``.

For each entry point it prints the resident memory before and after the
calls (after a warm-up, so that allocator pools are already grown) and the
reference counts of the input objects before and after. A growth beyond
allocator noise, or a changed reference count, is flagged and makes the
script exit with status 1.

    make soak                      # 10^6 calls per entry point
    python bench/soak.py --calls 10000 --runs 2   # a quick look
"""
import argparse
import gc
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from conftest import _blueprint, _build_program, _params  # noqa: E402

import _vessa_core as core  # noqa: E402

NOISE_KIB = 2048  # growth below this is allocator noise


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Raises:
    def __index__(self):
        raise LookupError("soak")

    __float__ = __index__


def entry_points():
    """(name, callable, inputs whose reference counts must not move)."""
    s = core.EngineSession(_blueprint(stochastic=True), _params(), seed=3)
    h = core.HistoryStore(25, (1, 2, 3, 2), True, max_rows=8)
    obs = core.HistoryStore(7, (1, 2, 3, 2), False)
    obs.configure_observation(np.ones(12), [0], False, False)
    log = core.ParameterLog()
    h.bind_log(log)
    h.append(np.arange(25, dtype=np.float64).reshape(1, 25))
    snap = s.snapshot_state()
    ind, sperm = np.full(12, 10.0), np.zeros(12)
    ind_list = ind.tolist()
    mask = np.ones(12)
    writes = {"sex_ratio": 0.5, "carrying_capacity": 900.0}
    bad_writes = {"sex_ratio": 7.0}
    fert = [0.0, 1.0, 1.0]
    slots = {"a": 1, "b": np.ones(3)}
    raising = Raises()
    row = (1, "k", 1.0, 2.0)
    tensor = np.ones((2, 2))
    meiosis, fusion = np.full((2, 2, 2), 0.5), np.full((2, 2, 2), 0.5)
    bp, p = _blueprint(), _params()
    counts4, sperm4 = np.full((2, 2, 3, 2), 5.0), np.zeros((2, 3, 2, 2))
    indptr, dest, w = np.array([0, 1, 2]), np.array([1, 0]), np.ones(2)
    rate = np.full(12, 0.1)
    program = _build_program(_build_program.hook("first", _build_program.op("scale", 1.0)))
    eq = (1000.0, 50.0, 0.5, np.full((2, 3), 0.9), np.ones(3), np.ones(3), np.ones(3), 1, 3,
          False, False)

    def expect(exc, fn):
        def call():
            try:
                fn()
            except exc:
                return
            raise AssertionError("expected a refusal")
        return call

    extra = []
    if hasattr(core, "DiscreteEngineSession"):
        d = core.DiscreteEngineSession(_blueprint(n_ages=2, discrete_generation=True,
                                                  stochastic=True, extreme_speed_mode=2),
                                       _params(n_ages=2), seed=4)
        dsnap = d.snapshot_state()
        extra += [
            ("DiscreteEngineSession.tick(wf)", lambda: d.tick(True), []),
            ("DiscreteEngineSession.snapshot+restore",
             lambda: d.restore_state(*dsnap), list(dsnap)),
            ("DiscreteEngineSession.set_state (raises)",
             expect(ValueError, lambda: d.set_state(ind_list, 0)), [ind_list]),
        ]
    if hasattr(core, "HeterogeneousSpatialEngineSession"):
        from conftest import _spatial
        sp = _spatial(4, bp_kwargs=dict(stochastic=True), seed=2)
        sp_ind, sp_sperm = np.full((4, 2, 3, 2), 20.0), np.zeros((4, 3, 2, 2))
        extra += [
            ("HeterogeneousSpatialEngineSession.run_tick", sp.run_tick, []),
            ("HeterogeneousSpatialEngineSession.set_state",
             lambda: sp.set_state(sp_ind, sp_sperm, 0), [sp_ind, sp_sperm]),
            ("HeterogeneousSpatialEngineSession.counts (raises)",
             expect(ValueError, lambda: sp.counts(9)), []),
            ("HeterogeneousSpatialEngineSession.ecology_columns_snapshot",
             sp.ecology_columns_snapshot, []),
        ]
    return extra + [
        ("EngineSession.counts", s.counts, []),
        ("EngineSession.adult_counts", s.adult_counts, []),
        ("EngineSession.execution_state", s.execution_state, []),
        ("EngineSession.state_snapshot", s.state_snapshot, []),
        ("EngineSession.snapshot_state", s.snapshot_state, []),
        ("EngineSession.get_scalar", lambda: s.get_scalar("sex_ratio"), []),
        ("EngineSession.get_scalar (raises)", expect(KeyError, lambda: s.get_scalar("nope")), []),
        ("EngineSession.get_tensor", lambda: s.get_tensor("offspring_tensor"), []),
        ("EngineSession.get_custom_slots", s.get_custom_slots, []),
        ("EngineSession.apply", lambda: s.apply(writes), [writes]),
        ("EngineSession.apply (raises)", expect(ValueError, lambda: s.apply(bad_writes)), [bad_writes]),
        ("EngineSession.tensor_write", lambda: s.tensor_write("fertility", fert), [fert]),
        ("EngineSession.set_custom_slots", lambda: s.set_custom_slots(slots), [slots]),
        ("EngineSession.set_state", lambda: s.set_state(ind_list, sperm, 0), [ind_list, sperm]),
        ("EngineSession.set_state (raises)",
         expect(ValueError, lambda: s.set_state(ind_list[:-1], sperm, 0)), [ind_list, sperm]),
        ("EngineSession.restore_state", lambda: s.restore_state(*snap), list(snap)),
        ("EngineSession.restore_state (raises)",
         expect(ValueError, lambda: s.restore_state(snap[0], ind[:5], *snap[2:])), [ind]),
        ("EngineSession.reseed (raises)", expect(LookupError, lambda: s.reseed(raising)), [raising]),
        ("EngineSession.tick", lambda: s.tick(0), []),
        ("EngineSession.set_hook_program", lambda: s.set_hook_program(program), [program]),
        ("EngineSession.observe_current", lambda: s.observe_current(mask, [0], False, False), [mask]),
        ("EngineSession.drain_eco_journal", s.drain_eco_journal, []),
        ("HistoryStore.len", lambda: len(h), []),
        ("HistoryStore.query", h.query, []),
        ("HistoryStore.ticks+boundaries", lambda: (h.ticks(), h.boundaries()), []),
        ("HistoryStore.row (raises)", expect(ValueError, lambda: h.row(999)), []),
        ("HistoryStore.append (raises)", expect(ValueError, lambda: h.append(tensor)), [tensor]),
        ("HistoryStore.observe", lambda: (h.observe(obs), obs.clear()), []),
        ("ParameterLog.append+rollback", lambda: (log.append(row), log.rollback(0)), [row]),
        ("ParameterLog.append_value+details",
         lambda: (log.append_value(1, "t", tensor, None, "e", 0), log.details(), log.clear()),
         [tensor]),
        ("ParameterLog.append (raises)", expect(TypeError, lambda: log.append(list(row))), []),
        ("compute_offspring_tensor", lambda: core.compute_offspring_tensor(meiosis, fusion),
         [meiosis, fusion]),
        ("equilibrium_metrics", lambda: core.equilibrium_metrics(bp, p), [bp, p]),
        ("equilibrium_metrics_flat", lambda: core.equilibrium_metrics_flat(*eq), list(eq)),
        ("project_observation", lambda: core.project_observation(ind, mask, (1, 2, 3, 2), [0],
                                                                 False, False), [ind, mask]),
        ("migrate_csr_deterministic", lambda: core.migrate_csr_deterministic(
            counts4, sperm4, indptr, dest, w, rate, False), [counts4, sperm4, indptr, rate]),
        ("migrate_csr_stochastic", lambda: core.migrate_csr_stochastic(
            counts4, sperm4, indptr, dest, w, rate, 5, True), [counts4, sperm4, indptr, rate]),
        ("EngineSession() (raises)", expect(ValueError, lambda: core.EngineSession(
            _blueprint(n_ages=4), p)), [p]),
    ]


def counted(inputs):
    """Inputs whose reference counts can move (immortal objects cannot)."""
    return [x for x in inputs if sys.getrefcount(x) < 2**30]


def soak_calls(n_calls):
    print(f"{'entry point':58} {'calls':>9} {'RSS before':>11} {'RSS after':>10} {'growth':>8}  refcounts")
    bad = 0
    for name, fn, inputs in entry_points():
        inputs = counted(inputs)
        for _ in range(min(10_000, n_calls)):
            fn()
        gc.collect()
        refs = [sys.getrefcount(x) for x in inputs]
        before = rss_kib()
        t = time.perf_counter()
        for _ in range(n_calls):
            fn()
        gc.collect()
        after = rss_kib()
        refs_after = [sys.getrefcount(x) for x in inputs]
        growth = after - before
        flag = "" if growth < NOISE_KIB and refs == refs_after else "  <-- GROWTH"
        bad += bool(flag)
        print(f"{name:58} {n_calls:>9} {before:>8} KiB {after:>7} KiB {growth:>5} KiB  "
              f"{refs}->{refs_after} ({time.perf_counter() - t:.1f}s){flag}")
    return bad


def soak_runs(n_runs, ticks):
    bp = _blueprint(stochastic=True)
    p = _params()
    op, hook = _build_program.op, _build_program.hook
    program = _build_program(hook("early", op("set_param", param_id=0,
                                               rpn=[("scalar", 0), 1.0001, "*"], every=3)))
    s = core.EngineSession(bp, p, seed=1)
    s.set_hook_program(program)
    h = core.HistoryStore(25, (1, 2, 3, 2), True, max_rows=100)
    log = core.ParameterLog()
    h.bind_log(log)
    s.bind_history(h)
    refs = [sys.getrefcount(x) for x in (bp, p, program, h, log)]
    s.run(ticks, 1)
    log.clear()
    gc.collect()
    before = rss_kib()
    t = time.perf_counter()
    for _ in range(n_runs):
        s.run(ticks, 1)
        log.clear()  # the log is unbounded by design; the store is not
    gc.collect()
    after = rss_kib()
    refs_after = [sys.getrefcount(x) for x in (bp, p, program, h, log)]
    growth = after - before
    flag = "" if growth < NOISE_KIB and refs == refs_after else "  <-- GROWTH"
    print(f"\n{n_runs} bound runs of {ticks} ticks (record every tick, max_rows=100): "
          f"RSS {before} KiB -> {after} KiB ({growth:+} KiB), rows retained {len(h)}, "
          f"refcounts {refs}->{refs_after} ({time.perf_counter() - t:.1f}s){flag}")
    return int(bool(flag))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--ticks", type=int, default=10_000)
    args = ap.parse_args()
    start = rss_kib()
    bad = soak_calls(args.calls) + soak_runs(args.runs, args.ticks)
    print(f"\nresident memory: {start} KiB at start, {rss_kib()} KiB at end; "
          f"{bad} entry point(s) flagged")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
