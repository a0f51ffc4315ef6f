#!/usr/bin/env python3
"""The update feed of the installer test, and a watcher of the setup start.

feed: an HTTPS proxy on 127.0.0.1 that the installed copy reaches through
https_proxy. It answers CONNECT only for the two feed hosts and ends TLS
itself with a certificate for them, signed by the CA that the test installer
ships as the only trust anchor of update traffic; so the real feed address,
the real TLS check and the real download run, and nothing leaves the
machine. The manifest is read from a file on every request, so the test can
change it between attempts. Every request is logged as one JSON line.

watch: polls /proc for the process whose command line names the downloaded
setup program and writes its arguments (Wine gives a Windows process's
command line to its Unix process; not its Windows environment, which lives
in Wine's server).
running: how many processes of a Wine prefix run a given program.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

FEED_HOSTS = {"updates.zelorfenwa.com.br", "updates-test.zelorfenwa.com.br"}


def read_head(stream):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = stream.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > 65536:
            return None, b""
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), rest


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return ""


class Feed:
    def __init__(self, args):
        self.args = args
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.log_lock = threading.Lock()

    def log(self, entry):
        with self.log_lock, open(self.args.log, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def respond(self, stream, status, body, content_type):
        stream.sendall(
            f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n".encode() + body)

    def handle(self, client):
        try:
            lines, _ = read_head(client)
            if not lines:
                return
            method, target, _ = lines[0].split(" ", 2)
            host = target.rsplit(":", 1)[0]
            if method != "CONNECT" or host not in FEED_HOSTS:
                self.log({"refused": lines[0]})
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            stream = self.context.wrap_socket(client, server_side=True)
            lines, _ = read_head(stream)
            if not lines:
                return
            method, path, _ = lines[0].split(" ", 2)
            self.log({"host": host, "method": method, "path": path, "user_agent": header(lines, "user-agent")})
            if path.startswith("/api/updates/latest"):
                with open(self.args.manifest, "rb") as manifest:
                    self.respond(stream, "200 OK", manifest.read(), "application/json")
            elif path.startswith("/downloads/") and os.path.isfile(os.path.join(self.args.files, path[11:])):
                with open(os.path.join(self.args.files, path[11:]), "rb") as download:
                    self.respond(stream, "200 OK", download.read(), "application/octet-stream")
            else:
                self.respond(stream, "404 Not Found", b"", "text/plain")
            stream.close()
        except (OSError, ValueError, ssl.SSLError) as error:
            self.log({"error": str(error)})
        finally:
            client.close()

    def serve(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        with open(self.args.port_file + ".part", "w") as out:
            out.write(str(listener.getsockname()[1]))
        os.replace(self.args.port_file + ".part", self.args.port_file)
        while True:
            client, _ = listener.accept()
            threading.Thread(target=self.handle, args=(client,), daemon=True).start()


def wine_processes(prefix, program):
    """(argv, environment) of each process of the Wine prefix `prefix` whose
    program's Windows path ends with `program`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
            if not argv or not argv[0].lower().endswith(program.lower()):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = dict(e.decode("utf-8", "replace").partition("=")[::2] for e in f.read().split(b"\0") if e)
        except OSError:
            continue
        if environ.get("WINEPREFIX") == prefix:
            found.append((argv, environ))
    return found


def watch(args):
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        for argv, _ in wine_processes(args.prefix, args.program):
            with open(args.out, "w", encoding="utf-8") as out:
                json.dump({"argv": argv}, out)
            return 0
        time.sleep(0.02)
    return 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    feed = sub.add_parser("feed")
    for name in ("cert", "key", "manifest", "files", "log", "port-file"):
        feed.add_argument("--" + name, required=True)
    watcher = sub.add_parser("watch")
    for name in ("prefix", "program", "out"):
        watcher.add_argument("--" + name, required=True)
    watcher.add_argument("--timeout", type=float, default=120)
    running = sub.add_parser("running")
    for name in ("prefix", "program"):
        running.add_argument("--" + name, required=True)
    args = parser.parse_args()
    if args.command == "feed":
        Feed(args).serve()
        return 0
    if args.command == "running":
        print(len(wine_processes(args.prefix, args.program)))
        return 0
    return watch(args)


if __name__ == "__main__":
    sys.exit(main())
