"""Two builds of the module side by side: EngineSession.tick() rates of
compare.py's points, timed in interleaved rounds from the same saved states.

Each round runs one subprocess per build, in alternating order (A then B,
then B then A), and each subprocess times every point of compare.py once
(its fixed-state rate: batches restarted from the state, median of its
repeats). A point's figure is the median over the rounds, so drift of the
machine's load during the comparison weighs on both builds alike. The states
come from compare.py --save-states, so both builds tick from the same bits.

    .venv/bin/python bench/ab_ticks.py --states FILE --a DIR_A --b DIR_B [--rounds 5]
        [--points 16x36,8x10] [--modes expected,integer]

DIR_A and DIR_B are directories holding a built _vessa_core module (for
example build/release of two checkouts). The table gives both medians and
B over A, both as the ratio of the medians and as the median of each
round's own ratio ("paired": the two runs of a round are adjacent in time,
so a change of the machine's load between rounds cancels); a ratio below 1
means B is slower. Time the same build against itself (a copy at a path of
the same length) to see the noise of the machine.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

WORKER = """
import json, sys
sys.path.insert(0, {here!r})
from compare import EngineSide, MODES, STATES, all_states, fixed_state_rate
from bench import SIZES, locus_tables
states = all_states({states!r})
rates = {{}}
for A, a in SIZES:
    Z = locus_tables(a)[2]
    if {points!r} and f"{{A}}x{{Z}}" not in {points!r}:
        continue
    for mode, stochastic in MODES:
        if {modes!r} and mode not in {modes!r}:
            continue
        for name in STATES:
            rates[f"{{A}}x{{Z}} {{mode}} {{name}}"] = fixed_state_rate(
                EngineSide(A, a, stochastic, states[A, a, name]))
print(json.dumps(rates))
"""


def one_run(module_dir, states, points, modes):
    env = dict(os.environ, PYTHONPATH=str(Path(module_dir).resolve()), OPENBLAS_NUM_THREADS="1")
    code = WORKER.format(here=str(HERE), states=str(Path(states).resolve()),
                         points=points, modes=modes)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--states", required=True)
    parser.add_argument("--a", required=True, help="directory of build A (the reference)")
    parser.add_argument("--b", required=True, help="directory of build B")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--points", default="", help="sizes to time, e.g. 16x36,8x10 (all)")
    parser.add_argument("--modes", default="", help="modes to time, e.g. expected (both)")
    args = parser.parse_args()
    points = [p for p in args.points.split(",") if p]
    modes = [m for m in args.modes.split(",") if m]
    runs = {"a": [], "b": []}
    for r in range(args.rounds):
        order = ("a", "b") if r % 2 == 0 else ("b", "a")
        for side in order:
            runs[side].append(one_run(getattr(args, side), args.states, points, modes))
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    print(f"EngineSession.tick() ticks/s, median of {args.rounds} interleaved rounds "
          f"(A = {args.a}, B = {args.b})")
    header = f"{'point':>26} {'A':>10} {'B':>10} {'B / A':>7} {'paired':>7}"
    print(header)
    print("-" * len(header))
    for key in runs["a"][0]:
        a = statistics.median(run[key] for run in runs["a"])
        b = statistics.median(run[key] for run in runs["b"])
        paired = statistics.median(rb[key] / ra[key] for ra, rb in zip(runs["a"], runs["b"]))
        print(f"{key:>26} {a:>10.0f} {b:>10.0f} {b / a:>6.3f}x {paired:>6.3f}x")


if __name__ == "__main__":
    main()
