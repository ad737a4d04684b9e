"""SOCKS5 upstreams on loopback that stand for a subscription's nodes.

The real core's delay test and its routing both go out through a node, so
the nodes must really serve. Each listener named on the command line is one
node:

  serve:NAME   answers every tunnel: HTTPS to port 443 with a certificate for
               the requested host (signed by the key given with --cert), plain
               HTTP otherwise; a path ending in generate_204 gets 204, any
               other request 200 with the body "NAME <target>".
  hang:NAME    accepts and never says anything.

The ports are printed as one JSON line ({"NAME": port, ...}); every tunnel a
serving node was asked for, and the request line it carried, is appended as
one JSON line to --log. Only loopback is bound.
"""

import argparse
import json
import socket
import ssl
import struct
import sys
import threading


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        if len(data) > 65536:
            break
    return data.split(b"\r\n", 1)[0].decode("latin-1")


class Node:
    def __init__(self, kind, name, log_path, tls_context):
        self.kind = kind
        self.name = name
        self.log_path = log_path
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.held = []  # hung connections stay open until the process ends
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]

    def record(self, entry):
        entry["node"] = self.name
        with self.lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            if self.kind == "hang":
                self.held.append(conn)
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            with conn:
                host, port = self.handshake(conn)
                target = "%s:%d" % (host, port)
                stream = conn
                if port == 443:
                    stream = self.tls_context.wrap_socket(conn, server_side=True)
                line = read_head(stream)
                self.record({"target": target, "request": line})
                if line.split(" ")[1:2] and line.split(" ")[1].endswith("generate_204"):
                    stream.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                else:
                    body = ("%s %s" % (self.name, target)).encode()
                    stream.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                   b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        except (OSError, ConnectionError, ssl.SSLError, IndexError):
            pass

    @staticmethod
    def handshake(conn):
        version, count = read_exact(conn, 2)
        if version != 5:
            raise ConnectionError("not socks5")
        read_exact(conn, count)
        conn.sendall(b"\x05\x00")
        _, command, _, kind = read_exact(conn, 4)
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, read_exact(conn, 4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, read_exact(conn, 16))
        elif kind == 3:
            host = read_exact(conn, read_exact(conn, 1)[0]).decode("latin-1")
        else:
            raise ConnectionError("address type")
        (port,) = struct.unpack("!H", read_exact(conn, 2))
        if command != 1:
            conn.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
            raise ConnectionError("command")
        conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
        return host, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert", required=True, help="PEM file with certificate and key")
    parser.add_argument("nodes", nargs="+")
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert)
    nodes = []
    for listed in args.nodes:
        kind, name = listed.split(":", 1)
        nodes.append(Node(kind, name, args.log, context))
    sys.stdout.write(json.dumps({n.name: n.port for n in nodes}) + "\n")
    sys.stdout.flush()
    for node in nodes[1:]:
        threading.Thread(target=node.run, daemon=True).start()
    nodes[0].run()


if __name__ == "__main__":
    main()
