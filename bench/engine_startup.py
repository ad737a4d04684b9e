#!/usr/bin/env python3
"""Start-up of the two roles, each beside its floor, in one run.

Management process: `vellmora --vellmora-engine` with empty standard input
(it reads its launch line, finds the end of input and exits 1) against
bench_engine_floor, a program linked with only the libraries that process
needs, which reads standard input and exits.

Desktop role: `vellmora` started where no display can be opened, so it loads
its desktop library and the display libraries, initialises them and stops at
the shell's build; against the same start of bench_desktop_one_executable,
the same desktop role linked into one executable as the product was built
before its roles moved into libraries. Skipped when that program was
not built.

Figures are medians over --runs starts: wall time, and the peak resident
memory of the child (getrusage of the reaped process).

    python3 bench/engine_startup.py [--build build] [--runs 40]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv, env):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)  # reaped above
    return wall, usage.ru_maxrss / 1024.0, child.returncode  # KiB -> MiB


def measure_pair(first, second, runs, env):
    """Runs the two programs in turn, so that a load on the machine weighs
    on both alike; returns (median wall, median peak, exit codes) of each,
    and the median of the second's wall time over the first's in each turn
    (steadier than the ratio of the medians when the load drifts)."""
    results = ([], []), ([], [])
    codes = set(), set()
    for _ in range(runs):
        for i, argv in enumerate((first, second)):
            wall, peak, code = run_once(argv, env)
            results[i][0].append(wall)
            results[i][1].append(peak)
            codes[i].add(code)
    paired = statistics.median(b / a for a, b in zip(results[0][0], results[1][0]))
    return [(statistics.median(w), statistics.median(p), c) for (w, p), c in zip(results, codes)], paired


def row(name, wall, peak, codes):
    print(f"  {name:<34} {wall * 1000:8.1f} ms {peak:8.1f} MiB   exit {sorted(codes)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=40)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    vellmora = os.path.join(build, "vellmora")
    floor = os.path.join(build, "bench", "bench_engine_floor")
    one = os.path.join(build, "bench", "bench_desktop_one_executable")
    for path in (vellmora, floor):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build first (scripts/build)")

    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_RUNTIME_DIR=home)

        print(f"management process start-up, median of {args.runs}")
        ((floor_wall, floor_peak, floor_codes), (eng_wall, eng_peak, eng_codes)), eng_paired = measure_pair(
            [floor], [vellmora, "--vellmora-engine"], args.runs, env)
        row("floor (bench_engine_floor)", floor_wall, floor_peak, floor_codes)
        row("vellmora --vellmora-engine", eng_wall, eng_peak, eng_codes)
        print(f"  ratio: wall {eng_wall / floor_wall:.2f}x (paired {eng_paired:.2f}x),"
              f" peak memory {eng_peak / floor_peak:.2f}x  (target: at most 1.5x each)")

        if os.access(one, os.X_OK):
            print(f"desktop role start-up to the shell's build without a display, median of {args.runs}")
            ((one_wall, one_peak, one_codes), (new_wall, new_peak, new_codes)), new_paired = measure_pair(
                [one], [vellmora], args.runs, env)
            row("one executable (old layout)", one_wall, one_peak, one_codes)
            row("vellmora + its desktop library", new_wall, new_peak, new_codes)
            print(f"  ratio: wall {new_wall / one_wall:.2f}x (paired {new_paired:.2f}x),"
                  f" peak memory {new_peak / one_peak:.2f}x  (target: not above 1x beyond noise)")


if __name__ == "__main__":
    main()
