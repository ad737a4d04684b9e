#!/usr/bin/python3
"""Stand-in for the proxy core, started the way the management process
starts the real one: `standin_core.py -d DIR -f FILE`.

It answers the controller calls the client makes with the real core's reply
shapes and status codes, opens the mixed port (HTTP CONNECT and
absolute-form requests), and follows a per-test scenario.

Files in DIR (all optional, all written or read only there):
  standin-scenario.json  the scenario, re-read whenever it changes
  standin-log.jsonl      one JSON line per controller request, written
                         before it is answered
  standin-mixed.jsonl    one JSON line per mixed-port connection: its
                         request line, what the stand-in answered (and,
                         through a tunnel, what the check host answered or
                         why it did not), written before that last answer
                         goes out or the connection closes
  standin-state.json     counters (max concurrent delay requests, ...)
  standin-selections.jsonl  one JSON line per group whose selection changed
                         ({"group", "now", "cause": "load" or "select"}),
                         so a test sees every node a group ever ran on, not
                         only those its polls happened to catch
  standin-core.pid       the pid of this process ("standin-pids" keeps all)

Scenario keys:
  refuse_start        exit 1 at start, as a core that cannot load its file
  bind_delay_ms       apply the configuration (and open the mixed port) late;
                      until then /configs shows mixed-port 0, /proxies is {}
  controller_delay_ms open the controller late (connections are refused)
  mixed_refuse        never open the mixed port
  report              {"mode": m, "mixed_port": p, "extra_rules": n,
                       "global_now": name, "global_reverse": true}
  always_401          every controller call answers 401
  status              {path prefix: status}: those calls answer that status;
                      {"status": n, "body": text} answers exactly that body
  hang                list of path prefixes ("/configs", "/proxies", ...)
                      that never answer
  exit_after_ms       exit 0 after that many ms
  exit_on_request     exit 0 on the Nth controller request (1-based)
  exit_on_reload      exit 0 when a reload arrives
  fail_reloads        list of reload numbers (1-based) answered 400
  fail_select         true, or a list of group names: selection answers 400
  delays              {node: behaviour}; behaviour is a number (ms reported),
                      "timeout" (504), "error" (503), "empty204", "hang",
                      "stall" (headers then nothing), or {"raw": text}
  delay_default       behaviour of nodes not in "delays" (default 100)
  delay_sleep_ms      time every delay answer takes (to overlap probes)
  check_status        status the check host answers through the mixed port
  check_host          the host that answers (default: the build settings')
  tls_cert, tls_key   certificate for CONNECT targets (else one is made)

A configuration with a GEOIP rule is refused, as the real core would refuse
it offline, unless DIR holds a readable MaxMind DB (geoip.metadb; the
layout the core reads is in geoip-layout.md beside this file); one with a
GEOSITE rule unless DIR holds GeoSite.dat. differences.md beside this file
lists where the stand-in knowingly answers otherwise than the real core.

Only loopback addresses are ever bound or contacted.

Ports already taken (as the real core behaves, from its public source,
1.19 line): neither a taken mixed port nor a taken controller address ends
the core.
  - Controller: it listens on `external-controller` in a goroutine started
    before the configuration is applied; a failed listen logs "External
    controller listen error: ..." and that goroutine returns. The core runs
    on without a controller; it never tries again.
  - Mixed port: bound while the configuration is applied, after proxies and
    rules are in place. A failed TCP bind logs "Start Mixed(http+socks)
    server error: listen tcp 127.0.0.1:P: bind: address already in use" and
    leaves no listener; /configs then reports "mixed-port": 0, the
    controller answers everything else, and nothing binds again until a
    reload. (A failed bind of the UDP socket on the same port closes the
    TCP listener again, also with only that log line.)
  - With `log-level: silent` (what the client writes, applied first) neither
    line is printed: the failure shows only in /configs, or as a controller
    that never answers.
The stand-in does the same for TCP (its output goes where the core's does).
"""

import json
import os
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

HOME = None
CONFIG_FILE = None
LOCK = threading.RLock()
# Delay requests held until their client gives up: connection -> the
# function that stops counting it.
HELD_DELAYS = {}
STATE = {
    "loaded": False,
    "config": None,
    "selected": {},
    "ids": {},
    "requests": 0,
    "reloads": 0,
    "delay_in_flight": 0,
    "delay_max": 0,
    "delay_total": 0,
    "delay_connections": 0,  # connections that carried a delay request
    "names": frozenset(),
    "groups": frozenset(),
}
MIXED = {"server": None, "port": 0}
SCENARIO = {"mtime": None, "data": {}}

PROXY_TYPES = {
    "ss": "Shadowsocks", "ssr": "ShadowsocksR", "vmess": "Vmess", "vless": "Vless",
    "trojan": "Trojan", "hysteria": "Hysteria", "hysteria2": "Hysteria2", "tuic": "Tuic",
    "socks5": "Socks5", "http": "Http", "snell": "Snell", "wireguard": "WireGuard",
    "direct": "Direct", "reject": "Reject",
}
GROUP_TYPES = {
    "select": "Selector", "url-test": "URLTest", "fallback": "Fallback",
    "load-balance": "LoadBalance", "relay": "Relay",
}
BUILTINS = [("DIRECT", "Direct"), ("REJECT", "Reject"), ("REJECT-DROP", "RejectDrop"),
            ("COMPATIBLE", "Compatible"), ("PASS", "Pass")]
RULE_TYPES = {
    "DOMAIN": "Domain", "DOMAIN-SUFFIX": "DomainSuffix", "DOMAIN-KEYWORD": "DomainKeyword",
    "IP-CIDR": "IPCIDR", "IP-CIDR6": "IPCIDR", "GEOIP": "GeoIP", "MATCH": "Match",
    "SRC-IP-CIDR": "SrcIPCIDR", "DST-PORT": "DstPort", "SRC-PORT": "SrcPort",
    "PROCESS-NAME": "Process", "GEOSITE": "GeoSite",
}


def scenario():
    path = os.path.join(HOME, "standin-scenario.json")
    try:
        mtime = os.stat(path).st_mtime_ns
    except OSError:
        SCENARIO["mtime"], SCENARIO["data"] = None, {}
        return SCENARIO["data"]
    if mtime != SCENARIO["mtime"]:
        try:
            with open(path, "r", encoding="utf-8") as f:
                SCENARIO["data"] = json.load(f)
            SCENARIO["mtime"] = mtime
        except (OSError, ValueError):
            pass  # half-written: keep the previous one, read again next time
    return SCENARIO["data"]


def go_json(value):
    text = json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    text = text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e")
    return (text + "\n").encode("utf-8")


def write_state():
    data = {
        "max_concurrent_delay": STATE["delay_max"],
        "delay_requests": STATE["delay_total"],
        "delay_connections": STATE["delay_connections"],
        "requests": STATE["requests"],
        "reloads": STATE["reloads"],
        "mixed_port": MIXED["port"],
    }
    tmp = os.path.join(HOME, "standin-state.json.part")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f)
    os.replace(tmp, os.path.join(HOME, "standin-state.json"))


class ConfigError(Exception):
    pass


def parse_config(text, source):
    if text.strip() == "":
        raise ConfigError("configuration file %s is empty" % source)
    try:
        doc = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise ConfigError("yaml: %s" % str(e).splitlines()[0])
    if not isinstance(doc, dict):
        raise ConfigError("yaml: unmarshal errors: not a mapping")
    proxies = doc.get("proxies") or []
    groups = doc.get("proxy-groups") or []
    rules = doc.get("rules") or []
    if not isinstance(proxies, list) or not isinstance(groups, list) or not isinstance(rules, list):
        raise ConfigError("yaml: unmarshal errors: wrong list")
    names = {n for n, _ in BUILTINS}
    for p in proxies:
        if not isinstance(p, dict) or not isinstance(p.get("name"), str):
            raise ConfigError("proxy: missing name")
        if p["name"] in names:
            raise ConfigError("proxy %s is the duplicate name" % p["name"])
        names.add(p["name"])
    group_names = set()
    for index, g in enumerate(groups):
        if not isinstance(g, dict) or not isinstance(g.get("name"), str):
            raise ConfigError("proxy group: missing name")
        if g.get("type") not in GROUP_TYPES:
            raise ConfigError("proxy group %s: unsupported type" % g.get("name"))
        if g["name"] in group_names or g["name"] in names:
            raise ConfigError("proxy group %s: the duplicate name" % g["name"])
        group_names.add(g["name"])
    all_names = names | group_names
    for index, g in enumerate(groups):
        members = g.get("proxies") or []
        if not isinstance(members, list) or not members:
            raise ConfigError("proxy group[%d]: %s: proxies is empty" % (index, g["name"]))
        for m in members:
            if m not in all_names:
                raise ConfigError("proxy group[%d]: %s: '%s' not found" % (index, g["name"], m))
    if "GLOBAL" not in group_names:
        all_names = all_names | {"GLOBAL"}
    for index, r in enumerate(rules):
        if not isinstance(r, str):
            raise ConfigError("rules: not a text")
        parts = r.split(",")
        target = parts[1] if parts[0] == "MATCH" and len(parts) >= 2 else (
            parts[2] if len(parts) >= 3 else None)
        if target is None:
            raise ConfigError("rules[%d] [%s] error: format invalid" % (index, r))
        if target not in all_names:
            raise ConfigError("rules[%d] [%s] error: proxy [%s] not found" % (index, r, target))
        if parts[0] == "GEOSITE" and not any(
                n.lower() == "geosite.dat" for n in os.listdir(HOME)):
            # The core would download GeoSite.dat, and offline it fails so.
            raise ConfigError("rules[%d] [%s] error: can't download GeoSite.dat: "
                              "the stand-in core is offline" % (index, r))
        if parts[0] == "GEOIP" and parts[1].lower() != "lan":
            geoip_problem = check_geoip()
            if geoip_problem:
                raise ConfigError("rules[%d] [%s] error: can't initial GeoIP: %s" % (index, r, geoip_problem))
    port = doc.get("mixed-port", 0)
    if not isinstance(port, int) or isinstance(port, bool) or port < 0 or port > 65535:
        raise ConfigError("mixed-port invalid")
    mode = doc.get("mode", "rule")
    if not isinstance(mode, str) or mode.lower() not in ("rule", "global", "direct"):
        raise ConfigError("mode invalid")
    return doc


def check_geoip():
    """What the real core would say about its GeoIP data, or None when it is
    usable. A GEOIP rule (other than LAN) needs a MaxMind DB in the home
    folder: the first of "Country.mmdb", "geoip.db", "geoip.metadb" (any
    case, in name order), else "geoip.metadb". The core would download a
    missing or unreadable file; the stand-in never goes online, so it fails
    where the core's download would (tests and the demo have no Internet)."""
    names = [n for n in sorted(os.listdir(HOME))
             if n.lower() in ("country.mmdb", "geoip.db", "geoip.metadb")
             and os.path.isfile(os.path.join(HOME, n))]
    path = os.path.join(HOME, names[0] if names else "geoip.metadb")
    if not os.path.exists(path):
        return "can't download MMDB: the stand-in core is offline"
    import maxminddb  # Debian's python3-maxminddb (scripts/setup)
    try:
        maxminddb.open_database(path).close()
    except (OSError, ValueError, maxminddb.InvalidDatabaseError) as e:
        print("level=warning msg=\"MMDB invalid, remove and download\" (%s)" % e)
        return "can't download MMDB: the stand-in core is offline"
    return None


def set_selections(changes, cause):
    """Sets groups' selections (LOCK held) and records each one that changed."""
    lines = []
    for group, now in changes.items():
        if STATE["selected"].get(group) != now:
            lines.append(json.dumps({"group": group, "now": now, "cause": cause},
                                    ensure_ascii=False) + "\n")
        STATE["selected"][group] = now
    if lines:
        with open(os.path.join(HOME, "standin-selections.jsonl"), "a", encoding="utf-8") as f:
            f.write("".join(lines))


def apply_config(doc):
    with LOCK:
        STATE["config"] = doc
        STATE["names"] = known_names(doc)
        STATE["groups"] = frozenset([g["name"] for g in doc.get("proxy-groups") or []] + ["GLOBAL"])
        # A load resets every group to its first member (the client turns the
        # stored selections off).
        selections = {}
        for g in doc.get("proxy-groups") or []:
            selections[g["name"]] = (g.get("proxies") or [None])[0]
        if not any(g["name"] == "GLOBAL" for g in doc.get("proxy-groups") or []):
            selections["GLOBAL"] = global_all(doc)[0] if global_all(doc) else "DIRECT"
        previous = STATE["selected"]
        STATE["selected"] = {g: n for g, n in previous.items() if g in selections}
        set_selections(selections, "load")
        STATE["loaded"] = True
    port = doc.get("mixed-port", 0)
    if port != MIXED["port"]:
        open_mixed(port)


def known_names(doc):
    """Every name /proxies lists for this configuration, built once when it
    is applied so that a delay request costs the same for 5 nodes as for 5,000."""
    names = {n for n, _ in BUILTINS}
    names.update(p["name"] for p in doc.get("proxies") or [])
    names.update(g["name"] for g in doc.get("proxy-groups") or [])
    names.add("GLOBAL")
    return frozenset(names)


def global_all(doc):
    for g in doc.get("proxy-groups") or []:
        if g["name"] == "GLOBAL":
            return list(g.get("proxies") or [])
    names = [n for n, _ in BUILTINS[:2]]
    names += [p["name"] for p in doc.get("proxies") or []]
    names += [g["name"] for g in doc.get("proxy-groups") or []]
    return names


def entry(name, type_name, extra=None, udp=True):
    e = {
        "history": [], "extra": {}, "alive": True, "name": name, "udp": udp, "uot": False,
        "xudp": False, "tfo": False, "mptcp": False, "smux": False, "interface": "",
        "dialer-proxy": "", "routing-mark": 0, "type": type_name, "provider-name": "",
    }
    if extra:
        e.update(extra)
    return e


def proxies_document():
    sc = scenario().get("report") or {}
    with LOCK:
        if not STATE["loaded"]:
            return {"proxies": {}}
        doc = STATE["config"]
        out = {}
        for name, t in BUILTINS:
            out[name] = entry(name, t, {"id": STATE["ids"].setdefault(name, str(uuid.uuid4()))})
        for p in doc.get("proxies") or []:
            t = PROXY_TYPES.get(str(p.get("type", "")).lower(), str(p.get("type", "")).title())
            # A proxy carries UDP only where its entry says so.
            out[p["name"]] = entry(p["name"], t,
                                   {"id": STATE["ids"].setdefault(p["name"], str(uuid.uuid4()))},
                                   udp=p.get("udp") is True)
        groups = list(doc.get("proxy-groups") or [])
        if not any(g["name"] == "GLOBAL" for g in groups):
            groups.append({"name": "GLOBAL", "type": "select", "proxies": global_all(doc)})
        for g in groups:
            t = GROUP_TYPES[g["type"]]
            members = list(g.get("proxies") or [])
            extra = {}
            if t in ("Selector", "URLTest", "Fallback"):
                extra["now"] = STATE["selected"].get(g["name"], members[0] if members else "")
            extra["all"] = members
            if t in ("Selector", "URLTest", "Fallback"):
                extra.update({"hidden": False, "icon": "", "testUrl": g.get("url", "")})
            if t in ("URLTest", "Fallback"):
                extra.update({"expectedStatus": "*", "fixed": ""})
            if g["name"] == "GLOBAL":
                if sc.get("global_reverse"):
                    extra["all"] = list(reversed(members))
                if "global_now" in sc:
                    extra["now"] = sc["global_now"]
            out[g["name"]] = entry(g["name"], t, extra)
        # A group carries UDP as the proxy it now uses does.
        for g in groups:
            name = g["name"]
            out[name]["udp"] = out.get(resolve_pick(out, name), {}).get("udp", False)
        return {"proxies": out}


def resolve_pick(entries, name):
    """The plain proxy a group's traffic (and its delay test) goes through:
    its "now", followed through nested groups."""
    seen = set()
    while name in entries and "now" in entries[name] and name not in seen:
        seen.add(name)
        name = entries[name]["now"]
    return name


def configs_document():
    sc = scenario().get("report") or {}
    with LOCK:
        doc = STATE["config"] or {}
        loaded = STATE["loaded"]
    mode = str(doc.get("mode", "rule")).lower() if loaded else "rule"
    port = MIXED["port"] if loaded else 0
    if "mode" in sc:
        mode = sc["mode"]
    if "mixed_port" in sc:
        port = sc["mixed_port"]
    geodata = "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"
    return {
        "port": 0, "socks-port": 0, "redir-port": 0, "tproxy-port": 0, "mixed-port": port,
        "tun": {"enable": False, "device": "", "stack": "gVisor", "dns-hijack": ["0.0.0.0:53"],
                "auto-route": True, "auto-detect-interface": True,
                "inet4-address": ["198.18.0.1/30"], "file-descriptor": 0, "recvmsgx": True},
        "tuic-server": {"enable": False, "listen": "", "certificate": "", "private-key": "",
                        "ech-key": "", "mux-option": {"brutal": {"enabled": False}}},
        "ss-config": "", "vmess-config": "",
        "authentication": None, "skip-auth-prefixes": None, "lan-allowed-ips": ["0.0.0.0/0", "::/0"],
        "lan-disallowed-ips": None, "allow-lan": bool(doc.get("allow-lan", False)),
        "bind-address": str(doc.get("bind-address", "*")), "inbound-tfo": False,
        "inbound-mptcp": False, "mode": mode, "unified-delay": doc.get("unified-delay") is True,
        "log-level": str(doc.get("log-level", "info")).lower(), "ipv6": bool(doc.get("ipv6", True)),
        "interface-name": "", "routing-mark": 0,
        "geox-url": {"geo-ip": geodata + "geoip.dat", "mmdb": geodata + "geoip.metadb",
                     "asn": geodata + "GeoLite2-ASN.mmdb", "geo-site": geodata + "geosite.dat"},
        "geo-auto-update": False,
        "geo-update-interval": 24, "geodata-mode": False, "geodata-loader": "memconservative",
        "geosite-matcher": "succinct", "tcp-concurrent": doc.get("tcp-concurrent") is True,
        "find-process-mode": "strict", "sniffing": False, "global-client-fingerprint": "",
        "global-ua": "clash.meta/v1.19.24", "etag-support": True, "keep-alive-idle": 0,
        "keep-alive-interval": 0, "disable-keep-alive": False,
    }


def rules_document():
    sc = scenario().get("report") or {}
    with LOCK:
        doc = STATE["config"] or {}
        rules = list(doc.get("rules") or []) if STATE["loaded"] else []
    out = []
    for r in rules:
        parts = r.split(",")
        kind = parts[0]
        t = RULE_TYPES.get(kind, "".join(w.title() for w in kind.split("-")))
        if kind == "MATCH":
            out.append({"type": "Match", "payload": "", "proxy": parts[1], "size": -1})
        elif kind == "GEOIP":
            # The core keeps the country code in lower case and reports the
            # size of its code list (0 for one loaded from the MaxMind DB).
            out.append({"type": t, "payload": parts[1].lower(), "proxy": parts[2], "size": 0})
        else:
            out.append({"type": t, "payload": parts[1], "proxy": parts[2], "size": -1})
    for _ in range(int(sc.get("extra_rules", 0))):
        out.append({"type": "Match", "payload": "", "proxy": "DIRECT", "size": -1})
    never = "1970-01-01T00:00:00Z"
    for index, rule in enumerate(out):
        rule["index"] = index
        rule["extra"] = {"disabled": False, "hitCount": 0, "hitAt": never, "missCount": 0,
                         "missAt": never}
    return {"rules": out}


# ---------------------------------------------------------------- controller

class Controller(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    # The core's controller answers with Nagle's algorithm off (Go's default
    # for every TCP connection). With it on, an answer's body written after
    # its header waits for the client's delayed acknowledgement: 40 ms added
    # to every request but the first on a kept connection.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass  # the request log below is the only record

    def send_json(self, status, value, headers=()):
        body = go_json(value)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def send_empty(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_text(self, status, text):
        body = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self, method):
        body = self.read_body()
        sc = scenario()
        with LOCK:
            STATE["requests"] += 1
            number = STATE["requests"]
            record = {
                "method": method, "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"), "time": time.time(),
            }
            with open(os.path.join(HOME, "standin-log.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
            write_state()
        if sc.get("exit_on_request") == number:
            os._exit(0)
        raw_path, _, query = self.path.partition("?")
        for prefix in sc.get("hang") or []:
            if raw_path.startswith(prefix):
                time.sleep(3600)
                return
        if sc.get("always_401"):
            return self.send_json(401, {"message": "Unauthorized"})
        for prefix, status in (sc.get("status") or {}).items():
            if raw_path.startswith(prefix):
                if isinstance(status, dict):
                    body = status.get("body", "").encode("utf-8")
                    self.send_response(int(status.get("status", 200)))
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                return self.send_json(int(status), {"message": "scenario status"})
        secret = (STATE["config"] or {}).get("secret") if STATE["config"] is not None else None
        secret = BOOT_SECRET if BOOT_SECRET is not None else secret
        if secret:
            if self.headers.get("Authorization") != "Bearer " + secret:
                return self.send_json(401, {"message": "Unauthorized"})
        segments = raw_path.split("/")[1:]
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        if segments == ["configs"]:
            if method == "GET":
                return self.send_json(200, configs_document())
            if method == "PUT":
                return self.reload(body, sc)
            return self.send_empty(405)
        if segments == ["proxies"]:
            if method == "GET":
                return self.send_json(200, proxies_document())
            return self.send_empty(405)
        if segments == ["rules"]:
            if method == "GET":
                return self.send_json(200, rules_document())
            return self.send_empty(405)
        if len(segments) in (2, 3) and segments[0] == "proxies" and segments[1] != "":
            name = urllib.parse.unquote(segments[1], errors="strict")
            if len(segments) == 3 and segments[2] == "delay":
                if method != "GET":
                    return self.send_empty(405)
                return self.delay(name, params, sc)
            if len(segments) == 2:
                if method == "GET":
                    doc = proxies_document()["proxies"]
                    if name not in doc:
                        return self.send_json(404, {"message": "Resource not found"})
                    return self.send_json(200, doc[name])
                if method == "PUT":
                    return self.select(name, body, sc)
                return self.send_empty(405)
        self.send_text(404, "404 page not found\n")

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_POST(self):
        self.handle_any("POST")

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def reload(self, body, sc):
        try:
            request = json.loads(body.decode("utf-8"))
            if not isinstance(request, dict):
                raise ValueError
        except (ValueError, UnicodeDecodeError):
            return self.send_json(400, {"message": "Body invalid"})
        with LOCK:
            STATE["reloads"] += 1
            number = STATE["reloads"]
            write_state()
        if sc.get("exit_on_reload"):
            os._exit(0)
        if number in (sc.get("fail_reloads") or []):
            return self.send_json(400, {"message": "scenario: reload %d refused" % number})
        payload = request.get("payload") or ""
        if payload:
            text, source = payload, "payload"
        else:
            path = request.get("path") or ""
            if path and not os.path.isabs(path):
                return self.send_json(400, {"message": "path is not a absolute path"})
            path = path or CONFIG_FILE
            # The core reads files only inside its home folder.
            inside = os.path.realpath(path)
            home = os.path.realpath(HOME)
            if os.path.commonpath([inside, home]) != home:
                return self.send_json(400, {
                    "message": "path is not subpath of home directory or SAFE_PATHS: %s \n"
                               " allowed paths: [%s]" % (path, HOME)})
            try:
                with open(path, "r", encoding="utf-8") as f:
                    text = f.read()
            except OSError as e:
                return self.send_json(400, {"message": str(e)})
            source = path
        try:
            doc = parse_config(text, source)
        except ConfigError as e:
            return self.send_json(400, {"message": str(e)})
        apply_config(doc)
        self.send_empty(204)

    def select(self, group, body, sc):
        doc = proxies_document()["proxies"]
        if group not in doc:
            return self.send_json(404, {"message": "Resource not found"})
        try:
            request = json.loads(body.decode("utf-8"))
            if not isinstance(request, dict):
                raise ValueError
        except (ValueError, UnicodeDecodeError):
            return self.send_json(400, {"message": "Body invalid"})
        fail = sc.get("fail_select")
        if fail is True or (isinstance(fail, list) and group in fail):
            return self.send_json(400, {"message": "Selector update error: proxy not exist"})
        entry_ = doc[group]
        if entry_["type"] not in ("Selector", "URLTest", "Fallback"):
            return self.send_json(400, {"message": "Must be a Selector"})
        name = request.get("name")
        if name not in entry_.get("all", []):
            return self.send_json(400, {"message": "Selector update error: proxy not exist"})
        with LOCK:
            set_selections({group: name}, "select")
        self.send_empty(204)

    def hold_until_close(self, done):
        """Holds a delay request until its client gives up; while held, the
        next delay request to arrive may settle it (see
        settle_abandoned_delays)."""
        with LOCK:
            HELD_DELAYS[self.connection] = done
        try:
            self.wait_for_close()
        finally:
            with LOCK:
                HELD_DELAYS.pop(self.connection, None)

    def wait_for_close(self, limit_s=3600.0):
        """Waits until the client closes the connection (it gave up on the
        request) or the limit passes."""
        deadline = time.monotonic() + limit_s
        conn = self.connection
        while time.monotonic() < deadline:
            try:
                readable, _, _ = select.select([conn], [], [], 0.5)
                if readable:
                    if conn.recv(4096, socket.MSG_PEEK) == b"":
                        return
                    time.sleep(0.5)  # bytes of a next request: not a close
            except (OSError, ValueError):
                return

    def delay(self, name, params, sc):
        # A request is in flight from the moment it is read until the moment
        # its answer starts to go out (or the client abandons it): counting it
        # any longer would show the client's next request overlapping this
        # one, more than the client ever sends at once.
        settle_abandoned_delays()
        with LOCK:
            STATE["delay_in_flight"] += 1
            STATE["delay_total"] += 1
            STATE["delay_max"] = max(STATE["delay_max"], STATE["delay_in_flight"])
            if not getattr(self, "carried_delay", False):
                self.carried_delay = True
                STATE["delay_connections"] += 1
            write_state()
        counted = [True]

        def done():
            if counted[0]:
                counted[0] = False
                with LOCK:
                    STATE["delay_in_flight"] -= 1
                    write_state()

        def answer_json(status, value):
            done()
            return self.send_json(status, value)

        try:
            with LOCK:
                known = STATE["loaded"] and name in STATE["names"]
            if not known:
                return answer_json(404, {"message": "Resource not found"})
            timeout = params.get("timeout", [None])[0]
            try:
                t = int(timeout)
                if t < -32768 or t > 32767:
                    raise ValueError
            except (TypeError, ValueError):
                return answer_json(400, {"message": "Body invalid"})
            expected = params.get("expected", [""])[0]
            if expected not in ("", "*") and not all(
                    part.replace("-", "").isdigit() for part in expected.split("/")):
                return answer_json(400, {"message": "Body invalid"})
            time.sleep(float(sc.get("delay_sleep_ms", 0)) / 1000.0)
            delays = sc.get("delays") or {}
            if name not in delays and name in STATE["groups"]:
                # A group is measured through the proxy it now uses.
                name = resolve_pick(proxies_document()["proxies"], name)
            behaviour = delays.get(name, sc.get("delay_default", 100))
            if isinstance(behaviour, bool):
                behaviour = 100
            if isinstance(behaviour, (int, float)):
                if behaviour <= 0:
                    return answer_json(503, {"message": "An error occurred in the delay test"})
                return answer_json(200, {"delay": behaviour})
            if isinstance(behaviour, dict) and "raw" in behaviour:
                body = behaviour["raw"].encode("utf-8")
                done()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if behaviour == "timeout":
                return answer_json(504, {"message": "Timeout"})
            if behaviour == "error":
                return answer_json(503, {"message": "An error occurred in the delay test"})
            if behaviour == "empty204":
                done()
                return self.send_empty(204)
            if behaviour == "hang":
                self.hold_until_close(done)
                return
            if behaviour == "stall":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b'{"del')
                self.wfile.flush()
                self.hold_until_close(done)
                return
            return answer_json(200, {"delay": 100})
        finally:
            done()


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    # As Go's listeners do: a port left in TIME_WAIT by an earlier core can
    # be bound again at once.
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a probe abandoned by the client is routine


def settle_abandoned_delays():
    """Stops counting the held delay requests whose client has closed. A
    client that gives up on a probe closes it before it sends the next one,
    so looking when the next one arrives never counts the two together,
    however late the held request's own thread gets to run on a busy
    machine."""
    with LOCK:
        for conn, done in list(HELD_DELAYS.items()):
            try:
                readable, _, _ = select.select([conn], [], [], 0)
                closed = bool(readable) and conn.recv(1, socket.MSG_PEEK) == b""
            except (OSError, ValueError):
                closed = True
            if closed:
                HELD_DELAYS.pop(conn, None)
                done()


# ---------------------------------------------------------------- mixed port

CERT_LOCK = threading.Lock()


def check_cert():
    sc = scenario()
    if sc.get("tls_cert") and sc.get("tls_key"):
        return sc["tls_cert"], sc["tls_key"]
    cert = os.path.join(HOME, "standin-tls.crt")
    key = os.path.join(HOME, "standin-tls.key")
    # Made once, the first time a check needs it: two checks arriving together
    # must not both run openssl, nor one read the files while the other is
    # still writing them. They appear under their names only when complete.
    with CERT_LOCK:
        if not (os.path.exists(cert) and os.path.exists(key)):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                            "-subj", "/CN=standin", "-keyout", key + ".part", "-out", cert + ".part"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            os.replace(key + ".part", key)
            os.replace(cert + ".part", cert)
    return cert, key


def check_host():
    """The host of the connectivity-check address, from the build settings
    (the one place that names it), unless the scenario names another."""
    sc = scenario()
    if sc.get("check_host"):
        return sc["check_host"]
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "..", "context", "build_settings.json")
    try:
        with open(path, "r", encoding="utf-8") as f:
            url = json.load(f)["connectivity_check_url"]
        return urllib.parse.urlsplit(url).hostname
    except (OSError, ValueError, KeyError):
        return None


def check_answer():
    """The check host's status and the bytes of its answer."""
    status = int(scenario().get("check_status", 204))
    reason = {204: "No Content", 200: "OK"}.get(status, "Status")
    return status, ("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    % (status, reason)).encode("ascii")


def log_mixed(record):
    """One line of standin-mixed.jsonl. A failed line check is told apart
    only by what answered it: the stand-in itself (400, 502), the check host
    inside a tunnel, or nothing."""
    record["time"] = time.time()
    record["port"] = MIXED["port"]
    with LOCK:
        with open(os.path.join(HOME, "standin-mixed.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"


def read_head(recv):
    """A request's bytes up to the end of its head (64 KiB at most), or None
    when the peer closed before."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


class Mixed(socketserver.BaseRequestHandler):
    def handle(self):
        # A connection that sends nothing (the readiness probe's) is not
        # recorded; every other one is, however it ends.
        record = {}
        self.recorded = False
        try:
            self.exchange(record)
        except (OSError, ssl.SSLError, subprocess.CalledProcessError) as e:
            record["failed"] = "%s: %s" % (type(e).__name__, e)
        finally:
            if record and not self.recorded:
                log_mixed(record)

    def last_answer(self, record, write, data):
        """Sends a connection's last answer after its line is in the record:
        a reader that got the answer finds the line, however late this
        thread runs again. Should the write fail, the peer is gone and the
        line already says what it was answered."""
        log_mixed(record)
        self.recorded = True
        write(data)

    def exchange(self, record):
        sock = self.request
        sock.settimeout(30)
        first = sock.recv(1, socket.MSG_PEEK)
        if not first or first[0] in (4, 5):
            return  # SOCKS is not used by the client
        data = read_head(sock.recv)
        if data is None:
            record["failed"] = "closed before the request head ended"
            return
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        record["request"] = line
        parts = line.split(" ")
        if len(parts) != 3:
            record["answer"] = 400
            return self.last_answer(record, sock.sendall, BAD_REQUEST)
        method, target, _ = parts
        if method == "CONNECT":
            record["answer"] = 200
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            host, _, port = target.rpartition(":")
            if port != "443" or host != check_host():
                # An unreachable target: the connection just closes.
                record["tunnel"] = "closed: not the check host"
                return
            cert, key = check_cert()
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            tls = ctx.wrap_socket(sock, server_side=True)
            if read_head(tls.recv) is None:
                record["tunnel"] = "closed before the request head ended"
                return
            record["tunnel"], answer = check_answer()
            self.last_answer(record, tls.sendall, answer)
            tls.close()
            return
        parsed = urllib.parse.urlsplit(target)
        if not parsed.scheme or not parsed.netloc:
            record["answer"] = 400
            return self.last_answer(record, sock.sendall, BAD_REQUEST)
        if parsed.hostname != check_host():
            record["answer"] = 502
            return self.last_answer(
                record, sock.sendall, b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        record["answer"], answer = check_answer()
        self.last_answer(record, sock.sendall, answer)


class MixedServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def open_mixed(port):
    old = MIXED["server"]
    if old is not None:
        old.shutdown()
        old.server_close()
        MIXED["server"] = None
    MIXED["port"] = port
    if port == 0 or scenario().get("mixed_refuse"):
        return
    try:
        server = MixedServer(("127.0.0.1", port), Mixed)
    except OSError as e:
        # See "Ports already taken" above: logged, and no listener.
        MIXED["port"] = 0
        print("level=error msg=\"Start Mixed(http+socks) server error: "
              "listen tcp 127.0.0.1:%d: bind: %s\"" % (port, e.strerror), flush=True)
        return
    MIXED["server"] = server
    threading.Thread(target=server.serve_forever, daemon=True).start()


# ---------------------------------------------------------------- start

BOOT_SECRET = None


def main(argv):
    global HOME, CONFIG_FILE, BOOT_SECRET
    home, config = None, None
    i = 0
    while i < len(argv):
        if argv[i] == "-d" and i + 1 < len(argv):
            home = argv[i + 1]
            i += 2
        elif argv[i] == "-f" and i + 1 < len(argv):
            config = argv[i + 1]
            i += 2
        else:
            i += 1
    HOME = os.path.abspath(home or os.getcwd())
    CONFIG_FILE = os.path.abspath(config or os.path.join(HOME, "config.yaml"))

    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: os._exit(0))

    with open(os.path.join(HOME, "standin-core.pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(HOME, "standin-pids"), "a") as f:
        f.write("%d\n" % os.getpid())

    sc = scenario()
    if sc.get("refuse_start"):
        print("level=fatal msg=\"scenario: refused to start\"")
        sys.exit(1)
    if not os.path.exists(CONFIG_FILE):
        with open(CONFIG_FILE, "w") as f:
            f.write("mixed-port: 7890\n")
    try:
        with open(CONFIG_FILE, "r", encoding="utf-8") as f:
            text = f.read()
        doc = parse_config(text, CONFIG_FILE)
    except (OSError, UnicodeDecodeError, ConfigError) as e:
        print("level=fatal msg=\"Parse config error: %s\"" % e)
        sys.exit(1)

    if sc.get("exit_after_ms") is not None:
        threading.Timer(float(sc["exit_after_ms"]) / 1000.0, lambda: os._exit(0)).start()

    # The reloaded file's controller address and secret are ignored, as the
    # real core ignores them: keep the ones of the start.
    BOOT_SECRET = doc.get("secret") or ""
    controller = str(doc.get("external-controller") or "")
    if sc.get("controller_delay_ms"):
        time.sleep(float(sc["controller_delay_ms"]) / 1000.0)
    if controller:
        host, _, port = controller.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            print("level=fatal msg=\"stand-in binds loopback only\"")
            sys.exit(1)
        try:
            server = QuietServer(("127.0.0.1", int(port)), Controller)
            threading.Thread(target=server.serve_forever, daemon=True).start()
        except OSError as e:
            print("level=error msg=\"External controller listen error: "
                  "listen tcp 127.0.0.1:%s: bind: %s\"" % (port, e.strerror), flush=True)

    delay = float(sc.get("bind_delay_ms", 0)) / 1000.0
    if delay > 0:
        time.sleep(delay)
    apply_config(doc)
    with LOCK:
        write_state()
    threading.Event().wait()


if __name__ == "__main__":
    main(sys.argv[1:])
