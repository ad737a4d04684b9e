#!/usr/bin/python3
"""The offline demonstration, started by scripts/demo.

Makes a private temporary folder, starts the service double on loopback and
programs it as a small service (health, browser sign-in, an active plan, a
profile, a subscription configuration, a notice, no update), then starts
vellmora-demo against it: under Xvfb when there is no display, always on a
session bus of its own so that a real instance of the client on the user's
desktop is never reached.

The demo's management process starts the real proxy core as `mihomo` where
scripts/setup has built it (.deps/core/mihomo; VELLMORA_DEMO_CORE=standin
chooses the stand-in instead): the subscription's nodes are then real
protocol servers on loopback (shadowsocks, vmess and trojan served by a
second real core, and a plain SOCKS5 server) in front of a loopback web
server that stands for the internet and answers the line check
(tests/realcore/traffic/loopback_nodes.py), so connecting carries real
traffic. Without the real core the stand-in core plays both the core and
the check host, and carries nothing.

  --seconds N   drive the client by itself (sign-in, connect, a node pick,
                the routing modes, a delay test), keep it N seconds in all
                (at least until those steps are done, about half a minute),
                then quit it; the exit status tells whether every step
                worked. Without it the window stays until it is closed (or
                Ctrl-C) and the sign-in completes by itself once begun.
  --screenshot FILE   with --seconds: keep the picture of the window taken
                once the steps are done
  --serve       start only the stand-ins: print one JSON line with the
                folder and the environment vellmora-demo needs, keep them
                until standard input closes (the exit tests start and quit
                the client themselves)
  --plan-delay S      (with --serve) the plan status answers after S seconds
  --probe-delay MS    (with --serve) every delay probe takes MS milliseconds

Afterwards every process of the demo is gone and the folder is removed.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "..", "doubles", "service", "service_double.py")
REAL_CORE = os.path.join(HERE, "..", "..", ".deps", "core", "mihomo")
sys.path.insert(0, os.path.join(HERE, "..", "realcore", "traffic"))
import loopback_nodes  # noqa: E402

# A page of the loopback internet, asked for through the desktop's proxy
# once the steps are done.
WEB_HOST = "web.vellmora.test"

# The real core's subscription: each of the loopback nodes under the name a
# user sees, and one node whose server is gone (a closed port), so that the
# delay test shows a failure too.
NODE_NAMES = {"ss": "香港 01", "vmess": "香港 02", "trojan": "日本 东京 01", "socks": "新加坡 01"}
DEAD_NODE = "美国 洛杉矶 01"


def real_config(nodes):
    entries = loopback_nodes.proxies(nodes.ports, NODE_NAMES)
    dead = dict(entries["ss"], name=DEAD_NODE, port=loopback_nodes.free_port())
    lines = ["proxies:"]
    for entry in [entries["ss"], entries["vmess"], entries["trojan"], entries["socks"], dead]:
        lines.append("  - " + json.dumps(entry, ensure_ascii=False))
    # The real core looks names up itself (for the GEOIP rule, and for
    # whatever goes direct): here every lookup asks a loopback port where
    # nothing answers, so no name is sent to the machine's resolver and
    # nothing direct leaves 127.0.0.1 (the internet is reached only through
    # the nodes, as the demonstration promises).
    nowhere = json.dumps(["127.0.0.1:%d" % loopback_nodes.free_port()])
    lines += ["dns:", "  enable: true", "  ipv6: false", "  default-nameserver: " + nowhere,
              "  nameserver: " + nowhere, "  direct-nameserver: " + nowhere]
    return "\n".join(lines) + "\n" + CONFIG[CONFIG.index("proxy-groups:"):]

CONFIG = """\
proxies:
  - {name: "香港 01", type: ss, server: 127.0.0.1, port: 20001, cipher: aes-128-gcm, password: demo}
  - {name: "香港 02", type: ss, server: 127.0.0.1, port: 20002, cipher: aes-128-gcm, password: demo}
  - {name: "日本 东京 01", type: trojan, server: 127.0.0.1, port: 20003, password: demo}
  - {name: "新加坡 01", type: trojan, server: 127.0.0.1, port: 20004, password: demo}
  - {name: "美国 洛杉矶 01", type: vmess, server: 127.0.0.1, port: 20005, uuid: 6f1c1f2e-4a0b-4c8e-9b1e-0f0a3c5d7e91, alterId: 0, cipher: auto}
proxy-groups:
  - {name: "节点选择", type: select, proxies: ["香港 01", "香港 02", "日本 东京 01", "新加坡 01", "美国 洛杉矶 01"]}
  - {name: "视频流媒体", type: select, proxies: ["日本 东京 01", "新加坡 01", "节点选择"]}
rules:
  - DOMAIN-SUFFIX,local,DIRECT
  - GEOIP,CN,DIRECT
  - MATCH,节点选择
"""

# Delays the stand-in core reports per node (one node times out).
SCENARIO = {"delays": {"香港 01": 38, "香港 02": 52, "日本 东京 01": 87,
                       "新加坡 01": 129, "美国 洛杉矶 01": "timeout"},
            "delay_sleep_ms": 300}

GB = 1024 ** 3
PLAN = {"status": "active", "plan_name": "演示套餐 · 月付",
        "expires_at": int(time.time()) + 30 * 86400,
        "traffic": {"total_bytes": 200 * GB, "used_bytes": 62 * GB,
                    "remaining_bytes": 138 * GB},
        "registered_device_count": 1, "registered_device_limit": 5}
PROFILE = {"name": "演示用户", "email": "demo@vellmora.test"}
NOTICE = {"id": 1, "title": "欢迎体验离线演示",
          "content": "这是**离线演示**：服务和代理内核都是本机上的替身，不连接任何真实服务器。",
          "level": "info", "image_url": None, "published_at": None}
REAL_NOTICE = dict(NOTICE, content="这是**离线演示**：服务是本机上的替身，代理内核是真实的 mihomo；"
                   "节点和“互联网”都在本机上，不连接任何真实服务器。")


def log(text):
    sys.stderr.write("[demo] %s\n" % text)
    sys.stderr.flush()


class Double:
    def __init__(self, folder):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", DOUBLE, "--dir", folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the service double did not start")
        self.ready = json.loads(line)

    def control(self, path, body=None):
        data = json.dumps(body or {}).encode()
        request = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.ready["control_port"], path), data=data,
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read() or b"{}")

    def route(self, method, path, *responses, host="*"):
        self.control("/route", {"host": host, "method": method, "path": path,
                                "responses": list(responses)})

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def check_host():
    with open(os.path.join(HERE, "..", "..", "context", "build_settings.json"),
              encoding="utf-8") as f:
        return urllib.parse.urlsplit(json.load(f)["connectivity_check_url"]).hostname


def real_core():
    """The real core's executable and its version line, or None where setup
    has not built it or the stand-in is asked for."""
    if os.environ.get("VELLMORA_DEMO_CORE") == "standin" or not os.access(REAL_CORE, os.X_OK):
        return None
    done = subprocess.run([REAL_CORE, "-v"], capture_output=True, text=True)
    version = (done.stdout.splitlines() or ["?"])[0].strip()
    return os.path.realpath(REAL_CORE), version


def check_host_certificate(home):
    """A certificate for the connectivity-check host, which the stand-in core
    presents when the client checks the line through it; the demo client
    trusts it (and only the demo client)."""
    host = check_host()
    cert = os.path.join(home, "check-host.crt")
    key = os.path.join(home, "check-host.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host,
                    "-keyout", key, "-out", cert],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return cert, key


def quiet_bus_daemon(home):
    """A dbus-daemon for dbus-run-session whose own lines (its fd limit, the
    services it activates, the accessibility bus those start) go nowhere:
    they are the system's, not the demonstration's. The client's own output
    still reaches the terminal."""
    path = os.path.join(home, "dbus-daemon")
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec dbus-daemon \"$@\" >/dev/null 2>&1\n")
    os.chmod(path, 0o700)
    return path


def program(double, config=CONFIG, notice=NOTICE):
    data = lambda value: {"json": {"data": value}}
    double.route("GET", "/api/v1/client/health", {"handler": "health"}, host="dl.vellmora.test")
    for step in ("start", "poll", "cancel"):
        double.route("POST", "/api/v1/auth/browser/" + step, {"handler": "browser_" + step})
    double.route("POST", "/api/v1/auth/refresh", {"handler": "auth_refresh"})
    double.route("POST", "/api/v1/auth/logout", {"handler": "auth_logout"})
    double.route("GET", "/api/v1/user/subscription", dict(data(PLAN), bearer=True))
    double.route("GET", "/api/v1/user/profile", dict(data(PROFILE), bearer=True))
    digest = hashlib.sha256(config.encode()).hexdigest()
    double.route("GET", "/api/v1/client/config?format=mihomo&delivery=inline",
                 {"body": config, "content_type": "text/yaml; charset=utf-8",
                  "headers": [["ETag", '"%s"' % digest]], "bearer": True})
    double.route("GET", "/api/v1/notices",
                 data({"items": [notice], "page": 1, "page_size": 20, "total": 1}))
    double.route("GET", "/api/v1/client/plans", data([]))
    # The running version is the newest: the update check finds nothing.
    double.route("GET", "/downloads/vellmora-current.json", {"status": 204})


def demo_processes(home):
    """Pids of processes that belong to this demo (their environment or
    command line names its folder)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/environ" % name, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if home.encode() in cmdline or ("VELLMORA_DEMO_HOME=" + home).encode() in environ:
            found.append(int(name))
    return found


def client_pid(home):
    try:
        with open(os.path.join(home, "demo.pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def stop_client(client, home):
    """Asks the client to quit (its two-phase exit restores the proxy
    settings it changed), then waits for the whole launch to end."""
    pid = client_pid(home)
    if client.poll() is None and pid:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        client.wait(timeout=20)
    except subprocess.TimeoutExpired:
        log("the client did not quit in time; ending it")
        os.killpg(client.pid, signal.SIGKILL)
        client.wait()


def wait_for_line(path, text, seconds, client):
    end = time.time() + seconds
    while time.time() < end and client.poll() is None:
        try:
            with open(path, encoding="utf-8") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.5)
    return False


def proxy_settings(home):
    """The demo's own Internet Settings store as {name: value}: DWORDs as
    numbers, texts decoded from UTF-16LE."""
    path = os.path.join(home, "config", "us.okrav.vellmora", "internet-settings")
    values = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return values
    for line in lines:
        name, kind, data = (line.split("\t") + ["", ""])[:3]
        raw = bytes.fromhex(data)
        if kind == "4" and len(raw) == 4:
            values[name] = int.from_bytes(raw, "little")
        elif kind in ("1", "2"):
            values[name] = raw.decode("utf-16-le", "replace").rstrip("\0")
    return values


def desktop_proxy(home):
    """The desktop proxy settings the client set, read with the gsettings
    tool from the demo's private keyfile; None where the schema is missing
    (the client then uses its file store)."""
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), GSETTINGS_BACKEND="keyfile")

    def get(schema, key):
        done = subprocess.run(["gsettings", "get", "org.gnome.system.proxy" + schema, key],
                              env=env, capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else None

    mode = get("", "mode")
    if mode is None:
        return None
    state = {"mode": mode.strip("'")}
    for schema in ("http", "https", "socks"):
        state[schema] = "%s:%s" % ((get("." + schema, "host") or "").strip("'"), get("." + schema, "port"))
    state["ignore-hosts"] = get("", "ignore-hosts")
    return state


def describe(state):
    return "mode '%s', http %s, https %s, socks %s, ignore-hosts %s" % (
        state["mode"], state["http"], state["https"], state["socks"], state["ignore-hosts"])


def proxy_left_on(home):
    desktop = desktop_proxy(home)
    if desktop is not None:
        log("after the client ended, the desktop proxy is back to: " + describe(desktop))
        return desktop["mode"] == "manual"
    return proxy_settings(home).get("ProxyEnable") == 1


def steps_failed(path):
    with open(path, encoding="utf-8") as f:
        return any(line.startswith("  failed:") for line in f)


def show_mixed_port_record(home):
    """After a failed step: what the stand-in core's mixed port was asked and
    what it answered (for a line check: the check host's status inside the
    tunnel, or why there was none), so that a failed check shows whether the
    stand-in, the check host or nothing answered it."""
    path = os.path.join(home, "data", "us.okrav.vellmora", "standin-mixed.jsonl")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        log("the stand-in core's mixed port recorded no connection")
        return
    log("the stand-in core's mixed port recorded %d connection(s):" % len(lines))
    for line in lines:
        log("  " + line)


def show_proxy_port_listeners(desktop):
    """After a failed step, while the client still runs: which programs
    listen on the port the client pointed the desktop proxy (`desktop_proxy`)
    at. Only this demo's stand-in core should; anything else answered in its
    place."""
    if desktop is None or desktop["mode"] != "manual":
        return
    port = desktop["http"].rpartition(":")[2]
    if not port.isdigit():
        return
    done = subprocess.run(["ss", "-Hltnp", "sport = :" + port], capture_output=True, text=True)
    lines = done.stdout.splitlines()
    if done.returncode != 0:
        log("who listens on port %s could not be read: %s" % (port, done.stderr.strip()))
    elif not lines:
        log("nothing listens on port %s, where the desktop proxy points" % port)
    for line in lines:
        log("listening on port %s: %s" % (port, " ".join(line.split())))
        for pid in re.findall(r"pid=(\d+)", line):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue
            log("  process %s: %s" % (pid, command))


def traffic(nodes):
    """The loopback upstream's record: (node user, target) per connection."""
    entries = []
    with open(nodes.log, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            if "via" in entry:
                entries.append((entry["via"], entry["target"]))
    return entries


def show_traffic(nodes):
    """Which nodes carried what: the line checks, the core's delay tests and
    the page asked for through the desktop's proxy."""
    counts = {}
    for via, target in traffic(nodes):
        key = (NODE_NAMES.get(via, via), target)
        counts[key] = counts.get(key, 0) + 1
    if not counts:
        log("no node carried any connection")
    for (node, target), n in sorted(counts.items()):
        log("  node %s carried %d connection(s) to %s" % (node, n, target))


def fetch_through_desktop_proxy(desktop, nodes):
    """Asks for a page of the loopback internet as a program that follows
    the desktop's proxy does; True when it came back through a node."""
    if desktop is None or desktop["mode"] != "manual":
        log("the desktop proxy is not on: no page asked through it")
        return False
    proxy = "http://" + desktop["http"]
    before = len(traffic(nodes))
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": proxy}))
    try:
        with opener.open("http://%s/through-the-desktop-proxy" % WEB_HOST, timeout=30) as reply:
            body = reply.read().decode("utf-8", "replace").strip()
    except OSError as e:
        log("a page asked through the desktop proxy %s failed: %s" % (proxy, e))
        return False
    carried = [NODE_NAMES.get(via, via) for via, target in traffic(nodes)[before:]
               if target == WEB_HOST + ":80"]
    log("a page asked through the desktop proxy %s came back (%r) through node %s" %
        (proxy, body, ", ".join(carried) or "none"))
    return bool(carried)


def prepare(home, double, scenario=SCENARIO, nodes=None):
    """Programs the double; for the stand-in core writes its scenario, for
    the real one (`nodes`: the loopback nodes it reaches) names it. Returns
    the environment vellmora-demo needs beside the caller's own."""
    data_dir = os.path.join(home, "data", "us.okrav.vellmora")
    os.makedirs(data_dir, exist_ok=True)
    if nodes:
        program(double, real_config(nodes), REAL_NOTICE)
        # The line check and the core's delay tests reach the loopback
        # internet, whose certificate names the check host.
        check_cert = nodes.cert
        core = {"VELLMORA_DEMO_CORE": "real", "VELLMORA_DEMO_CORE_CA": nodes.cert}
    else:
        program(double)
        check_cert, check_key = check_host_certificate(home)
        with open(os.path.join(data_dir, "standin-scenario.json"), "w", encoding="utf-8") as f:
            json.dump(dict(scenario, tls_cert=check_cert, tls_key=check_key), f, ensure_ascii=False)
        core = {"VELLMORA_DEMO_CORE": "standin"}
    return dict(core, **{"VELLMORA_DEMO_HOME": home,
            "VELLMORA_DEMO_HTTPS_PORT": str(double.ready["https_port"]),
            "VELLMORA_DEMO_CONTROL_PORT": str(double.ready["control_port"]),
            "VELLMORA_DEMO_CA": double.ready["ca_file"],
            "VELLMORA_DEMO_PUBKEY": double.ready["pubkey"],
            "VELLMORA_DEMO_CHECK_CA": check_cert,
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1"})


def serve(args):
    home = tempfile.mkdtemp(prefix="vellmora-demo-")
    double = Double(os.path.join(home, "double"))
    try:
        scenario = dict(SCENARIO)
        if args.probe_delay is not None:
            scenario["delay_sleep_ms"] = args.probe_delay
        env = prepare(home, double, scenario)
        if args.plan_delay:
            double.route("GET", "/api/v1/user/subscription",
                         {"json": {"data": PLAN}, "bearer": True, "delay": args.plan_delay})
        sys.stdout.write(json.dumps({"home": home, "env": env}) + "\n")
        sys.stdout.flush()
        sys.stdin.read()
    finally:
        double.stop()
        time.sleep(0.5)
        for pid in demo_processes(home):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(home, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", help="the build folder")
    parser.add_argument("--seconds", type=int, default=0)
    parser.add_argument("--screenshot", help="copy the window's picture here")
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--plan-delay", type=float, default=0)
    parser.add_argument("--probe-delay", type=int)
    args = parser.parse_args()
    if args.serve:
        return serve(args)
    if not args.build:
        parser.error("--build is required")
    executable = os.path.join(os.path.abspath(args.build), "demo", "vellmora-demo")
    if not os.access(executable, os.X_OK):
        sys.exit("no %s: build first (scripts/demo does)" % executable)

    # Ctrl-C, a closed terminal or a kill all end the demonstration in order
    # (even when the starting shell had Ctrl-C ignored for us).
    def end_requested(signum, frame):
        raise KeyboardInterrupt
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end_requested)

    home = tempfile.mkdtemp(prefix="vellmora-demo-")
    core = real_core()
    if core:
        log("a demonstration: the service is a local stand-in, the proxy core is the real one "
            "(%s, %s) and its nodes and the \"internet\" are servers on 127.0.0.1; nothing "
            "reaches the internet, your own settings are not touched" % (core[1], core[0]))
    else:
        why = ("VELLMORA_DEMO_CORE=standin" if os.environ.get("VELLMORA_DEMO_CORE") == "standin"
               else "scripts/setup has not built the real core")
        log("a demonstration: the service and the proxy core are local stand-ins on "
            "127.0.0.1 (%s); nothing reaches the internet, your own settings are not "
            "touched" % why)
    log("temporary folder: " + home)
    double = Double(os.path.join(home, "double"))
    nodes = None
    status = 0
    try:
        if core:
            nodes = loopback_nodes.Nodes(core[0], os.path.join(home, "net"), [check_host(), WEB_HOST])
            log("the nodes listen on 127.0.0.1: " + ", ".join(
                "%s (%s) port %d" % (NODE_NAMES[n], n, p) for n, p in nodes.ports.items()))
        env = dict(os.environ)
        env.update(prepare(home, double, nodes=nodes))
        if args.seconds:
            env["VELLMORA_DEMO_AUTOPLAY"] = "1"
        command = ["dbus-run-session", "--dbus-daemon=" + quiet_bus_daemon(home), "--", executable]
        if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
            log("no display: the window opens on a virtual one (Xvfb)")
            command = ["xvfb-run", "-a", "-s", "-screen 0 1280x860x24"] + command
        # A session of its own: Ctrl-C reaches this script only, which then
        # asks the client to quit in order.
        client = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                  start_new_session=True)
        try:
            if args.seconds:
                started = time.time()
                # The steps take about half a minute; a shorter run still
                # waits for them so that it ends on the connected home page.
                done = wait_for_line(os.path.join(home, "autoplay.log"), "autoplay finished",
                                     max(args.seconds, 120), client)
                if not done:
                    log("the autoplay did not finish within %d s" % args.seconds)
                    status = 1
                desktop = desktop_proxy(home)
                if done and steps_failed(os.path.join(home, "autoplay.log")):
                    status = 1
                    if not nodes:
                        show_mixed_port_record(home)
                    show_proxy_port_listeners(desktop)
                if done and nodes:
                    if desktop is not None and not fetch_through_desktop_proxy(desktop, nodes):
                        status = 1
                    log("what the nodes carried:")
                    show_traffic(nodes)
                if desktop is not None:
                    log("while connected, the desktop proxy it set (GSettings, the demo's "
                        "private keyfile): " + describe(desktop))
                else:
                    proxy = proxy_settings(home)
                    if proxy.get("ProxyEnable") == 1:
                        log("while connected, the demo's own proxy setting points at the core: " +
                            str(proxy.get("ProxyServer")))
                rest = args.seconds - (time.time() - started)
                if rest > 0 and client.poll() is None:
                    time.sleep(rest)
                picture = os.path.join(home, "screenshot.png")
                if args.screenshot and os.path.exists(picture):
                    shutil.copyfile(picture, args.screenshot)
                    log("window picture saved as " + args.screenshot)
            else:
                log("close the window (or press Ctrl-C) to end the demonstration")
                client.wait()
        except KeyboardInterrupt:
            pass
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        stop_client(client, home)
        if args.seconds and client.returncode not in (0, None):
            log("the client ended with %s" % client.returncode)
            status = 1
        if proxy_left_on(home):
            log("the demo's proxy setting was left on")
            status = 1
    finally:
        double.stop()
        if nodes:
            nodes.stop()
        time.sleep(0.5)
        left = demo_processes(home)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if left:
            log("processes left behind and ended: %s" % left)
            status = 1
        shutil.rmtree(home, ignore_errors=True)
    log("demonstration over" + ("" if status == 0 else " (with problems, see above)"))
    return status


if __name__ == "__main__":
    sys.exit(main())
