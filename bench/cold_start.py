#!/usr/bin/env python3
"""The desktop application's cold start to its window's map, beside a floor.

Client: the product executable (build/vellmora, with the GeoIP data beside
it, as a release lays it out), started with a fresh home each time (its own
XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME, so the data folder and
the web view's folders are made afresh), on a session bus with an unlocked
gnome-keyring as a user's desktop has (setup reads the saved login there).
Floor: bench_bare_webview_copy --setup-copy, a bare WebKitGTK window of the same
size that, with its web view made and its page loading, reads the same
GeoIP file, takes its SHA-256, writes it into a fresh folder, syncs and
renames it and syncs the folder, and then shows itself: what no client can
start without.

Each is started --runs times, alternately (client, floor, client, ...),
after one unmeasured start of each, on the same display (with --also the
clients of other builds take their turns beside it, e.g. the build before a
change, so both are measured beside the same floor in one run); "cold" means a
fresh process: the page cache is warm (the executable, its libraries and
the GeoIP file were read moments before). The time is from just before
exec (time.monotonic()) to the moment the X server reports the process's
top-level window mapped (bench_map_watch listens for MapNotify on the root
window; no polling). After each start the process is ended with SIGTERM,
and the next one starts when it and every process it started are gone.
Printed: the medians, the spread (lowest-highest) and the ratio of the
medians, and the ratio's own spread over the runs paired in order.

With --marks the client must come from a build whose C++ flags define
VELLMORA_STARTUP_MARKS (the product build compiles the marks out and keeps
no log), e.g.

    BUILD_DIR=build-marks CMAKE_ARGS=-DCMAKE_CXX_FLAGS=-DVELLMORA_STARTUP_MARKS \\
        TARGETS="vellmora bench_bare_webview_copy bench_map_watch" bash scripts/build
    python3 bench/cold_start.py --build build-marks --marks

and the run also prints, for each stage the client marks (its own stages
in main, the shell and every setup step), the median time from exec at
which it ended and the median time it took, so that the client's time over
the floor is split by stage.

The whole run goes into a network namespace of its own with loopback only
where that is allowed (root), so the client's first update check and
background tick find no network at once instead of reaching for the
service; then under Xvfb (unless --display-kept and a display is set) and
a session bus of its own.

    flock /work/bench.lock taskset -c 6,7 python3 bench/cold_start.py [--build build] [--runs 10]
        [--also OTHER_BUILD] [--marks] [--home-root DIR]
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MARKER = "VELLMORA_BENCH_COLD_INNER"
MARK_PREFIX = "vellmora-startup "


def descendants(pid):
    """Every process below `pid`."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        parents[int(name)] = int(text.rsplit(")", 1)[1].split()[1])
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Watcher:
    """bench_map_watch: the map of each top-level window, by pid."""

    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.fd = self.process.stdout.fileno()
        self.pending = b""
        if self.next_line(None) != "ready":
            sys.exit("bench_map_watch did not start")

    def next_line(self, process):
        while b"\n" not in self.pending:
            # The wait is for the watcher's output; the time-out only lets a
            # process that ended without a window be noticed.
            ready, _, _ = select.select([self.fd], [], [], 1.0)
            if not ready:
                if process is not None and process.poll() is not None:
                    sys.exit("the process ended (status %s) before its window was mapped"
                             % process.returncode)
                continue
            chunk = os.read(self.fd, 4096)
            if not chunk:
                sys.exit("bench_map_watch ended")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def map_of(self, pid, process):
        """Monotonic seconds at which `pid` mapped a top-level window."""
        while True:
            seen, window_pid, _ = self.next_line(process).split()
            if int(window_pid) == pid:
                return int(seen) / 1e9

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def stop(process):
    """Ends `process` and waits until it and all it started are gone."""
    below = descendants(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for pid in below:
        deadline = time.monotonic() + 30
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def start_once(argv, env, watcher, errors):
    begun = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=errors)
    mapped = watcher.map_of(process.pid, process)
    stop(process)
    return begun, mapped


def read_marks(path, begun):
    """[(stage, seconds from exec)] from a client's error stream."""
    marks = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(MARK_PREFIX):
                at, stage = line[len(MARK_PREFIX):].rstrip("\n").split(" ", 1)
                marks.append((stage, int(at) / 1e9 - begun))
    return marks


def spread(values):
    return "%.0f-%.0f" % (min(values), max(values))


def fresh_env(home, prefix):
    """The environment of a start whose data, configuration and cache
    folders are new ones under `home`, named `prefix` + data, config, cache."""
    return dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1",
                XDG_DATA_HOME=os.path.join(home, prefix + "data"),
                XDG_CONFIG_HOME=os.path.join(home, prefix + "config"),
                XDG_CACHE_HOME=os.path.join(home, prefix + "cache"))


def start_client(program, home, watcher, marks_wanted):
    """One start of the client `program` with a fresh home under `home`:
    (ms to the map, [(stage, seconds from exec)])."""
    os.makedirs(home)
    env = fresh_env(home, "")
    err_path = os.path.join(home, "client.err")
    with open(err_path, "w") as errors:
        begun, mapped = start_once([program], env, watcher, errors)
    with open(err_path, encoding="utf-8", errors="replace") as f:
        unexpected = [l for l in f if not l.startswith(MARK_PREFIX) and "CRITICAL" in l]
    if unexpected:
        sys.exit("the client reported:\n" + "".join(unexpected))
    stages = read_marks(err_path, begun)
    if marks_wanted and not stages:
        sys.exit("%s printed no start-up marks: build it with "
                 "-DCMAKE_CXX_FLAGS=-DVELLMORA_STARTUP_MARKS" % program)
    return 1000 * (mapped - begun), stages + [("window mapped", mapped - begun)]


def run(builds, runs, marks_wanted, home_root):
    """`builds`: the client's build, then any others measured beside it."""
    build = builds[0]
    floor = os.path.join(build, "bench", "bench_bare_webview_copy")
    geoip = os.path.join(build, "geoip.metadb")
    root = tempfile.mkdtemp(prefix="vellmora-cold-", dir=home_root)
    watcher = Watcher(os.path.join(build, "bench", "bench_map_watch"))
    client_ms = [[] for _ in builds]
    stage_runs = [[] for _ in builds]
    floor_ms, floor_stage_runs = [], []
    try:
        for number in range(runs + 1):
            home = os.path.join(root, "run-%d" % number)
            os.makedirs(home)
            # The clients in turn, then the floor.
            order = builds if number % 2 == 0 else list(reversed(builds))
            measured = {}
            for which in order:
                index = builds.index(which)
                measured[index] = start_client(os.path.join(which, "vellmora"),
                                               os.path.join(home, "client-%d" % index), watcher,
                                               marks_wanted)
            copy_folder = os.path.join(home, "floor")
            os.makedirs(copy_folder)
            floor_env = fresh_env(home, "floor-")
            floor_err = os.path.join(home, "floor.err")
            with open(floor_err, "w") as errors:
                floor_begun, floor_mapped = start_once([floor, "--setup-copy", geoip, copy_folder],
                                                       floor_env, watcher, errors)
            floor_stages = read_marks(floor_err, floor_begun)
            shutil.rmtree(home, ignore_errors=True)
            if number == 0:
                continue  # the unmeasured first start of each
            for index in range(len(builds)):
                client_ms[index].append(measured[index][0])
                stage_runs[index].append(measured[index][1])
            floor_ms.append(1000 * (floor_mapped - floor_begun))
            floor_stage_runs.append(floor_stages + [("floor: window mapped", floor_mapped - floor_begun)])
    finally:
        watcher.stop()
        shutil.rmtree(root, ignore_errors=True)

    f = statistics.median(floor_ms)
    print("cold start to the window mapped, %d runs each, alternately (page cache warm):" % runs)
    print("  floor (bare window + copy)   median %5.0f ms  (%s)" % (f, spread(floor_ms)))
    print("  floor:  " + " ".join("%.0f" % v for v in floor_ms))
    for index, which in enumerate(builds):
        values = client_ms[index]
        c = statistics.median(values)
        ratios = [a / b for a, b in zip(values, floor_ms)]
        print("  client %s (fresh home)" % os.path.basename(which))
        print("      median %5.0f ms  (%s); ratio of the medians %.2fx; paired runs %.2f-%.2fx;"
              " over the floor %.0f ms" % (c, spread(values), c / f, min(ratios), max(ratios), c - f))
        print("      " + " ".join("%.0f" % v for v in values))
    if marks_wanted:
        for index, which in enumerate(builds):
            print("the stages of client %s (median ms from exec at the stage's end; median ms it"
                  " took):" % os.path.basename(which))
            stage_table(stage_runs[index])
    print("the floor's stages:")
    stage_table(floor_stage_runs)


def stage_table(runs):
    names = [stage for stage, _ in runs[0]]
    for index, name in enumerate(names):
        at, took = [], []
        for stages in runs:
            if len(stages) > index and stages[index][0] == name:
                at.append(1000 * stages[index][1])
                took.append(1000 * (stages[index][1] - (stages[index - 1][1] if index else 0)))
        print("  %-40s %7.1f %7.1f  (%s)" % (name, statistics.median(at), statistics.median(took),
                                             spread(took)))


def isolated(command):
    if os.geteuid() == 0 and shutil.which("unshare") and \
            subprocess.call(["unshare", "-n", "true"], stderr=subprocess.DEVNULL) == 0:
        return ["unshare", "-n", "bash", "-c", 'ip link set lo up && exec "$@"', "isolated"] + command
    return command


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--also", action="append", default=[],
                        help="another build whose client is measured in the same turns"
                        " (e.g. the build before a change); may be repeated")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--marks", action="store_true",
                        help="split the client's time by the stages it marks (a marks build)")
    parser.add_argument("--home-root", default=None,
                        help="where the fresh homes go (default: the temporary folder)")
    parser.add_argument("--display-kept", action="store_true",
                        help="use the display already set instead of a private Xvfb")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    builds = [build] + [os.path.abspath(other) for other in args.also]
    for program in ("vellmora", "geoip.metadb", "bench/bench_bare_webview_copy", "bench/bench_map_watch"):
        if not os.path.exists(os.path.join(build, program)):
            sys.exit("missing %s: build first (scripts/build)" % os.path.join(build, program))
    for other in builds[1:]:
        if not os.path.exists(os.path.join(other, "vellmora")):
            sys.exit("missing %s" % os.path.join(other, "vellmora"))
    if not os.environ.get(MARKER):
        inner = ["dbus-run-session", "--", "/usr/bin/python3"] + sys.argv
        if not (args.display_kept and os.environ.get("DISPLAY")):
            inner = ["xvfb-run", "-a", "-s", "-screen 0 1280x860x24"] + inner
        sys.exit(subprocess.call(isolated(inner), env=dict(os.environ, **{MARKER: "1"})))
    # An unlocked keyring in this session, as a user's desktop has one.
    keyring_home = tempfile.mkdtemp(prefix="vellmora-cold-keyring-")
    keyring_env = dict(os.environ, XDG_DATA_HOME=keyring_home)
    started = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                             input="bench-password", env=keyring_env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    for line in started.stdout.splitlines():
        key, _, value = line.partition("=")
        if key:
            os.environ[key] = value
    try:
        run(builds, args.runs, args.marks, args.home_root)
    finally:
        shutil.rmtree(keyring_home, ignore_errors=True)


if __name__ == "__main__":
    main()
