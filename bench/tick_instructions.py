"""Instructions per EngineSession.tick() from the fixed states of compare.py,
counted by callgrind: a before/after measure that a busy machine does not
disturb.

For each point (size, mode, state) a subprocess runs under
`valgrind --tool=callgrind`, loads the fixed state into a session and runs
BATCHES batches of BATCH ticks, each restarted from the state and stream
(restore_state() of one snapshot_state(), as compare.py does). The count is
the inclusive cost, as callgrind_annotate reports it, of the outermost
function of the tick's binding (the largest among the functions whose name
holds "tick_body", not "current_tick_body"), divided by the number of ticks:
neither the interpreter's start, the restores nor the Python loop weigh in.
The states are built once, natively, and handed to the subprocesses in a
temporary file (or read with --load-states).

    PYTHONPATH=build/release .venv/bin/python bench/tick_instructions.py
        [--load-states FILE] [--save-counts FILE] [--baseline-counts FILE]
        [--points 8x10,16x36] [--modes expected,integer]

--save-counts writes the counts to a JSON file; --baseline-counts reads one
(from another build, same states) and adds this build's count over that one's.
A module whose tick binding has another name counts nothing: the row says so.
Slow (a few seconds per point under valgrind), so `make bench` leaves it out.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

BATCHES = 2
BATCH = 10


def worker(states_file, n_ages, n_alleles, mode, state):
    import numpy as np

    from compare import EngineSide

    data = np.load(states_file)
    fixed = (data[f"{n_ages}_{n_alleles}_{state}_ind"], data[f"{n_ages}_{n_alleles}_{state}_sperm"])
    side = EngineSide(n_ages, n_alleles, mode == "integer", fixed)
    for _ in range(BATCHES):
        side.restore()
        side.batch(BATCH)


def count(states_file, n_ages, n_alleles, mode, state):
    """Instructions per tick at one point, or None when nothing was counted."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
               sys.executable, __file__, "--worker", states_file, str(n_ages),
               str(n_alleles), mode, state]
        env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
        subprocess.run(cmd, env=env, check=True, capture_output=True)
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                                 str(out)], check=True, capture_output=True, text=True).stdout
    total = 0
    for line in report.splitlines():
        if "tick_body" in line and "current_tick_body" not in line:
            match = re.match(r"\s*([\d,]+)", line)
            if match:
                total = max(total, int(match.group(1).replace(",", "")))
    return total / (BATCHES * BATCH) if total else None


def main():
    from compare import MODES, SIZES, STATES, all_states, save_states

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--load-states", metavar="FILE")
    parser.add_argument("--save-counts", metavar="FILE")
    parser.add_argument("--baseline-counts", metavar="FILE")
    parser.add_argument("--points", help="sizes as AxZ, comma-separated (default: all)")
    parser.add_argument("--modes", help="comma-separated (default: expected,integer)")
    args = parser.parse_args()
    baseline = None
    if args.baseline_counts:
        with open(args.baseline_counts) as f:
            baseline = json.load(f)
    wanted_sizes = set(args.points.split(",")) if args.points else None
    wanted_modes = set(args.modes.split(",")) if args.modes else None
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        states_file = args.load_states
        if states_file is None:
            states_file = str(Path(tmp) / "states.npz")
            save_states(states_file, all_states())
        print(f"instructions per EngineSession.tick() from fixed states (callgrind, "
              f"{BATCHES} batches of {BATCH} ticks, each restarted from the state)")
        header = f"{'ages x genotypes':>17} {'mode':>9} {'state':>8} {'instructions':>13}"
        if baseline is not None:
            header += f" {'x base':>7}"
        print(header)
        print("-" * len(header))
        for A, a in SIZES:
            Z = a * (a + 1) // 2
            if wanted_sizes and f"{A}x{Z}" not in wanted_sizes:
                continue
            for mode, _ in MODES:
                if wanted_modes and mode not in wanted_modes:
                    continue
                for state in STATES:
                    n = count(states_file, A, a, mode, state)
                    key = f"{A}x{Z} {mode} {state}"
                    if n is None:
                        print(f"{f'{A} x {Z}':>17} {mode:>9} {state:>8}  nothing counted "
                              f"(no function named like tick_body)")
                        continue
                    counts[key] = n
                    line = f"{f'{A} x {Z}':>17} {mode:>9} {state:>8} {n:>13,.0f}"
                    if baseline is not None:
                        line += (f" {n / baseline[key]:>6.3f}x" if key in baseline
                                 else f" {'-':>7}")
                    print(line, flush=True)
    if args.save_counts:
        with open(args.save_counts, "w") as f:
            json.dump(counts, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        _, _, states_file, A, a, mode, state = sys.argv
        worker(states_file, int(A), int(a), mode, state)
    else:
        main()
