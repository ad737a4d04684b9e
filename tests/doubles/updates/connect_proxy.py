#!/usr/bin/env python3
"""A small HTTP CONNECT proxy on loopback for the update tests.

Prints {"port": N} on its first line, then tunnels every CONNECT it gets and
appends the request target ("host:port") to the log file, one per line. A
target that is not a loopback address is tunnelled to --fallback-port on
127.0.0.1 (the service double), so the test host names need no resolver.
Anything other than CONNECT is answered 405. Ends when its stdin closes.
"""
import argparse
import json
import os
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def handle(conn, args, lock):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            head += chunk
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        target = parts[1]
        with lock:
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(target + "\n")
        host, _, port = target.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            host, port = "127.0.0.1", str(args.fallback_port)
        upstream = socket.create_connection((host, int(port)), timeout=10)
        upstream.settimeout(None)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        threading.Thread(target=pump, args=(conn, upstream), daemon=True).start()
        pump(upstream, conn)
    except OSError:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--fallback-port", type=int, required=True)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    lock = threading.Lock()

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn, args, lock), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.getsockname()[1]}) + "\n")
    sys.stdout.flush()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
