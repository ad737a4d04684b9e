#!/usr/bin/python3
"""A subscription's nodes served on loopback by real protocol servers, in
front of a loopback web server that stands for the internet.

  - the web server: plain HTTP and HTTPS (a certificate of its own for the
    check host and the web host, made here) on loopback ports; it answers
    /generate_204 with 204 and any other path with a short page naming the
    path;
  - the "upstream": a SOCKS5 server with a user name per node. Every
    connection it takes goes to the web server (port 443 to its HTTPS port,
    any other to its HTTP port), whatever host was asked for, so that names
    of the internet reach loopback without DNS;
  - the nodes: a second real core (`--core`) whose listeners serve
    shadowsocks, vmess and trojan, each handing its traffic to the upstream
    under the node's own user name; plus the upstream itself as a plain
    socks5 node.

The upstream writes one JSON line to traffic.jsonl for every connection
before it opens the way on, {"via": user, "target": "host:port"}, and the
web server one for every request, {"web": scheme, "host": ..., "path": ...}:
a request that got its answer has its lines written already.

Prints one JSON line when everything listens: {"ports": {node: port},
"http_port", "https_port", "cert", "log", "core_seconds"}; keeps serving
until standard input closes, then ends the core.
"""

import argparse
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time

# The nodes' credentials, shared with whoever writes the subscription.
PASSWORD = "loopback-node"
VMESS_UUID = "6f1c1f2e-4a0b-4c8e-9b1e-0f0a3c5d7e91"
NODES = ("ss", "vmess", "trojan", "socks")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, entry):
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def web_handler(log, scheme):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, body):
            log.write({"web": scheme, "host": self.headers.get("Host", ""),
                       "path": self.path, "method": self.command})
            if self.path.split("?")[0].endswith("/generate_204"):
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            data = ("loopback internet: %s\n" % self.path).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if body:
                self.wfile.write(data)

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

        def log_message(self, *args):
            pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def relay(a, b):
    sockets = [a, b]
    try:
        while True:
            ready, _, _ = select.select(sockets, [], [])
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


def socks_handler(log, http_port, https_port):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            try:
                version, count = read_exact(conn, 2)
                methods = read_exact(conn, count)
                if version != 5 or 2 not in methods:
                    conn.sendall(b"\x05\xff")
                    return
                conn.sendall(b"\x05\x02")
                read_exact(conn, 1)
                user = read_exact(conn, read_exact(conn, 1)[0]).decode()
                password = read_exact(conn, read_exact(conn, 1)[0]).decode()
                if password != PASSWORD:
                    conn.sendall(b"\x01\x01")
                    return
                conn.sendall(b"\x01\x00")
                _, command, _, kind = read_exact(conn, 4)
                if kind == 1:
                    host = socket.inet_ntoa(read_exact(conn, 4))
                elif kind == 3:
                    host = read_exact(conn, read_exact(conn, 1)[0]).decode()
                elif kind == 4:
                    host = socket.inet_ntop(socket.AF_INET6, read_exact(conn, 16))
                else:
                    return
                port = struct.unpack(">H", read_exact(conn, 2))[0]
                if command != 1:
                    conn.sendall(b"\x05\x07\x00\x01" + bytes(6))
                    return
                log.write({"via": user, "target": "%s:%d" % (host, port)})
                onward = socket.create_connection(
                    ("127.0.0.1", https_port if port == 443 else http_port))
                conn.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + bytes(2))
                with onward:
                    relay(conn, onward)
            except (OSError, ConnectionError, UnicodeDecodeError, ValueError):
                pass

    return Handler


def make_certificate(folder, hosts):
    cert = os.path.join(folder, "web.crt")
    key = os.path.join(folder, "web.key")
    names = ",".join("DNS:" + h for h in hosts)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=" + hosts[0], "-addext", "subjectAltName=" + names,
                    "-keyout", key, "-out", cert],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return cert, key


def core_config(ports, socks_port, cert, key):
    """The node server: each listener hands what it receives to the upstream
    as its own user."""
    upstream = lambda user: ("  - {name: up-%s, type: socks5, server: 127.0.0.1, port: %d, "
                             "username: %s, password: %s}\n" % (user, socks_port, user, PASSWORD))
    return (
        "log-level: warning\nmode: rule\nipv6: false\nallow-lan: false\n"
        "proxies:\n" + upstream("ss") + upstream("vmess") + upstream("trojan") +
        "listeners:\n"
        "  - {name: in-ss, type: shadowsocks, listen: 127.0.0.1, port: %d, cipher: aes-128-gcm,"
        " password: %s, udp: false, proxy: up-ss}\n"
        "  - {name: in-vmess, type: vmess, listen: 127.0.0.1, port: %d,"
        " users: [{username: vmess, uuid: %s, alterId: 0}], proxy: up-vmess}\n"
        "  - {name: in-trojan, type: trojan, listen: 127.0.0.1, port: %d,"
        " users: [{username: trojan, password: %s}], certificate: %s, private-key: %s,"
        " proxy: up-trojan}\n"
        "rules:\n  - MATCH,REJECT\n"
        % (ports["ss"], PASSWORD, ports["vmess"], VMESS_UUID, ports["trojan"], PASSWORD,
           json.dumps(cert), json.dumps(key)))


def proxies(ports, names=None):
    """Subscription entries for the nodes, `names` mapping a node to its
    display name."""
    names = names or {n: n for n in NODES}
    return {
        "ss": {"name": names["ss"], "type": "ss", "server": "127.0.0.1", "port": ports["ss"],
               "cipher": "aes-128-gcm", "password": PASSWORD, "udp": False},
        "vmess": {"name": names["vmess"], "type": "vmess", "server": "127.0.0.1",
                  "port": ports["vmess"], "uuid": VMESS_UUID, "alterId": 0, "cipher": "auto"},
        "trojan": {"name": names["trojan"], "type": "trojan", "server": "127.0.0.1",
                   "port": ports["trojan"], "password": PASSWORD, "sni": "node.vellmora.test",
                   "skip-cert-verify": True},
        "socks": {"name": names["socks"], "type": "socks5", "server": "127.0.0.1",
                  "port": ports["socks"], "username": "socks", "password": PASSWORD},
    }


def wait_listening(port, core, seconds=60):
    """Until something accepts on the port (the core has opened its
    listener), or the core ended."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if core.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Nodes:
    """The whole set, started in `folder`; `stop()` ends it."""

    def __init__(self, core, folder, hosts):
        # The core reads files only inside its own folder: the certificate
        # the trojan listener presents lies there.
        core_dir = os.path.join(folder, "node-core")
        os.makedirs(core_dir, exist_ok=True)
        self.log = os.path.join(folder, "traffic.jsonl")
        open(self.log, "w").close()
        log = Log(self.log)
        self.cert, key = make_certificate(core_dir, hosts)

        self.http = Server(("127.0.0.1", 0), web_handler(log, "http"))
        self.https = Server(("127.0.0.1", 0), web_handler(log, "https"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
        self.socks = socketserver.ThreadingTCPServer(
            ("127.0.0.1", 0), socks_handler(log, self.http.server_address[1],
                                            self.https.server_address[1]))
        self.socks.daemon_threads = True
        for server in (self.http, self.https, self.socks):
            threading.Thread(target=server.serve_forever, daemon=True).start()

        self.ports = {n: free_port() for n in ("ss", "vmess", "trojan")}
        self.ports["socks"] = self.socks.server_address[1]
        with open(os.path.join(core_dir, "config.yaml"), "w", encoding="utf-8") as f:
            f.write(core_config(self.ports, self.ports["socks"], self.cert, key))
        began = time.monotonic()
        self.core = subprocess.Popen([core, "-d", core_dir, "-f", os.path.join(core_dir, "config.yaml")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(folder, "node-core.log"), "wb"))
        for name in ("ss", "vmess", "trojan"):
            if not wait_listening(self.ports[name], self.core):
                self.stop()
                raise RuntimeError("the node core did not open its %s listener (see %s)" %
                                   (name, os.path.join(folder, "node-core.log")))
        self.core_seconds = time.monotonic() - began

    def describe(self):
        return {"ports": self.ports, "http_port": self.http.server_address[1],
                "https_port": self.https.server_address[1], "cert": self.cert,
                "log": self.log, "core_seconds": round(self.core_seconds, 3)}

    def stop(self):
        if self.core.poll() is None:
            self.core.terminate()
            try:
                self.core.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.core.kill()
                self.core.wait()
        for server in (self.http, self.https, self.socks):
            server.shutdown()
            server.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True, help="the real core's executable")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", action="append", required=True,
                        help="a host name the web server's certificate names")
    args = parser.parse_args()
    nodes = Nodes(args.core, args.dir, args.host)
    try:
        sys.stdout.write(json.dumps(nodes.describe()) + "\n")
        sys.stdout.flush()
        sys.stdin.read()
    finally:
        nodes.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
