#!/usr/bin/python3
"""The offline demonstration, started by scripts/demo.

Makes a private temporary folder, starts the service double on loopback and
programs it as a small service (health, browser sign-in, an active plan, a
profile, a subscription configuration for the stand-in core, a notice, no
update), then starts vellmora-demo against it: under Xvfb when there is no
display, always on a session bus of its own so that a real instance of the
client on the user's desktop is never reached. The demo's management process
starts the stand-in core as `mihomo`.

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


def check_host_certificate(home):
    """A certificate for the connectivity-check host, which the stand-in core
    presents when the client checks the line through it; the demo client
    trusts it (and only the demo client)."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "context", "build_settings.json"),
              encoding="utf-8") as f:
        host = urllib.parse.urlsplit(json.load(f)["connectivity_check_url"]).hostname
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


def program(double):
    data = lambda value: {"json": {"data": value}}
    double.route("GET", "/api/v1/client/health", {"handler": "health"}, host="dl.vellmora.test")
    for step in ("start", "poll", "cancel"):
        double.route("POST", "/api/v1/auth/browser/" + step, {"handler": "browser_" + step})
    double.route("POST", "/api/v1/auth/refresh", {"handler": "auth_refresh"})
    double.route("POST", "/api/v1/auth/logout", {"handler": "auth_logout"})
    double.route("GET", "/api/v1/user/subscription", dict(data(PLAN), bearer=True))
    double.route("GET", "/api/v1/user/profile", dict(data(PROFILE), bearer=True))
    digest = hashlib.sha256(CONFIG.encode()).hexdigest()
    double.route("GET", "/api/v1/client/config?format=mihomo&delivery=inline",
                 {"body": CONFIG, "content_type": "text/yaml; charset=utf-8",
                  "headers": [["ETag", '"%s"' % digest]], "bearer": True})
    double.route("GET", "/api/v1/notices",
                 data({"items": [NOTICE], "page": 1, "page_size": 20, "total": 1}))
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


def prepare(home, double, scenario=SCENARIO):
    """Programs the double and writes the stand-in core's scenario; returns
    the environment vellmora-demo needs beside the caller's own."""
    program(double)
    data_dir = os.path.join(home, "data", "us.okrav.vellmora")
    os.makedirs(data_dir, exist_ok=True)
    check_cert, check_key = check_host_certificate(home)
    with open(os.path.join(data_dir, "standin-scenario.json"), "w", encoding="utf-8") as f:
        json.dump(dict(scenario, tls_cert=check_cert, tls_key=check_key), f, ensure_ascii=False)
    return {"VELLMORA_DEMO_HOME": home,
            "VELLMORA_DEMO_HTTPS_PORT": str(double.ready["https_port"]),
            "VELLMORA_DEMO_CONTROL_PORT": str(double.ready["control_port"]),
            "VELLMORA_DEMO_CA": double.ready["ca_file"],
            "VELLMORA_DEMO_PUBKEY": double.ready["pubkey"],
            "VELLMORA_DEMO_CHECK_CA": check_cert,
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1"}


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
    log("a demonstration: the service and the proxy core are local stand-ins on "
        "127.0.0.1; nothing reaches the internet, your own settings are not touched")
    log("temporary folder: " + home)
    double = Double(os.path.join(home, "double"))
    status = 0
    try:
        env = dict(os.environ)
        env.update(prepare(home, double))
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
                    show_mixed_port_record(home)
                    show_proxy_port_listeners(desktop)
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
