#!/usr/bin/env python3
"""Pages for the end-to-end tests: plain, adult text (plain, gzip with Content-Length, chunked),
large bodies, random downloads, uploads, also over HTTPS with a certificate of the test's own; a
peer that answers a BitTorrent handshake, and one that answers the first record of a TLS client.
Every request line and
Host is appended to the log file as it arrives."""
import argparse
import gzip
import hashlib
import os
import socket
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

QUIET = ("garden river stone paper window table morning field letter bridge " * 60).encode()
ADULT = (QUIET + b"<p>porn fucking sexy nude hardcore porn xxx sex pussy naked</p>" * 20 +
         b"</body></html>")
HANDSHAKE = b"\x13BitTorrent protocol" + b"\0" * 8 + b"p" * 40


def page(body):
    return b"<html><body>" + body


class Pages(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None

    def log_message(self, *args):
        pass

    def note(self):
        with open(self.log_path, "a") as log:
            log.write("%s %s %s\n" % (self.command, self.headers.get("Host", ""), self.path))

    def send(self, body, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.note()
        path = self.path.split("?")[0]
        if path == "/adult":
            self.send(page(ADULT))
        elif path == "/adult-gzip":
            self.send(gzip.compress(page(ADULT)), [("Content-Encoding", "gzip")])
        elif path == "/adult-chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = page(ADULT)
            for at in range(0, len(body), 700):
                chunk = body[at:at + 700]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/random":
            # Fresh random bytes (what encrypted or compressed files look like); the digest of
            # what was sent goes to the log once the body is out.
            size = int(self.path.split("=")[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            digest = hashlib.sha256()
            left = size
            while left > 0:
                chunk = os.urandom(min(left, 1 << 20))
                digest.update(chunk)
                self.wfile.write(chunk)
                left -= len(chunk)
            with open(self.log_path, "a") as log:
                log.write("sent %d sha256 %s\n" % (size, digest.hexdigest()))
        elif path == "/big":
            size = int(self.path.split("=")[1]) if "=" in self.path else 4 << 20
            self.send((QUIET * (size // len(QUIET) + 1))[:size])
        else:
            self.send(page(b"hello " + QUIET[:200] + b"</body></html>\n"))

    def do_HEAD(self):
        self.note()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        self.note()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send(b"%d %s\n" % (len(body), hashlib.sha256(body).hexdigest().encode()))


def serve_each(port, handle):
    """Accepts on `port` (IPv4 and IPv6) for ever, each connection in a thread of its own: a
    client the filter holds up must not hold up the next."""
    listener = socket.create_server(("", port), family=socket.AF_INET6, dualstack_ipv6=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def torrent_peer(conn):
    conn.settimeout(10)
    try:
        got = b""
        while len(got) < len(HANDSHAKE):
            part = conn.recv(len(HANDSHAKE) - len(got))
            if not part:
                break
            got += part
        if got.startswith(b"\x13BitTorrent protocol"):
            conn.sendall(HANDSHAKE)
    except OSError:
        pass
    finally:
        conn.close()


def tls_peer(conn, log_path):
    """Answers the first bytes of a TLS client with a short handshake record and notes the
    connection; no real TLS: the cases only look at whether the answer comes back."""
    conn.settimeout(5)
    try:
        got = conn.recv(65536)
        if got[:1] == b"\x16":
            with open(log_path, "a") as log:
                log.write("tls %d\n" % len(got))
            conn.sendall(b"\x16\x03\x03\x00\x02hi")
            conn.recv(1)
    except OSError:
        pass
    finally:
        conn.close()


class DualStackServer(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--torrent-port", type=int, default=6881)
    parser.add_argument("--tls-cert", help="also serve the pages over HTTPS with this certificate")
    parser.add_argument("--tls-key")
    parser.add_argument("--https-port", type=int, default=8443)
    parser.add_argument("--tls-port", type=int, default=443)
    args = parser.parse_args()
    Pages.log_path = args.log
    threading.Thread(target=serve_each, args=(args.torrent_port, torrent_peer),
                     daemon=True).start()
    threading.Thread(target=serve_each,
                     args=(args.tls_port, lambda conn: tls_peer(conn, args.log)),
                     daemon=True).start()
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        secure = DualStackServer(("::", args.https_port), Pages)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        threading.Thread(target=secure.serve_forever, daemon=True).start()
    server = DualStackServer(("::", args.port), Pages)
    open(args.log, "a").close()
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
