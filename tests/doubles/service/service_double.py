#!/usr/bin/env python3
"""Service double: an HTTPS server standing in for the account service, its
API origins and its two download hosts, for the client's tests.

Every virtual host shares one HTTPS port on 127.0.0.1; clients reach it with
libcurl's CONNECT_TO, so the host names the client uses stay the real ones of
the test (dl.vellmora.test, api1.vellmora.test, ...). The certificate is
signed by a CA made here with openssl at start, the entry manifests by a
minisign key made here at start. Nothing binds anything but loopback.

Tests drive it through a small JSON control API on a second loopback port
(plain HTTP):

  POST /reset                      routes, log, tokens and sign-ins forgotten
  POST /route    {host, method, path, responses: [spec, ...]}
                 host "*" and method "*" match any; a path holding "?" is
                 matched against the whole target, else against the path only
                 (the newest match wins; one with a query beats one without).
                 Responses are used in turn; the last one repeats.
  GET  /log                        {"requests": [{seq, host, method, target,
                                    headers: [[name, value]...], body}...]}
  POST /log/clear
  POST /tokens/issue {device_id?, expires_in?}  -> Tokens, registered
  POST /tokens/expire_access       every access token stops working
  GET  /tokens                     {"refresh": {...}, "access": [...]}
  POST /sign {payload, legacy?, key?: "main"|"other", trusted_comment?}
                 -> {"payload": b64, "signature": b64 of the .minisig text}
  POST /manifest {sequence, issued_at, expires_at, origins, kind?, extra?,
                  legacy?, key?} -> the envelope {"payload", "signature"}
  POST /browser/complete {request_id?, device_id?}  the newest (or named)
                 pending browser sign-in completes with fresh tokens
  POST /browser/cancel {request_id?}  the sign-in ends as cancelled in the browser
  GET  /browser                    every sign-in request seen

A response spec (all members optional):
  status (200), headers [[name, value]...] (in order, sent after Date),
  json (any value) | body (text) | body_b64 | fill {byte, count},
  content_type (default "application/json" when json/body is given),
  length: "auto" | "none" (no Content-Length, body ends at close) | <number>
          (announced as given), announce_extra <n> (announces n bytes more
          than the body, sends the body, closes), cut_after <n bytes>, delay <s before headers>,
  body_delay <s>, close_before_headers, close_after_headers, silent <s>,
  bearer (the request must carry a valid access token, else 401),
  handler: "auth_refresh" | "auth_logout" | "browser_start" |
           "browser_poll" | "browser_cancel" | "health",
  manifest {...as POST /manifest...} (the body is that envelope).
"""

import argparse
import base64
import json
import os
import secrets
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid

LOCK = threading.RLock()


class State:
    def __init__(self):
        self.reset()

    def reset(self):
        self.routes = []
        self.log = []
        self.seq = 0
        self.refresh = {}  # token -> {"device_id", "used", "revoked"}
        self.access = set()
        self.browser = {}  # request_id -> {"secret", "phase", "tokens", ...}
        self.browser_order = []
        self.cursor = {}  # route index -> next response


STATE = State()
KEYS = {}
ARGS = None


# --- keys and certificates ---------------------------------------------------

def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kw)


def make_certificates(folder):
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    pem = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", ca_key, "-out", ca_pem, "-days", "2",
         "-subj", "/CN=Vellmora Test CA"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
         "-out", csr, "-subj", "/CN=vellmora.test"])
    sans = ["DNS:vellmora.test", "DNS:*.vellmora.test",
            "DNS:*.nav.vellmora.test", "DNS:localhost", "IP:127.0.0.1"]
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(sans) + "\n")
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=digitalSignature\n")
        f.write("extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext])
    return ca_pem, pem, key


def make_key(folder, name):
    pub = os.path.join(folder, name + ".pub")
    sec = os.path.join(folder, name + ".key")
    run(["minisign", "-G", "-f", "-W", "-p", pub, "-s", sec])
    with open(pub, "rb") as f:
        text = f.read()
    return {"pub": pub, "sec": sec, "text": text,
            "b64": base64.b64encode(text).decode()}


def sign(payload, legacy=False, key="main", trusted_comment=None):
    k = KEYS[key]
    with tempfile.TemporaryDirectory(dir=ARGS.dir) as tmp:
        data = os.path.join(tmp, "data")
        sig = os.path.join(tmp, "data.minisig")
        with open(data, "wb") as f:
            f.write(payload)
        cmd = ["minisign", "-S", "-s", k["sec"], "-m", data, "-x", sig]
        if legacy:
            cmd.append("-l")
        if trusted_comment is not None:
            cmd += ["-t", trusted_comment]
        run(cmd)
        with open(sig, "rb") as f:
            signature = f.read()
    return {"payload": base64.b64encode(payload).decode(),
            "signature": base64.b64encode(signature).decode()}


def manifest_envelope(spec):
    if "payload_text" in spec:
        payload = spec["payload_text"].encode()
    else:
        body = {"kind": spec.get("kind", "vellmora-service-origins-v1"),
                "sequence": spec.get("sequence", 1),
                "issued_at": spec.get("issued_at", int(time.time()) - 60),
                "expires_at": spec.get("expires_at", int(time.time()) + 86400),
                "origins": spec.get("origins", [])}
        body.update(spec.get("extra", {}))
        payload = json.dumps(body, separators=(",", ":")).encode()
    return sign(payload, spec.get("legacy", False), spec.get("key", "main"),
                spec.get("trusted_comment"))


# --- tokens ----------------------------------------------------------------

def issue_tokens(device_id=None, expires_in=3600):
    access = "at-" + secrets.token_hex(12)
    refresh = "rt-" + secrets.token_hex(12)
    with LOCK:
        STATE.access.add(access)
        STATE.refresh[refresh] = {"device_id": device_id, "used": False,
                                  "revoked": False}
    return {"access_token": access, "refresh_token": refresh,
            "expires_in": expires_in}


def envelope(data):
    return {"json": {"data": data}}


def error(status, code):
    return {"status": status, "json": {"code": code, "message": "double"}}


def handle_builtin(name, request, spec):
    try:
        body = json.loads(request["body"] or "null")
    except ValueError:
        body = None
    if not isinstance(body, dict):
        body = {}
    if name == "health":
        return {"json": {"service": "vellmora-account", "protocol": 1}}
    if name == "auth_refresh":
        token = body.get("refresh_token")
        with LOCK:
            entry = STATE.refresh.get(token)
            if entry is None or entry["revoked"]:
                return error(401, "AUTH_REFRESH_EXPIRED")
            if entry["used"]:
                return error(401, "AUTH_REFRESH_REUSED")
            if entry["device_id"] is not None and \
                    entry["device_id"] != body.get("device_id"):
                return error(401, "AUTH_DEVICE_MISMATCH")
            entry["used"] = True
        return envelope(issue_tokens(body.get("device_id"),
                                     spec.get("expires_in", 3600)))
    if name == "auth_logout":
        with LOCK:
            entry = STATE.refresh.get(body.get("refresh_token"))
            if entry is not None:
                entry["revoked"] = True
        return envelope(None)
    if name == "browser_start":
        request_id = "".join(secrets.choice("0123456789ABCDEFGHJKMNPQRSTVWXYZ")
                             for _ in range(26))
        with LOCK:
            STATE.browser[request_id] = {
                "secret": body.get("secret"), "phase": "pending",
                "device": body.get("device"), "tokens": None,
                "cancelled_by_client": False}
            STATE.browser_order.append(request_id)
        return envelope({"request_id": request_id,
                         "expires_in": spec.get("expires_in", 300)})
    if name in ("browser_poll", "browser_cancel"):
        with LOCK:
            entry = STATE.browser.get(body.get("request_id"))
            if entry is None or entry["secret"] != body.get("secret"):
                return error(400, "AUTH_BROWSER_INVALID")
            if name == "browser_cancel":
                entry["cancelled_by_client"] = True
                entry["phase"] = "cancelled"
                return envelope(None)
            if entry["phase"] == "complete":
                return envelope({"phase": "complete", "tokens": entry["tokens"]})
            if entry["phase"] == "cancelled":
                return error(400, "AUTH_BROWSER_CANCELLED")
            return envelope({"phase": "pending"})
    return error(500, "DOUBLE_UNKNOWN_HANDLER")


# --- the HTTPS side ----------------------------------------------------------

def find_route(host, method, target):
    """The newest matching route; one whose path names a query beats one
    that matches the path alone."""
    path = target.split("?", 1)[0]
    with LOCK:
        best = None
        for index in range(len(STATE.routes) - 1, -1, -1):
            route = STATE.routes[index]
            if route["host"] not in ("*", host):
                continue
            if route["method"] not in ("*", method):
                continue
            wanted = route["path"]
            with_query = "?" in wanted
            if wanted != (target if with_query else path):
                continue
            if with_query:
                best = index
                break
            if best is None:
                best = index
        if best is None:
            return None
        responses = STATE.routes[best]["responses"]
        at = STATE.cursor.get(best, 0)
        STATE.cursor[best] = min(at + 1, len(responses) - 1)
        return responses[at]


def body_of(spec):
    if "json" in spec:
        return json.dumps(spec["json"], separators=(",", ":"),
                          ensure_ascii=False).encode(), True
    if "body" in spec:
        return spec["body"].encode(), True
    if "body_b64" in spec:
        return base64.b64decode(spec["body_b64"]), True
    if "fill" in spec:
        fill = spec["fill"]
        return fill.get("byte", "a").encode()[:1] * int(fill["count"]), True
    return b"", False


REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}


class HttpsHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(120)
        reader = conn.makefile("rb")
        try:
            while self.one_exchange(conn, reader):
                pass
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                reader.close()
                conn.close()
            except OSError:
                pass

    def one_exchange(self, conn, reader):
        line = reader.readline(65537)
        if not line:
            return False
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            return False
        method, target, _version = parts
        headers = []
        while True:
            h = reader.readline(65537)
            if not h:
                return False
            h = h.decode("latin-1").rstrip("\r\n")
            if h == "":
                break
            name, _, value = h.partition(":")
            headers.append([name, value.strip()])
        lookup = {n.lower(): v for n, v in headers}
        length = int(lookup.get("content-length", "0") or "0")
        body = reader.read(length) if length else b""
        host = lookup.get("host", "").split(":")[0].lower()
        with LOCK:
            STATE.seq += 1
            record = {"seq": STATE.seq, "host": host, "method": method,
                      "target": target, "headers": headers,
                      "body": body.decode("utf-8", "replace"),
                      "time": time.time()}
            STATE.log.append(record)
        spec = find_route(host, method, target)
        if spec is None:
            spec = error(404, "DOUBLE_NO_ROUTE")
        if spec.get("bearer"):
            auth = lookup.get("authorization", "")
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            with LOCK:
                valid = token in STATE.access
            if not valid:
                spec = error(401, spec.get("bearer_code", "AUTH_TOKEN_EXPIRED"))
        if "handler" in spec:
            spec = dict(spec, **handle_builtin(spec["handler"], record, spec))
        if "manifest" in spec:
            spec = dict(spec, json=manifest_envelope(spec["manifest"]))
        return self.respond(conn, spec)

    def respond(self, conn, spec):
        if spec.get("delay"):
            time.sleep(float(spec["delay"]))
        if spec.get("silent"):
            time.sleep(float(spec["silent"]))
            return False
        if spec.get("close_before_headers"):
            return False
        status = int(spec.get("status", 200))
        body, has_body = body_of(spec)
        out = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        names = {n.lower() for n, _ in spec.get("headers", [])}
        if has_body and "content-type" not in names and \
                spec.get("content_type", "application/json") is not None:
            out.append("Content-Type: " + spec.get("content_type", "application/json"))
        for name, value in spec.get("headers", []):
            out.append("%s: %s" % (name, value))
        length = spec.get("length", "auto")
        keep_alive = True
        if "announce_extra" in spec:
            # Announces more than it sends, then closes: a body cut off
            # right after its last real byte.
            out.append("Content-Length: %d" % (len(body) + int(spec["announce_extra"])))
            keep_alive = False
        elif length == "none":
            out.append("Connection: close")
            keep_alive = False
        elif length == "auto":
            out.append("Content-Length: %d" % len(body))
        else:
            out.append("Content-Length: %d" % int(length))
            keep_alive = int(length) == len(body)
        if "cut_after" in spec or spec.get("close_after_headers"):
            keep_alive = False
        conn.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
        if spec.get("close_after_headers"):
            return False
        if spec.get("body_delay"):
            time.sleep(float(spec["body_delay"]))
        if "cut_after" in spec:
            conn.sendall(body[:int(spec["cut_after"])])
            return False
        if "announce_extra" in spec:
            conn.sendall(body)
            return False
        if body:
            conn.sendall(body)
        return keep_alive


class ThreadedServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(ThreadedServer):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        return sock, addr

    def process_request_thread(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            try:
                request.close()
            except OSError:
                pass
            return
        super().process_request_thread(request, client_address)


# --- the control side --------------------------------------------------------

class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            line = self.rfile.readline(65537).decode("latin-1").split(" ")
            method, target = line[0], line[1]
            length = 0
            while True:
                h = self.rfile.readline(65537).decode("latin-1").strip()
                if not h:
                    break
                name, _, value = h.partition(":")
                if name.lower() == "content-length":
                    length = int(value.strip())
            raw = self.rfile.read(length) if length else b""
            body = json.loads(raw) if raw else {}
            status, reply = 200, self.dispatch(method, target, body)
        except Exception as e:  # the test sees the failure as a 500
            status, reply = 500, {"error": repr(e), "trace": traceback.format_exc()}
        data = json.dumps(reply, ensure_ascii=False).encode()
        self.wfile.write(("HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                          "Content-Length: %d\r\nConnection: close\r\n\r\n"
                          % (status, len(data))).encode() + data)

    def dispatch(self, method, target, body):
        if method == "POST" and target == "/reset":
            with LOCK:
                STATE.reset()
            return {}
        if method == "POST" and target == "/route":
            responses = body.get("responses") or [{}]
            with LOCK:
                STATE.routes.append({"host": body.get("host", "*").lower(),
                                     "method": body.get("method", "*"),
                                     "path": body["path"],
                                     "responses": responses})
            return {}
        if method == "GET" and target == "/log":
            with LOCK:
                return {"requests": list(STATE.log)}
        if method == "POST" and target == "/log/clear":
            with LOCK:
                STATE.log = []
            return {}
        if method == "POST" and target == "/tokens/issue":
            return issue_tokens(body.get("device_id"), body.get("expires_in", 3600))
        if method == "POST" and target == "/tokens/expire_access":
            with LOCK:
                STATE.access.clear()
            return {}
        if method == "GET" and target == "/tokens":
            with LOCK:
                return {"refresh": STATE.refresh, "access": sorted(STATE.access)}
        if method == "POST" and target == "/sign":
            return sign(body["payload"].encode(), body.get("legacy", False),
                        body.get("key", "main"), body.get("trusted_comment"))
        if method == "POST" and target == "/manifest":
            return manifest_envelope(body)
        if method == "GET" and target == "/browser":
            with LOCK:
                return {"order": STATE.browser_order, "requests": STATE.browser}
        if method == "POST" and target in ("/browser/complete", "/browser/cancel"):
            with LOCK:
                request_id = body.get("request_id") or (
                    STATE.browser_order[-1] if STATE.browser_order else None)
                entry = STATE.browser.get(request_id)
                if entry is None:
                    raise KeyError("no such sign-in request")
                if target == "/browser/cancel":
                    entry["phase"] = "cancelled"
                    return {"request_id": request_id}
                device = body.get("device_id") or (entry.get("device") or {}).get("device_id")
            tokens = issue_tokens(device, body.get("expires_in", 3600))
            with LOCK:
                entry["phase"] = "complete"
                entry["tokens"] = tokens
            return {"request_id": request_id, "tokens": tokens}
        raise KeyError("unknown control call %s %s" % (method, target))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="folder for keys and certificates")
    ARGS = parser.parse_args()
    os.makedirs(ARGS.dir, exist_ok=True)
    ca_pem, pem, key = make_certificates(ARGS.dir)
    KEYS["main"] = make_key(ARGS.dir, "main")
    KEYS["other"] = make_key(ARGS.dir, "other")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    https = TlsServer(("127.0.0.1", 0), HttpsHandler, context)
    control = ThreadedServer(("127.0.0.1", 0), ControlHandler)
    for server in (https, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    ready = {"https_port": https.server_address[1],
             "control_port": control.server_address[1],
             "ca_file": ca_pem,
             "pubkey": KEYS["main"]["b64"],
             "other_pubkey": KEYS["other"]["b64"],
             "pubkey_file": KEYS["main"]["pub"],
             "seckey_file": KEYS["main"]["sec"]}
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    # Runs until the test closes our standard input (or kills us).
    try:
        sys.stdin.read()
    except (OSError, KeyboardInterrupt):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
