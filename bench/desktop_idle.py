#!/usr/bin/env python3
"""The desktop process idle, beside a bare WebKitGTK window, in one run.

For each node count the offline demonstration's client (vellmora-demo with
the service double and the stand-in core, as scripts/demo starts it) signs
in, waits for its nodes and connects, by its own autoplay; the page stays on
its home page and polls as it does for a user who leaves the window open.
Then, for --seconds, the client's process and a bare WebKitGTK window's
process (bench_bare_webview, started at the same time on the same display)
are measured side by side:

  CPU          user + system time of the process over the wall time
  new threads  threads the process created in that time (bench_count_threads
               traces its clones)
  private      private memory at the end (Private_Clean + Private_Dirty of
               /proc/PID/smaps_rollup), and the resident set

In the idle run only the desktop process itself is measured, not its web process, network
process or management process (the bare window has a web process too).
Beside them a second bare window whose page posts as many small messages
a second as the client's page polls with (--talking, 3 by default: the node
list and the update status every second, the snapshot and the routing
status every two), each answered at once with a short text: the floor of a
window that polls, what WebKit itself spends to carry the messages and
their answers.

With --breakdown, the private memory of the processes at the end is also
split by what holds it, the client's beside each floor's (from /proc/PID/smaps), largest difference first:
the main heap, glibc's arenas of other threads, thread stacks, other
anonymous memory mapped without reserve (WebKit's and JavaScriptCore's
allocators map theirs so) or with it, and each file by name (a library's
private pages: its relocated data, and its code when no other process
maps it).

With --delay-test the client instead begins a delay test once connected
(every probe of the stand-in core takes --probe-ms, four at a time), and
after --settle seconds of it the web processes are measured over --seconds:
the client's (where the page runs) beside the bare window's (the floor, an
empty page), as % of a core, and the desktop process beside them, each of
the two client processes also by thread (which of WebKit's threads, the
display refresh's among them, takes what). Meanwhile
a 20 ms timer in the page notes how long its main thread held it up (the
longest tasks), for a second longer than the processes are measured. The
test must outlast the measurement; the run says whether it did. With
--breakdown the desktop process's private memory is split by holder beside
the bare window's, as in the idle run.

With --use-cycle the client, once connected, is used the way a person
uses it, by pressing its page's own buttons: a round of disconnect,
connect, a node pick, the three routing modes and a delay test begins every
--cycle-s seconds for --minutes. The private memory of its web process and
of the desktop process is sampled after every round and again just before
the next (while it rests); the run prints a row a round, then for each
process where it began, ended and whether it levels: the spread and the
slope of the last quarter of the rounds against the first, and the web
process's private memory by holder at the end beside before the first
round (as --breakdown splits it). With
--no-cycle the client only stays connected on its home page, sampled at the
same times (the page's polls without the use); with --rest-minutes the
client is then left alone that long, sampled alike (whether what the rounds
added stays); with --by-bridge the same
rounds call the bridge directly, the page's buttons untouched (the native
side's and the core's work without the page's). With --count-page each row
also names the listeners and timers the page added since the first round
and has not removed or run yet (the page is wrapped for that, so its memory
is not the plain page's).

Without a display the whole run goes under Xvfb; it always runs on a
session bus of its own.

    python3 bench/desktop_idle.py [--build build] [--nodes 50,5000] [--seconds 60] [--breakdown]
        [--talking 3]
    python3 bench/desktop_idle.py --delay-test [--nodes 5000] [--seconds 60] [--probe-ms 200] [--breakdown]
    taskset -c 4 python3 bench/desktop_idle.py --use-cycle [--cycle-s 106] [--minutes 120]
        [--nodes 50] [--no-cycle | --by-bridge] [--rest-minutes 0] [--count-page]
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "demo"))
import run_demo  # noqa: E402  (the demonstration's double and its programme)

MARKER = "VELLMORA_BENCH_IDLE_INNER"
TICKS = os.sysconf("SC_CLK_TCK")


def subscription(nodes):
    """A subscription configuration with `nodes` nodes in one selection
    group, and a second group over a few of them."""
    lines = ["proxies:"]
    names = []
    for i in range(nodes):
        name = "节点 %04d" % (i + 1)
        names.append(name)
        lines.append('  - {name: "%s", type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm,'
                     ' password: bench}' % (name, 20000 + i % 20000))
    quoted = ", ".join('"%s"' % n for n in names)
    lines += ["proxy-groups:",
              '  - {name: "节点选择", type: select, proxies: [%s]}' % quoted,
              '  - {name: "视频流媒体", type: select, proxies: [%s, "节点选择"]}'
              % ", ".join('"%s"' % n for n in names[:3]),
              "rules:", "  - GEOIP,CN,DIRECT", "  - MATCH,节点选择", ""]
    return "\n".join(lines)


def start_client(demo, home, double, env, nodes):
    """Serves a subscription of `nodes` nodes and starts the demonstration's
    client. Returns the client, its autoplay log, and `failed(text)`, which
    ends the run with the text, the autoplay log and the client's error
    stream."""
    config = subscription(nodes)
    double.route("GET", "/api/v1/client/config?format=mihomo&delivery=inline",
                 {"body": config, "content_type": "text/yaml; charset=utf-8",
                  "headers": [["ETag", '"%s"' % hashlib.sha256(config.encode()).hexdigest()]],
                  "bearer": True})
    errors = open(os.path.join(home, "client.log"), "w")
    client = subprocess.Popen([demo], env=env, stdin=subprocess.DEVNULL, stderr=errors)
    autoplay = os.path.join(home, "autoplay.log")

    def failed(what):
        errors.flush()
        with open(autoplay, encoding="utf-8") as f, \
                open(os.path.join(home, "client.log"), encoding="utf-8") as err:
            sys.exit(what + ":\n" + f.read() + "its error stream:\n" + err.read())

    return client, autoplay, failed


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def cpu_by_thread(pid):
    """{thread id: (name, CPU seconds)} of the threads of `pid` alive now."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue  # ended in between
        fields = text.rsplit(")", 1)[1].split()
        threads[tid] = (text[text.index("(") + 1:text.rindex(")")],
                        (int(fields[11]) + int(fields[12])) / TICKS)
    return threads


def thread_shares(before, after, wall):
    """% of a core by thread name over `wall` seconds: each thread alive at
    the end, from its time at the start (from nothing if it began since);
    a thread that ended in between is not counted."""
    shares = {}
    for tid, (name, seconds) in after.items():
        spent = seconds - before.get(tid, (name, 0.0))[1]
        shares[name] = shares.get(name, 0.0) + 100 * spent / wall
    return sorted(shares.items(), key=lambda item: -item[1])


def web_process(pid):
    """The WebKit web process started by `pid` (a descendant), or None."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        parents[int(name)] = (int(text.rsplit(")", 1)[1].split()[1]), comm)
    for child, (parent, comm) in parents.items():
        if not comm.startswith("WebKitWebProces"):
            continue
        while parent > 1 and parent != pid:
            parent = parents.get(parent, (0, ""))[0]
        if parent == pid:
            return child
    return None


def memory(pid):
    """(private MiB, resident MiB, threads alive)."""
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                values[parts[0][:-1]] = int(parts[1])
    with open("/proc/%d/status" % pid) as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    private = (values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)) / 1024
    return private, values.get("Rss", 0) / 1024, threads


# glibc's arenas for threads other than the main one are reserved 64 MiB
# apart and aligned to that size; a thread's stack has a guard page below it.
ARENA_ALIGNMENT = 64 << 20
GUARD_LIMIT = 64 << 10


def private_by_holder(pid):
    """{holder: (Private_Clean kB, Private_Dirty kB)} from /proc/PID/smaps."""
    mappings = []  # [start, end, perms, path, clean, dirty, no reserve]
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):  # a mapping's first line
                start, end = (int(x, 16) for x in parts[0].split("-"))
                mappings.append([start, end, parts[1], " ".join(parts[5:]), 0, 0, False])
            elif parts[0] == "Private_Clean:":
                mappings[-1][4] += int(parts[1])
            elif parts[0] == "Private_Dirty:":
                mappings[-1][5] += int(parts[1])
            elif parts[0] == "VmFlags:":
                mappings[-1][6] = "nr" in parts[1:]
    totals = {}
    for i, (start, end, perms, path, clean, dirty, no_reserve) in enumerate(mappings):
        if path.startswith("/"):
            holder = os.path.basename(path)
        elif path:
            holder = path  # [heap], [stack], [vdso], [anon:...]
        elif start % ARENA_ALIGNMENT == 0 and perms.startswith("rw"):
            holder = "anonymous: thread arenas"
        else:
            below = mappings[i - 1] if i else None
            guarded = (below is not None and below[1] == start and below[2].startswith("---")
                       and not below[3] and below[1] - below[0] <= GUARD_LIMIT)
            if guarded:
                holder = "anonymous: thread stacks"
            else:
                holder = "anonymous: other, no reserve" if no_reserve else "anonymous: other"
        c, d = totals.get(holder, (0, 0))
        totals[holder] = (c + clean, d + dirty)
    return totals


def breakdown_table(client, bare, top=16, names=("desktop process", "bare window"), least_kb=0):
    """Prints the holders by their difference in private memory (those that
    differ by at least `least_kb`)."""
    def mib(kb):
        return kb / 1024

    every = []
    for holder in set(client) | set(bare):
        cc, cd = client.get(holder, (0, 0))
        bc, bd = bare.get(holder, (0, 0))
        every.append((cc + cd - bc - bd, holder, cc, cd, bc, bd))
    rows = sorted((r for r in every if abs(r[0]) >= least_kb), key=lambda r: (-r[0], r[1]))
    print("  private memory by holder (MiB; clean / dirty), largest difference first:")
    print("  %-38s %17s %17s %8s" % ("", names[0], names[1], "diff"))
    shown, rest = rows[:top], rows[top:]
    if rest:
        sums = [sum(r[i] for r in rest) for i in range(6) if i != 1]
        shown.append((sums[0], "(%d others)" % len(rest), *sums[1:]))
    for diff, holder, cc, cd, bc, bd in shown:
        print("  %-38s %7.2f / %7.2f %7.2f / %7.2f %+8.2f"
              % (holder[:38], mib(cc), mib(cd), mib(bc), mib(bd), mib(diff)))
    total = [sum(r[i] for r in every) for i in (0, 2, 3, 4, 5)]
    print("  %-38s %7.2f / %7.2f %7.2f / %7.2f %+8.2f"
          % ("total", mib(total[1]), mib(total[2]), mib(total[3]), mib(total[4]), mib(total[0])))


def measure(pids, seconds, counter, breakdown=False):
    """Measures every pid over the same `seconds`."""
    counters = [subprocess.Popen([counter, str(pid), str(seconds)], stdout=subprocess.PIPE, text=True)
                for pid in pids]
    start = time.monotonic()
    before = [cpu_seconds(pid) for pid in pids]
    by_thread_before = [cpu_by_thread(pid) for pid in pids]
    time.sleep(seconds)
    after = [cpu_seconds(pid) for pid in pids]
    by_thread_after = [cpu_by_thread(pid) for pid in pids]
    holders = [private_by_holder(pid) if breakdown else None for pid in pids]
    wall = time.monotonic() - start
    threads = []
    for c in counters:
        lines = c.communicate()[0].splitlines()
        threads.append((int(lines[0]) if lines else -1, ", ".join(lines[1:])))
    return [dict(cpu=100 * (a - b) / wall, new_threads=t[0], names=t[1], memory=memory(pid), holders=h,
                 by_thread=thread_shares(tb, ta, wall))
            for pid, b, a, t, h, tb, ta in zip(pids, before, after, threads, holders,
                                               by_thread_before, by_thread_after)]


def thread_row(m, top=6):
    """The busiest threads of a measured process, by name."""
    shown = ", ".join("%s %.2f %%" % (name, share) for name, share in m["by_thread"][:top] if share >= 0.005)
    print("  %-28s by thread: %s" % ("", shown or "none busy"))


def row(name, m):
    private, rss, alive = m["memory"]
    print("  %-28s %6.2f %% of a core  %5d new threads  %6.1f MiB private  %6.1f MiB resident"
          "  (%d threads)" % (name, m["cpu"], m["new_threads"], private, rss, alive))
    if m["names"]:
        print("  %-28s new threads by name: %s" % ("", m["names"]))


def run(build, nodes, seconds, settle, breakdown=False, delay_test=False, probe_ms=200,
        talking_per_second=3):
    demo = os.path.join(build, "demo", "vellmora-demo")
    bare_program = os.path.join(build, "bench", "bench_bare_webview")
    counter = os.path.join(build, "bench", "bench_count_threads")
    home = tempfile.mkdtemp(prefix="vellmora-idle-")
    double = run_demo.Double(os.path.join(home, "double"))
    client = bare = talking = None
    try:
        if delay_test:
            scenario = dict(run_demo.SCENARIO, delay_sleep_ms=probe_ms, delays={})
            env = dict(os.environ, **run_demo.prepare(home, double, scenario),
                       VELLMORA_DEMO_AUTOPLAY="signin,nodes,connect,watch-delays",
                       VELLMORA_DEMO_WATCH_SETTLE=str(settle),
                       # A second past the measurement, which begins up to
                       # half a second after the page's watch: the picture
                       # of the window the demonstration takes when it ends
                       # then falls outside the measured seconds.
                       VELLMORA_DEMO_WATCH_SECONDS=str(seconds + 1))
        else:
            env = dict(os.environ, **run_demo.prepare(home, double),
                       VELLMORA_DEMO_AUTOPLAY="signin,nodes,connect")
        bare_env = dict(env, XDG_DATA_HOME=os.path.join(home, "bare", "data"),
                        XDG_CACHE_HOME=os.path.join(home, "bare", "cache"))
        bare = subprocess.Popen([bare_program], env=bare_env, stdin=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if not delay_test and talking_per_second > 0:
            talking = subprocess.Popen([bare_program, "--talking", str(talking_per_second)],
                                       env=bare_env, stdin=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        client, autoplay, failed = start_client(demo, home, double, env, nodes)

        if delay_test:
            if (not run_demo.wait_for_line(autoplay, "step: watch the page", 240, client)
                    or run_demo.steps_failed(autoplay)):
                failed("the client did not reach its connected home page")
            # The step has just begun the test; the page watches from now on
            # after the same pause.
            time.sleep(settle)
            pages = [web_process(client.pid), web_process(bare.pid)]
            if None in pages:
                sys.exit("no web process found for the client or the bare window")
            page_m, floor_m, client_m, bare_m = measure(pages + [client.pid, bare.pid], seconds,
                                                        counter, breakdown)
            if (not run_demo.wait_for_line(autoplay, "autoplay finished", 60, client)
                    or run_demo.steps_failed(autoplay)):
                failed("the client did not reach the end of its watched delay test")
            with open(autoplay, encoding="utf-8") as f:
                lines = f.read().splitlines()
            watched = lines[lines.index("step: watch the page through a delay test") + 1]
            print("%d nodes, a delay test (%d ms a probe), %d s after it began, for %d s:"
                  % (nodes, probe_ms, settle, seconds))
            row("web process", page_m)
            thread_row(page_m)
            row("bare window's web process", floor_m)
            row("desktop process", client_m)
            thread_row(client_m)
            print("  the page's main thread: " + watched.strip()[len("ok: "):])
            if breakdown:
                row("bare WebKitGTK window", bare_m)
                breakdown_table(client_m["holders"], bare_m["holders"])
            return
        if (not run_demo.wait_for_line(autoplay, "autoplay finished", 240, client)
                or run_demo.steps_failed(autoplay)):
            failed("the client did not reach its connected home page")
        time.sleep(settle)
        pids = [client.pid, bare.pid] + ([talking.pid] if talking else [])
        client_m, bare_m, *talking_m = measure(pids, seconds, counter, breakdown)
        print("%d nodes, signed in and connected, idle for %d s:" % (nodes, seconds))
        row("desktop process", client_m)
        row("bare WebKitGTK window", bare_m)
        if talking_m:
            row("bare window, %d messages/s" % talking_per_second, talking_m[0])
        if breakdown:
            breakdown_table(client_m["holders"], bare_m["holders"])
            if talking_m:
                breakdown_table(client_m["holders"], talking_m[0]["holders"],
                                names=("desktop process", "talking window"))
    finally:
        if client is not None:
            run_demo.stop_client(client, home)
        for floor in (bare, talking):
            if floor is not None:
                floor.terminate()
                floor.wait()
        double.stop()
        shutil.rmtree(home, ignore_errors=True)


def slope_per_hour(points):
    """Least-squares slope of [(seconds, MiB)] in MiB an hour."""
    if len(points) < 2:
        return 0.0
    mt = sum(t for t, _ in points) / len(points)
    mv = sum(v for _, v in points) / len(points)
    var = sum((t - mt) ** 2 for t, _ in points)
    return 3600 * sum((t - mt) * (v - mv) for t, v in points) / var if var else 0.0


def levelling(name, points):
    """Where [(seconds, MiB)] began, ended, and whether its last quarter levels."""
    quarter = max(2, len(points) // 4)
    first, last = points[:quarter], points[-quarter:]
    values = [v for _, v in last]
    print("  %-16s start %6.1f MiB, end %6.1f MiB (%+.1f), highest %6.1f MiB" % (
        name, points[0][1], points[-1][1], points[-1][1] - points[0][1], max(v for _, v in points)))
    print("  %-16s first quarter %.1f-%.1f MiB, %+.2f MiB/h; last quarter (%d samples, %.0f-%.0f min)"
          " %.1f-%.1f MiB (spread %.2f), %+.2f MiB/h" % (
              "", min(v for _, v in first), max(v for _, v in first), slope_per_hour(first),
              len(last), last[0][0] / 60, last[-1][0] / 60, min(values), max(values),
              max(values) - min(values), slope_per_hour(last)))


def use_cycle(build, nodes, cycle_s, minutes, with_cycle, count_page, by_bridge=False,
              rest_minutes=0):
    """The client used (or only left connected) for `minutes`, its web
    process's and desktop process's private memory sampled each round."""
    demo = os.path.join(build, "demo", "vellmora-demo")
    home = tempfile.mkdtemp(prefix="vellmora-cycle-")
    double = run_demo.Double(os.path.join(home, "double"))
    client = None
    rounds = max(1, -(-minutes * 60 // cycle_s))
    try:
        scenario = dict(run_demo.SCENARIO, delays={})
        env = dict(os.environ, **run_demo.prepare(home, double, scenario),
                   VELLMORA_DEMO_AUTOPLAY="signin,nodes,connect" + (
                       "" if not with_cycle else ",bridge-cycle" if by_bridge else ",cycle"),
                   VELLMORA_DEMO_CYCLES=str(rounds), VELLMORA_DEMO_CYCLE_SECONDS=str(cycle_s),
                   VELLMORA_DEMO_COUNT_PAGE="1" if count_page else "0")
        client, autoplay, failed = start_client(demo, home, double, env, nodes)

        ready = "step: use the client once more" if with_cycle else "autoplay finished"
        what = ("a round of use through the bridge" if by_bridge else "a round of use") \
            if with_cycle else "no use, sampled"
        if not run_demo.wait_for_line(autoplay, ready, 240, client) or run_demo.steps_failed(autoplay):
            failed("the client did not reach its connected home page")
        page = web_process(client.pid)
        if page is None:
            sys.exit("no web process found for the client")
        began = time.monotonic()

        def sample():
            try:
                return memory(page)[0], memory(client.pid)[0]
            except OSError:
                failed("the client or its web process ended (status %s)" % client.poll())

        series = {"web after": [], "web resting": [], "desktop after": [], "desktop resting": []}
        start_web, start_desktop = sample()
        holders_before = private_by_holder(page)
        print("%d nodes, %s every %d s for %d min (%d rounds); private MiB (Private_Clean + Private_Dirty):"
              % (nodes, what, cycle_s, minutes, rounds))
        print("  before the first round: web process %.1f, desktop process %.1f" % (start_web, start_desktop))
        print("  %5s %6s %10s %10s %12s %12s  %s" % ("round", "min", "web after", "web rest",
                                                      "desktop aft", "desktop rest", "the page"))
        sys.stdout.flush()
        seen = 0
        for number in range(1, rounds + 1):
            if with_cycle:
                marker = "  ok: cycle %d took " % number
                line = None
                deadline = time.monotonic() + cycle_s + 180
                while line is None and time.monotonic() < deadline and client.poll() is None:
                    with open(autoplay, encoding="utf-8") as f:
                        lines = f.read().splitlines()
                    if any(l.startswith("  failed:") for l in lines[seen:]):
                        failed("round %d failed" % number)
                    line = next((l for l in lines[seen:] if l.startswith(marker)), None)
                    if line is None:
                        time.sleep(0.2)
                if line is None:
                    failed("round %d did not end" % number)
                seen = lines.index(line) + 1
                took = float(line[len(marker):].split(" ", 1)[0])
                now = time.monotonic() - began
                web, desktop = sample()
                series["web after"].append((now, web))
                series["desktop after"].append((now, desktop))
                detail = line.split("; ", 1)[1] if "; " in line else ""
                # Just before the next round begins (it begins cycle_s after this one began).
                time.sleep(max(0.0, cycle_s - took - 1.0))
            else:
                time.sleep(cycle_s)
                web = desktop = float("nan")
                detail = ""
            rest = time.monotonic() - began
            web_rest, desktop_rest = sample()
            series["web resting"].append((rest, web_rest))
            series["desktop resting"].append((rest, desktop_rest))
            print("  %5d %6.1f %10.1f %10.1f %12.1f %12.1f  %s" % (
                number, rest / 60, web, web_rest, desktop, desktop_rest, detail))
            sys.stdout.flush()
        # Left alone afterwards (connected, the page polling): whether what
        # the rounds added stays.
        for number in range(1, -(-rest_minutes * 60 // cycle_s) + 1):
            time.sleep(cycle_s)
            now = time.monotonic() - began
            web_rest, desktop_rest = sample()
            print("  %5s %6.1f %10s %10.1f %12s %12.1f  left alone" % (
                "+%d" % number, now / 60, "", web_rest, "", desktop_rest))
            sys.stdout.flush()
        holders_after = private_by_holder(page)
        print("where it went:")
        for name in ("web resting", "desktop resting"):
            levelling(name, [(0.0, start_web if name.startswith("web") else start_desktop)]
                      + series[name])
        print("the web process at the end beside before the first round:")
        breakdown_table(holders_after, holders_before, names=("at the end", "before"), least_kb=64)
    finally:
        if client is not None:
            run_demo.stop_client(client, home)
        double.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--nodes", default=None, help="default 50,5000, with --delay-test 5000")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--breakdown", action="store_true",
                        help="also split the private memory at the end by what holds it")
    parser.add_argument("--settle", type=int, default=None,
                        help="seconds between the connected home page (or the test's start)"
                        " and the measurement (default 10, with --delay-test 5)")
    parser.add_argument("--talking", type=int, default=3,
                        help="messages a second of the polling floor's page (0: no such floor)")
    parser.add_argument("--delay-test", action="store_true",
                        help="measure the web processes during a delay test instead")
    parser.add_argument("--probe-ms", type=int, default=200,
                        help="with --delay-test: how long each probe of the stand-in core takes")
    parser.add_argument("--use-cycle", action="store_true",
                        help="use the client in rounds and follow its memory instead")
    parser.add_argument("--cycle-s", type=int, default=106,
                        help="with --use-cycle: a round begins every this many seconds")
    parser.add_argument("--minutes", type=int, default=120,
                        help="with --use-cycle: how long the rounds go on")
    parser.add_argument("--no-cycle", action="store_true",
                        help="with --use-cycle: stay connected without the use, sampled alike")
    parser.add_argument("--by-bridge", action="store_true",
                        help="with --use-cycle: the rounds call the bridge, not the page's buttons")
    parser.add_argument("--rest-minutes", type=int, default=0,
                        help="with --use-cycle: then leave the client alone this long, sampled alike")
    parser.add_argument("--count-page", action="store_true",
                        help="with --use-cycle: the page counts its live listeners and timers")
    args = parser.parse_args()
    if args.nodes is None:
        args.nodes = "5000" if args.delay_test else "50" if args.use_cycle else "50,5000"
    if args.settle is None:
        args.settle = 5 if args.delay_test else 10
    build = os.path.abspath(args.build)
    for program in ("demo/vellmora-demo", "bench/bench_bare_webview", "bench/bench_count_threads"):
        if not os.access(os.path.join(build, program), os.X_OK):
            sys.exit("missing %s: build first (scripts/build)" % os.path.join(build, program))
    if not os.environ.get(MARKER):
        command = ["dbus-run-session", "--", "/usr/bin/python3"] + sys.argv
        if not os.environ.get("DISPLAY"):
            command = ["xvfb-run", "-a", "-s", "-screen 0 1280x860x24"] + command
        sys.exit(subprocess.call(command, env=dict(os.environ, **{MARKER: "1"})))
    for nodes in (int(n) for n in args.nodes.split(",")):
        if args.use_cycle:
            use_cycle(build, nodes, args.cycle_s, args.minutes, not args.no_cycle, args.count_page,
                      args.by_bridge, args.rest_minutes)
            continue
        run(build, nodes, args.seconds, args.settle, args.breakdown, args.delay_test, args.probe_ms,
            args.talking)


if __name__ == "__main__":
    main()
