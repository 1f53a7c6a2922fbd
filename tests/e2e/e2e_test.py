#!/usr/bin/env python3
"""End-to-end cases of `quillmesh run` on real traffic between network namespaces that each
case creates and removes: a page server in one namespace, the filter in the client's (or in a
middle namespace as a gateway), curl as the client.

usage: e2e_test.py --cli PATH --build DIR CASE    (exit 0 pass, 77 skipped, 1 failed)
Every wait is bounded; the namespaces, the filter and the server go on every exit path. The
namespaces, the folder (workspace, control socket) and the files of a case are named after it
and the process, so cases run side by side; ctest runs alone only those that need the machine
to themselves (tests/CMakeLists.txt)."""
import argparse
import base64
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
CLIENT4, SERVER4 = "10.200.0.2", "10.200.0.1"
CLIENT6, SERVER6 = "fd20::2", "fd20::1"
STALL = 3  # seconds curl waits for a page that must never come
HTTPS_PORT = 8443  # the page server's HTTPS (443 answers a TLS client's first record only)


class Skip(Exception):
    pass


def run(args, timeout=20, check=True, **kw):
    done = subprocess.run(args, timeout=timeout, capture_output=True, text=True, **kw)
    if check and done.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), done.returncode,
                                                     done.stderr.strip()))
    return done


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


class Net:
    """Client and server namespaces joined by a veth pair, or client, middle and server."""

    def __init__(self, case, gateway=False):
        tag = "qm-%s-%d-" % (case, os.getpid())
        self.client, self.server = tag + "c", tag + "s"
        self.middle = tag + "m" if gateway else None
        self.made = []
        for ns in filter(None, [self.client, self.server, self.middle]):
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
            self.sh(ns, "ip link set lo up")
        if gateway:
            self.link(self.client, "c0", self.middle, "m0", "10.201.0.2/24", "10.201.0.1/24",
                      "fd21::2/64", "fd21::1/64")
            self.link(self.middle, "m1", self.server, "s0", "10.202.0.1/24", "10.202.0.2/24",
                      "fd22::1/64", "fd22::2/64")
            self.sh(self.client, "ip route add default via 10.201.0.1")
            self.sh(self.client, "ip -6 route add default via fd21::1")
            self.sh(self.server, "ip route add default via 10.202.0.1")
            self.sh(self.server, "ip -6 route add default via fd22::1")
            self.sh(self.middle, "sysctl -qw net.ipv4.ip_forward=1")
            self.sh(self.middle, "sysctl -qw net.ipv6.conf.all.forwarding=1")
            self.server4, self.client4 = "10.202.0.2", "10.201.0.2"
        else:
            self.link(self.client, "c0", self.server, "s0", CLIENT4 + "/24", SERVER4 + "/24",
                      CLIENT6 + "/64", SERVER6 + "/64")
            self.server4, self.client4 = SERVER4, CLIENT4

    def link(self, ns_a, a, ns_b, b, v4a, v4b, v6a, v6b):
        run(["ip", "-n", ns_a, "link", "add", a, "type", "veth", "peer", "name", b, "netns", ns_b])
        for ns, dev, v4, v6 in ((ns_a, a, v4a, v6a), (ns_b, b, v4b, v6b)):
            self.sh(ns, "ip addr add %s dev %s" % (v4, dev))
            self.sh(ns, "ip addr add %s dev %s nodad" % (v6, dev))
            self.sh(ns, "ip link set %s up" % dev)

    @staticmethod
    def sh(ns, command, timeout=20, check=True):
        return run(["ip", "netns", "exec", ns] + command.split(), timeout=timeout, check=check)

    def close(self):
        for ns in self.made:
            # Whatever still runs inside goes with it.
            pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", ns], check=False)


class Case:
    def __init__(self, args, name, gateway=False):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="qm-e2e-%s-" % name)
        # The case's own control socket: never the service's default, which another case or an
        # installed service may hold.
        self.socket = os.path.join(self.dir, "control.sock")
        self.procs = []
        self.net = Net(name, gateway)
        self.server_log = os.path.join(self.dir, "server.log")
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
             cert, "-days", "2", "-subj", "/CN=pages.example"])
        server = self.spawn(self.net.server, [sys.executable, os.path.join(HERE, "page_server.py"),
                                              "--log", self.server_log, "--tls-cert", cert,
                                              "--tls-key", key], "server")
        line = self.read_line(server, 10)
        expect(line == "ready", "page server did not start: %r" % line)

    def spawn(self, ns, argv, name):
        out = open(os.path.join(self.dir, name + ".out"), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdout=subprocess.PIPE,
                                stderr=out, text=True)
        self.procs.append(proc)
        return proc

    @staticmethod
    def read_line(proc, timeout):
        import select
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        return proc.stdout.readline().strip() if ready else None

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.net.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the filter ---

    def workspace(self, strength=None, p2p=None, default_action=None, block=(), allow=()):
        """A workspace with these settings and lists, written by `quillmesh replay`."""
        ws = os.path.join(self.dir, "ws")
        os.makedirs(ws, exist_ok=True)
        empty = os.path.join(self.dir, "empty.pcap")
        with open(empty, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        argv = [self.args.cli, "replay", "--workspace", ws]
        for option, value in (("--strength", strength), ("--p2p", p2p),
                              ("--default-action", default_action)):
            if value is not None:
                argv += [option, str(value)]
        for option, hosts in (("--block", block), ("--allow", allow)):
            if hosts:
                path = os.path.join(self.dir, option[2:] + ".txt")
                with open(path, "w") as f:
                    f.write("".join(h + "\n" for h in hosts))
                argv += [option, path]
        self.replay_summary = run(argv + [empty]).stdout
        return ws

    def start(self, ws, ns=None, extra=(), chain_interfaces=("c0",)):
        """`quillmesh run` on the workspace in `ns` (the client's), once its rules are in; its
        control socket is the case's unless `extra` names another."""
        ns = ns or self.net.client
        name = "filter%d" % len(self.procs)
        extra = list(extra) if "--socket" in extra else list(extra) + ["--socket", self.socket]
        proc = self.spawn(ns, [self.args.cli, "run", "--workspace", ws] + extra, name)
        # The start line comes once chains left by an earlier filter are gone.
        deadline = time.time() + 10
        while "quillmesh: filtering" not in open(os.path.join(self.dir, name + ".out")).read():
            expect(time.time() < deadline and proc.poll() is None, "the filter did not start")
            time.sleep(0.05)
        self.wait_rules(ns, chain_interfaces, forward="--gateway" in extra)
        return proc

    def wait_rules(self, ns, interfaces, timeout=10, forward=False):
        """Until every rule of the interfaces is in place, IPv4 and IPv6."""
        wanted = [("QUILLMESH_OUT", "-o"), ("QUILLMESH_IN", "-i")]
        if forward:
            wanted += [("QUILLMESH_FWD", "-i"), ("QUILLMESH_FWD", "-o")]
        deadline = time.time() + timeout
        while time.time() < deadline:
            rules = "".join(Net.sh(ns, "%s -w -S" % tool, check=False).stdout
                            for tool in ("iptables", "ip6tables"))
            if all(rules.count("-A %s %s %s -j NFQUEUE" % (chain, side, i)) == 2
                   for chain, side in wanted for i in interfaces):
                return
            time.sleep(0.1)
        raise AssertionError("the filter did not queue %s within %ds" % (interfaces, timeout))

    @staticmethod
    def stop(proc, sig=signal.SIGTERM):
        proc.send_signal(sig)
        try:
            return proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError("the filter did not stop within 10 s")

    def packets_read(self, proc):
        """Packets the stopped filter read from its queues (its last line)."""
        name = "filter%d" % self.procs.index(proc)
        found = re.search(r"stopped after (\d+) packets",
                          open(os.path.join(self.dir, name + ".out")).read())
        expect(found is not None, "no stop line from the filter")
        return int(found.group(1))

    def rules_left(self, ns=None):
        ns = ns or self.net.client
        return [Net.sh(ns, tool + " -w -S", check=False).stdout
                for tool in ("iptables", "ip6tables")]

    # --- the client ---

    def fetch(self, host, path="/", timeout=8, address=None, six=False, data=None, tls=False):
        """(curl exit status, body bytes) for http://host/path (https with `tls`) from the
        client; the test's own certificate is not checked."""
        address = address or (("[%s]" % (SERVER6,)) if six else self.net.server4)
        out = os.path.join(self.dir, "body")
        if os.path.exists(out):
            os.unlink(out)
        scheme, port = ("https", HTTPS_PORT) if tls else ("http", 80)
        argv = ["curl", "-s", "-k", "-o", out, "--max-time", str(timeout), "--resolve",
                "%s:%d:%s" % (host, port, address.strip("[]")),
                "%s://%s%s%s" % (scheme, host, ":%d" % port if tls else "", path)]
        if six:
            argv.insert(1, "-6")
        if data is not None:
            argv += ["--data-binary", "@" + data, "-H", "Content-Type: application/octet-stream"]
        done = run(["ip", "netns", "exec", self.net.client] + argv, timeout=timeout + 10,
                   check=False)
        body = open(out, "rb").read() if os.path.exists(out) else b""
        return done.returncode, body

    def served(self):
        with open(self.server_log) as f:
            return f.read().splitlines()

    def url_log(self, ws):
        db = sqlite3.connect(os.path.join(ws, "temp", "url_file"))
        try:
            return db.execute("select type, ipaddress, url from urllog order by rowid").fetchall()
        finally:
            db.close()


HERE = os.path.dirname(os.path.abspath(__file__))


def expect_page(result, what):
    status, body = result
    expect(status == 0 and b"hello" in body, "%s: expected the page, curl %d, %d bytes"
           % (what, status, len(body)))


BLOCK_PAGE = b"This site is blocked"  # in the page the filter answers a blocked HTTP request with


def refused(result):
    """True when the page did not come: curl failed (a reset, a time-out) or got the block
    page in its place."""
    status, body = result
    return b"hello" not in body and (status != 0 or BLOCK_PAGE in body)


def expect_refused(result, what):
    status, body = result
    expect(refused(result), "%s: expected no page, curl %d, %d bytes" % (what, status, len(body)))


# --- cases ---

def case_unlisted_fetched_and_logged(c):
    ws = c.workspace(default_action=0)
    f = c.start(ws)
    expect_page(c.fetch("open.example"), "unlisted host")
    expect(c.stop(f) == 0, "the filter did not stop cleanly")
    rows = c.url_log(ws)
    expect(len(rows) == 1 and rows[0][0] == 0 and rows[0][1] == c.net.client4 and
           "open.example" in rows[0][2], "URL log rows: %r" % rows)


def chromium_first_flight():
    """The client's first two datagrams of a real Chromium QUIC connection to blocked.test (from
    the capture case of the same name): Chromium cuts its ClientHello over two Initials, so the
    name is whole only with the second."""
    path = os.path.join(HERE, "..", "pcap", "chromium_quic_blocked_1", "input.pcap")
    data = open(path, "rb").read()
    flight, at = [], 24
    while at + 16 <= len(data):
        length = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + length]
        at += 16 + length
        if len(frame) > 42 and frame[12:14] == b"\x08\x00" and frame[23] == 17:
            udp = frame[14 + (frame[14] & 15) * 4:]
            if struct.unpack("!H", udp[2:4])[0] == 443 and len(flight) < 2:
                flight.append(udp[8:])
    expect(len(flight) == 2, "no first flight in the capture")
    return flight


def udp_sink(c):
    """A listener on the server's UDP port 443 that takes every datagram and answers none, so
    that a "port unreachable" can only come from the filter. The caller kills it."""
    sink = c.spawn(c.net.server, [sys.executable, "-c",
                                  "import socket\n"
                                  "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
                                  "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0)\n"
                                  "s.bind(('::',443)); print('ready',flush=True)\n"
                                  "while True: s.recv(65536)\n"], "udp-sink")
    expect(c.read_line(sink, 10) == "ready", "no UDP listener on the server's port 443")
    return sink


def quic_refused_after(c, address, wait=3):
    """Seconds from the client's first QUIC datagram to address:443 until the connected socket
    is refused ("port unreachable"), or None when nothing came in `wait` s. A listener on the
    server's port 443 takes what passes, so a refusal can only come from the filter."""
    sink = udp_sink(c)
    script = ("import socket,sys,time\n"
              "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET,"
              "socket.SOCK_DGRAM)\n"
              "s.connect((sys.argv[1],443)); s.settimeout(%d)\n"
              "t=time.monotonic()\n"
              "try:\n"
              "  for d in sys.argv[2:]: s.send(bytes.fromhex(d))\n"
              "  s.recv(2048); print('answered')\n"
              "except ConnectionRefusedError:\n  print('refused %%.3f' %% (time.monotonic()-t))\n"
              "except socket.timeout:\n  print('silent')\n") % wait
    try:
        done = run(["ip", "netns", "exec", c.net.client, sys.executable, "-c", script, address] +
                   [d.hex() for d in chromium_first_flight()], timeout=wait + 10, check=False)
    finally:
        sink.kill()
        sink.wait()
    words = done.stdout.split()
    return float(words[1]) if words[:1] == ["refused"] else None


def ctl(c, *argv):
    """`quillmesh ctl` on the case's control socket with the first-start password; its output."""
    password = os.path.join(c.dir, "password")
    with open(password, "w") as f_password:
        f_password.write("brisk\n")
    return run([c.args.cli, "ctl", "--socket", c.socket, "--password-file", password] +
               list(argv)).stdout.strip()


def timed(fn):
    began = time.monotonic()
    result = fn()
    return result, time.monotonic() - began


def says_so(c, server4):
    """A blocked name ends its conversation at once: the block page over HTTP, a reset over
    HTTPS, "port unreachable" over QUIC, each within a second; the server never reads the
    request; a clean name beside them loads."""
    (status, body), took = timed(lambda: c.fetch("blocked.example", timeout=STALL))
    expect(status == 0 and BLOCK_PAGE in body and b"blocked.example" in body and
           b"block list" in body and took < 1, "HTTP: curl %d in %.2f s, %r" % (status, took,
                                                                               body[:200]))
    (status, body), took = timed(lambda: c.fetch("blocked.example", timeout=STALL, tls=True))
    expect(status in (35, 56) and took < 1, "HTTPS: curl %d in %.2f s" % (status, took))
    took = quic_refused_after(c, server4)
    expect(took is not None and took < 1, "QUIC: refused after %r s" % took)
    expect(not any("blocked" in line for line in c.served()),
           "a blocked request reached the server: %r" % c.served())
    expect_page(c.fetch("open.example"), "unlisted host beside it")
    expect_page(c.fetch("open.example", tls=True), "unlisted host over HTTPS beside it")


def case_block_says_so(c):
    ws = c.workspace(block=["blocked.example", "blocked.test"])
    f = c.start(ws)
    says_so(c, c.net.server4)
    # Silent: the same blocks only drop, and the client waits.
    expect(ctl(c, "SetBlockNotice", "0") == "stored", "SetBlockNotice 0")
    expect(c.fetch("blocked.example", timeout=STALL, tls=True)[0] == 28, "HTTPS, silent")
    expect(quic_refused_after(c, c.net.server4, wait=STALL) is None, "QUIC, silent")
    status = ctl(c, "GetStatus")
    expect(re.search(r"block_notices=[1-9]", status) is not None, "status: %r" % status)
    c.stop(f)


def case_block_says_so_gateway(c):
    ws = c.workspace(block=["blocked.example", "blocked.test"])
    c.start(ws, ns=c.net.middle, extra=["--gateway"], chain_interfaces=("m0", "m1"))
    says_so(c, c.net.server4)


def browser(c, which, url, shot=None, wait=20, extra=()):
    """Runs headless Chromium or Firefox ESR (Debian's, with a fresh profile and no network
    beyond the case's namespaces) in the client's namespace on `url`: (seconds it took, the
    page's DOM for Chromium); a screenshot to `shot` when given."""
    profile = tempfile.mkdtemp(dir=c.dir, prefix=which + "-")
    if which == "chromium":
        argv = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--ignore-certificate-errors",
                "--host-resolver-rules=MAP *.example %s" % c.net.server4,
                "--window-size=900,560"] + list(extra)
        argv += ["--screenshot=" + shot] if shot else ["--dump-dom"]
    else:
        argv = ["firefox-esr", "--headless", "--no-remote", "--profile", profile,
                "--window-size=900,560", "--screenshot", shot or os.path.join(profile, "x.png")]
    (done, took) = timed(lambda: run(["ip", "netns", "exec", c.net.client] + argv + [url],
                                     timeout=wait + 30, check=False,
                                     env=dict(os.environ, HOME=profile)))
    return took, done.stdout


def case_browsers_see_blocks(c):
    """Real browsers through the filter: a blocked plain HTTP page shows the block page, a
    blocked HTTPS name ends at once (no longer than a clean page takes), a clean page loads."""
    for tool in ("chromium", "firefox-esr"):
        if shutil.which(tool) is None:
            raise Skip(tool + " is not installed")
    ws = c.workspace(block=["blocked.example"])
    c.start(ws)
    # Firefox has no resolver rule of its own: the client's namespace gets a hosts file.
    hosts_dir = os.path.join("/etc/netns", c.net.client)
    os.makedirs(hosts_dir, exist_ok=True)
    try:
        with open(os.path.join(hosts_dir, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s blocked.example open.example\n" % c.net.server4)
        took, dom = browser(c, "chromium", "http://blocked.example/")
        expect(BLOCK_PAGE.decode() in dom and "blocked.example" in dom,
               "Chromium over HTTP: %r" % dom[:300])
        clean, dom = browser(c, "chromium", "https://open.example:%d/" % HTTPS_PORT)
        expect("hello" in dom, "Chromium, clean page over HTTPS: %r" % dom[:300])
        took, dom = browser(c, "chromium", "https://blocked.example:%d/" % HTTPS_PORT)
        expect("hello" not in dom and took < clean + 1,
               "Chromium, blocked HTTPS: %.2f s (a clean page %.2f s)" % (took, clean))
        print("chromium: clean HTTPS %.2f s, blocked HTTPS %.2f s" % (clean, took))
        # HTTP/3 only (no fallback to TCP): the blocked name's first flight is refused at once.
        quic = ["--enable-quic", "--origin-to-force-quic-on=blocked.example:443"]
        sink = udp_sink(c)
        try:
            took, dom = browser(c, "chromium", "https://blocked.example/", extra=quic)
            expect("hello" not in dom and took < clean + 1,
                   "Chromium, blocked HTTP/3: %.2f s (a clean page %.2f s)" % (took, clean))
            # The same, silent: the browser waits on its own time-out.
            expect(ctl(c, "SetBlockNotice", "0") == "stored", "SetBlockNotice 0")
            silent, _ = browser(c, "chromium", "https://blocked.example/", extra=quic, wait=60)
            expect(ctl(c, "SetBlockNotice", "1") == "stored", "SetBlockNotice 1")
        finally:
            sink.kill()
            sink.wait()
        expect(silent > took + 1.5, "Chromium, blocked HTTP/3: %.2f s said, %.2f s silent"
               % (took, silent))
        print("chromium: blocked HTTP/3 %.2f s (silent: %.2f s)" % (took, silent))
        # Headless Firefox's screenshot mode does not return on a page that failed to load, so
        # Firefox is shown the plain HTTP pages only.
        shots = {}
        pages = {"chromium": ("blocked-http", "blocked-https", "clean-http"),
                 "firefox": ("blocked-http", "clean-http")}
        urls = {"blocked-http": "http://blocked.example/",
                "blocked-https": "https://blocked.example:%d/" % HTTPS_PORT,
                "clean-http": "http://open.example/"}
        for which, names in pages.items():
            for name in names:
                url = urls[name]
                shot = os.path.join(c.dir, "%s-%s.png" % (which, name))
                shots[which, name] = (browser(c, which, url, shot)[0], shot)
                # A page that failed to load leaves no screenshot in headless Chromium.
                expect(os.path.exists(shot) or name == "blocked-https",
                       "no screenshot from %s of %s" % (which, url))
        for (which, name), (took, shot) in sorted(shots.items()):
            print("%s %s: %.2f s, %s" % (which, name, took, shot))
        keep = os.environ.get("QM_E2E_SCREENSHOTS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            for _, shot in shots.values():
                if os.path.exists(shot):
                    shutil.copy(shot, keep)
    finally:
        shutil.rmtree(hosts_dir, ignore_errors=True)


def case_default_block_and_allow_list(c):
    ws = c.workspace(default_action=1, allow=["allowed.example"])
    c.start(ws)
    expect_refused(c.fetch("other.example", timeout=STALL), "unlisted host, default block")
    expect_page(c.fetch("allowed.example"), "allow-listed host")


def case_adult_text_cut_off(c):
    ws = c.workspace(strength=62)
    f = c.start(ws)
    for path in ("/adult", "/adult-gzip", "/adult-chunked"):
        status, body = c.fetch("pages%s.example" % path.replace("/", "-"), path, timeout=STALL)
        expect(status != 0 and b"</body></html>" not in body,
               "%s: expected the page cut off, curl %d, %d bytes" % (path, status, len(body)))
    c.stop(f)
    rows = c.url_log(ws)
    for path in ("/adult", "/adult-gzip", "/adult-chunked"):
        expect(any(r[0] == 1 and r[2].endswith(path) for r in rows),
               "%s: no type-1 row in %r" % (path, rows))


def case_shipped_categories_block_https_and_http(c):
    """A fresh service blocks a name of the shipped adult list, and a name below it, over HTTPS
    and HTTP, and lets a clean name through."""
    ws = c.workspace()
    f = c.start(ws)
    over = {True: "HTTPS", False: "HTTP"}
    for host, tls in (("007angels.com", True), ("www.007angels.com", False),
                      ("cdn.007angels.com", True)):
        expect_refused(c.fetch(host, timeout=STALL, tls=tls), "%s over %s" % (host, over[tls]))
    for host, tls in (("debian.org", True), ("www.debian.org", False)):
        expect_page(c.fetch(host, tls=tls), "%s over %s" % (host, over[tls]))
    expect(c.stop(f) == 0, "the filter did not stop cleanly")


def torrent(c, timeout=3):
    """True when the peer's handshake came back."""
    script = ("import socket,sys\n"
              "s=socket.create_connection((sys.argv[1],6881),timeout=%d)\n"
              "s.sendall(b'\\x13BitTorrent protocol'+b'\\0'*8+b'h'*40)\n"
              "try:\n  got=s.recv(68)\nexcept OSError:\n  got=b''\n"
              "print('answered' if got.startswith(b'\\x13BitTorrent') else 'silent')\n") % timeout
    done = run(["ip", "netns", "exec", c.net.client, sys.executable, "-c", script,
                c.net.server4], timeout=timeout + 10, check=False)
    return done.stdout.strip() == "answered"


def case_bittorrent_handshake(c):
    for p2p, answered in ((1, False), (0, True)):
        ws = c.workspace(p2p=p2p)
        f = c.start(ws)
        expect(torrent(c) == answered, "p2p %d: handshake answered should be %s" % (p2p, answered))
        c.stop(f)


def case_gso_same_verdicts(c):
    upload = os.path.join(c.dir, "upload.bin")
    with open(upload, "wb") as f:
        f.write(os.urandom(3 << 20))
    digest = hashlib.sha256(open(upload, "rb").read()).hexdigest().encode()
    outcomes, packets = {}, {}
    for gso in ("1", "0"):
        ws = c.workspace(block=["blocked.example"], strength=62)
        f = c.start(ws, extra=["--gso", gso])
        big = c.fetch("open.example", "/big?n=%d" % (4 << 20), timeout=20)
        sent = c.fetch("open.example", "/upload", timeout=20, data=upload)
        outcomes[gso] = (
            big[0] == 0 and len(big[1]) == 4 << 20,
            sent[0] == 0 and sent[1].split()[-1:] == [digest],
            refused(c.fetch("blocked.example", timeout=STALL)),
            refused(c.fetch("adult.example", "/adult", timeout=STALL)))
        c.stop(f)
        packets[gso] = c.packets_read(f)
    expect(outcomes["1"] == outcomes["0"] == (True, True, True, True),
           "verdicts with GSO on / off: %r" % outcomes)
    # Whole offload packets: far fewer trips through the queue for the same bytes.
    expect(packets["1"] * 2 < packets["0"], "packets read with GSO on / off: %r" % packets)


def case_random_download_1gb_three_times(c):
    """A gigabyte of fresh random bytes, three times, under the settings of a first start
    (strength 62, peer-to-peer blocking on): every download arrives whole."""
    size = 1 << 30
    ws = c.workspace(strength=62, p2p=1)
    f = c.start(ws)
    for attempt in range(3):
        started = time.time()
        script = ("curl -s --max-time 300 --resolve files.example:80:%s "
                  "http://files.example/random?n=%d | sha256sum") % (c.net.server4, size)
        done = run(["ip", "netns", "exec", c.net.client, "sh", "-c", script], timeout=320,
                   check=False)
        received = done.stdout.split()[0] if done.stdout else ""
        sent = [line.split()[3] for line in c.served() if line.startswith("sent %d " % size)]
        expect(len(sent) == attempt + 1 and received == sent[-1],
               "download %d: received sha256 %r, sent %r" % (attempt + 1, received, sent))
        print("download %d: %d bytes whole in %.1f s" % (attempt + 1, size, time.time() - started))
    expect(c.stop(f) == 0, "the filter did not stop cleanly")


def case_sigkill_bypass_then_sigterm_clean(c):
    ws = c.workspace(block=["blocked.example"])
    f = c.start(ws)
    expect_refused(c.fetch("blocked.example", timeout=STALL), "block-listed while running")
    c.stop(f, signal.SIGKILL)
    expect_page(c.fetch("blocked.example"), "block-listed after SIGKILL (bypass)")
    expect(any("QUILLMESH" in r for r in c.rules_left()), "the killed filter left no rules?")
    f = c.start(ws)
    jumps = Net.sh(c.net.client, "iptables -w -S INPUT").stdout.count("-j QUILLMESH_IN")
    expect(jumps == 1, "after restart %d jumps to the input chain" % jumps)
    expect_refused(c.fetch("blocked.example", timeout=STALL), "block-listed after restart")
    expect(c.stop(f) == 0, "SIGTERM exit status")
    for rules in c.rules_left():
        expect("QUILLMESH" not in rules and "NFQUEUE" not in rules, "left behind: %s" % rules)
    expect_page(c.fetch("blocked.example"), "block-listed after SIGTERM")


def case_interface_added_while_running(c):
    ws = c.workspace(block=["blocked.example"])
    c.start(ws)
    c.net.link(c.net.client, "c1", c.net.server, "s1", "10.203.0.2/24", "10.203.0.1/24",
               "fd23::2/64", "fd23::1/64")
    c.wait_rules(c.net.client, ("c0", "c1"))
    expect_refused(c.fetch("blocked.example", timeout=STALL, address="10.203.0.1"),
                 "block-listed over the new interface")
    expect_page(c.fetch("open.example", address="10.203.0.1"), "unlisted over the new interface")
    expect_refused(c.fetch("blocked.example", timeout=STALL), "block-listed over the first one")


def case_gateway_filters_forwarded(c):
    ws = c.workspace(block=["blocked.example"])
    f = c.start(ws, ns=c.net.middle, extra=["--gateway"], chain_interfaces=("m0", "m1"))
    fwd = Net.sh(c.net.middle, "iptables -w -S QUILLMESH_FWD").stdout
    expect("-i m0 -j NFQUEUE" in fwd, "no forward rules: %s" % fwd)
    expect_refused(c.fetch("blocked.example", timeout=STALL), "block-listed through the gateway")
    expect_page(c.fetch("open.example"), "unlisted through the gateway")
    c.stop(f)
    rows = c.url_log(ws)
    expect(any(r[1] == c.net.client4 and "open.example" in r[2] for r in rows),
           "no row with the client's address: %r" % rows)


def client_hello(name):
    """A TLS ClientHello record naming `name` (enough of one for a filter to read)."""
    host = name.encode()
    entry = b"\x00" + len(host).to_bytes(2, "big") + host
    names = len(entry).to_bytes(2, "big") + entry
    extension = b"\x00\x00" + len(names).to_bytes(2, "big") + names
    body = (b"\x03\x03" + b"\x11" * 32 + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00" +
            len(extension).to_bytes(2, "big") + extension)
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + len(message).to_bytes(2, "big") + message


def get(host_line, target="/"):
    return ("GET %s HTTP/1.1\r\n%s\r\nAccept: */*\r\n\r\n" % (target, host_line)).encode()


# Ways around the lists, each tried on a connection of its own from a python socket: the
# pieces go in segments of their own; "-" reads the answer so far. `answers` says for each "-"
# whether an answer must come (True) or must not (False).
EVASIONS = [
    ("a trailing dot", 80, [get("Host: blocked.example."), "-"], [False]),
    ("HEAD", 80, [b"HEAD / HTTP/1.1\r\nHost: blocked.example\r\n\r\n", "-"], [False]),
    ("POST", 80, [b"POST / HTTP/1.1\r\nHost: blocked.example\r\nContent-Length: 3\r\n\r\na=1",
                  "-"], [False]),
    ("a tab, capitals and a port", 80, [get("Host:\tBLOCKED.example:80"), "-"], [False]),
    ("absolute form", 80, [get("Host: good.example", "http://blocked.example/"), "-"], [False]),
    ("split GE|T", 80, [b"GE", b"T / HTTP/1.1\r\nHost: blocked.example\r\n\r\n", "-"], [False]),
    ("a sticky allow", 80, [get("Host: good.example"), "-", get("Host: blocked.example", "/2"), "-"],
     [True, False]),
    ("TLS with a trailing dot", 443, [client_hello("blocked.example."), "-"], [False]),
    ("TLS in capitals", 443, [client_hello("Blocked.EXAMPLE"), "-"], [False]),
    ("allowed", 80, [get("Host: good.example"), "-"], [True]),
    ("unlisted", 80, [get("Host: open.example"), "-"], [True]),
    ("TLS allowed", 443, [client_hello("good.example"), "-"], [True]),
]


def try_evasions(c, server4, server6):
    """Every evasion over IPv4 and IPv6 at once, each on its connection: each still waits its
    STALL seconds for an answer that must not come, but the waits overlap."""
    script = os.path.join(HERE, "raw_client.py")
    tries = []
    for address in (server4, server6):
        for what, port, pieces, answers in EVASIONS:
            argv = [sys.executable, script, address, str(port), str(STALL)]
            argv += [p if p == "-" else p.hex() for p in pieces]
            proc = subprocess.Popen(["ip", "netns", "exec", c.net.client] + argv,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            tries.append((what, address, answers, proc))
    try:
        for what, address, answers, proc in tries:
            out, err = proc.communicate(timeout=60)
            # The block page in the server's place is no answer from the server.
            got = [bool(line) and BLOCK_PAGE not in bytes.fromhex(line)
                   for line in out.split("\n")[:len(answers)]]
            expect(got == answers, "%s to %s: answers %r, wanted %r (%s)"
                   % (what, address, got, answers, err.strip()[-300:]))
    finally:
        for _, _, _, proc in tries:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    served = c.served()
    expect(not any("blocked" in line.lower() for line in served),
           "a request for the blocked name reached the server: %r" % served)
    expect(sum("good.example" in line for line in served) == 4, "served: %r" % served)


def case_evasions_blocked(c):
    ws = c.workspace(block=["blocked.example"], allow=["good.example"])
    c.start(ws)
    expect_refused(c.fetch("blocked.example", data=__file__, timeout=STALL), "curl -d")
    try_evasions(c, c.net.server4, SERVER6)


def case_evasions_blocked_gateway(c):
    ws = c.workspace(block=["blocked.example"], allow=["good.example"])
    c.start(ws, ns=c.net.middle, extra=["--gateway"], chain_interfaces=("m0", "m1"))
    try_evasions(c, c.net.server4, "fd22::2")


def case_without_privileges_exits_1(c):
    ws = c.workspace()
    done = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                c.args.cli, "run", "--workspace", ws, "--socket", c.socket], timeout=10,
               check=False)
    expect(done.returncode == 1 and "Driver not installed" in done.stderr,
           "status %d, %r" % (done.returncode, done.stderr))


# IPv6 packets reach the engine as 0x86DD frames; an engine that judges them counts them in
# the replay summary ("ipv6=N"). QM_E2E_IPV6=1 runs the cases regardless.
def require_ipv6_judged(c):
    if os.environ.get("QM_E2E_IPV6") != "1" and "ipv6=" not in c.replay_summary:
        raise Skip("this engine does not judge IPv6 packets yet (they pass unanalysed)")


def case_ipv6_block_listed_refused(c):
    ws = c.workspace(block=["blocked.example"])
    require_ipv6_judged(c)
    c.start(ws)
    expect_refused(c.fetch("blocked.example", timeout=STALL, six=True), "block-listed over IPv6")


def case_ipv6_fetched_and_logged(c):
    ws = c.workspace(block=["blocked.example"])
    require_ipv6_judged(c)
    f = c.start(ws)
    v6 = c.fetch("open.example", six=True)
    v4 = c.fetch("open.example")
    expect_page(v6, "unlisted over IPv6")
    expect_page(v4, "unlisted over IPv4")
    expect(refused(c.fetch("blocked.example", timeout=STALL)) and
           refused(c.fetch("blocked.example", timeout=STALL, six=True)), "same verdict v4 and v6")
    c.stop(f)
    rows = c.url_log(ws)
    expect(any(r[1] == CLIENT6 and "open.example" in r[2] for r in rows),
           "no row with the client's IPv6 address: %r" % rows)


def case_package_service(c):
    if run(["dpkg-query", "-W", "-f=${Status}", "quillmesh"], check=False).stdout.startswith(
            "install ok"):
        raise Skip("a quillmesh package is installed here already; not replacing it")
    if shutil.which("cpack") is None:
        raise Skip("cpack missing")
    out = os.path.join(c.dir, "pkg")
    done = run(["cpack", "-G", "DEB", "-B", out], cwd=c.args.build, timeout=300, check=False)
    debs = sorted(n for n in os.listdir(out) if n.endswith(".deb")) if os.path.isdir(out) else []
    # Two packages: the service (no Qt) and the panel, which depends on it.
    expect(done.returncode == 0 and len(debs) == 2, "cpack: %s" % done.stdout[-500:])
    deb = os.path.join(out, next(n for n in debs if n.startswith("quillmesh_")))
    exec_start, state = ["/nonexistent"], "quillmesh"
    fields = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    expect("iptables" in fields and "libnetfilter-queue1" in fields, "Depends: " + fields)
    expect("qt" not in fields.lower(), "the service package depends on Qt: " + fields)
    try:
        run(["dpkg", "-i", deb], timeout=120)
        unit = open("/lib/systemd/system/quillmesh.service").read()
        expect(os.path.exists("/etc/systemd/system/multi-user.target.wants/quillmesh.service"),
               "the service is not enabled")
        exec_start = re.search(r"^ExecStart=(.+)$", unit, re.M).group(1).split()
        state = re.search(r"^StateDirectory=(\S+)$", unit, re.M).group(1)
        user = re.search(r"^User=(\S+)$", unit, re.M).group(1)
        caps = re.search(r"^AmbientCapabilities=(.+)$", unit, re.M).group(1).split()
        os.makedirs("/var/lib/" + state, mode=0o700, exist_ok=True)
        # systemd is not running here: the service starts as the unit says, as its user with its
        # capabilities, after what the unit does as root first (its runtime folder, the
        # firewall's lock file open to the group).
        runtime = "/run/" + re.search(r"^RuntimeDirectory=(\S+)$", unit, re.M).group(1)
        os.makedirs(runtime, exist_ok=True)
        shutil.chown(runtime, user, user)
        os.chmod(runtime, 0o750)
        pre = re.search(r"^ExecStartPre=\+(.+)$", unit, re.M).group(1)
        run(["/bin/sh", "-c", pre.split("-c ", 1)[1].strip("'")])
        as_user = ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
                   "--inh-caps=" + ",".join("+" + cap[4:].lower() for cap in caps),
                   "--ambient-caps=" + ",".join("+" + cap[4:].lower() for cap in caps)]
        inputs = tempfile.mkdtemp(prefix="qm-e2e-inputs-")
        os.chmod(inputs, 0o755)
        with open(os.path.join(inputs, "block.txt"), "w") as f:
            f.write("blocked.example\n")
        empty = os.path.join(inputs, "empty.pcap")
        with open(empty, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for name in ("block.txt", "empty.pcap"):
            os.chmod(os.path.join(inputs, name), 0o644)
        run(as_user + [exec_start[0], "replay", "--workspace", "/var/lib/" + state, "--block",
                       os.path.join(inputs, "block.txt"), empty])
        shutil.rmtree(inputs, ignore_errors=True)
        service = c.spawn(c.net.client, as_user + exec_start, "service")
        c.wait_rules(c.net.client, ("c0",))
        expect_refused(c.fetch("blocked.example", timeout=STALL), "installed service, blocked")
        expect_page(c.fetch("open.example"), "installed service, unlisted")
        expect(c.stop(service) == 0, "the service did not stop cleanly")
        for rules in c.rules_left():
            expect("QUILLMESH" not in rules, "left behind: %s" % rules)
    finally:
        run(["dpkg", "--purge", "quillmesh"], timeout=120, check=False)
    expect(not os.path.exists(exec_start[0]) and not os.path.exists("/var/lib/" + state),
           "the purge left files behind")


# --- DNS: dnsmasq in the server's namespace is the resolver, dig the client ---

# An HTTPS record: priority 1, target ".", alpn h2, ipv4hint, ech (keys in rising order) whose
# ECHConfigList holds one config of version 0xfe0d as a server offers it (id 1, X25519 with a
# 32-byte key, HKDF-SHA256 with AES-128-GCM, public name ech.example); over TCP its version
# becomes 0 (ECH_SPOILED).
ECH_CONTENTS = ("01" "0020" "0020" + "42" * 32 + "0004" "00010001" "00" "0b" +
                b"ech.example".hex() + "0000")
ECH_CONFIG = "fe0d" + "%04x" % (len(ECH_CONTENTS) // 2) + ECH_CONTENTS
ECH_LIST = "%04x" % (len(ECH_CONFIG) // 2) + ECH_CONFIG
ECH_RDATA = ("0001" "00" "0001000302" "6832" "000400040ac80001" "0005" +
             "%04x" % (len(ECH_LIST) // 2) + ECH_LIST)
ECH_SPOILED = "ech=" + base64.b64encode(
    bytes.fromhex(ECH_LIST[:4] + "0000" + ECH_LIST[8:])).decode()
SAFE4 = "10.200.0.77"  # where the resolver puts forcesafesearch.google.com


def resolver(c, six):
    """dnsmasq on the server's addresses with the names the DNS cases ask for."""
    four = c.net.server4
    records = ["open.example,%s,%s" % (four, six), "blocked.example,%s,%s" % (four, six),
               "007angels.com,%s" % four, "use-application-dns.net,%s" % four,
               "www.google.com,10.200.0.66", "forcesafesearch.google.com," + SAFE4]
    argv = ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--listen-address=%s,%s" % (four, six), "--except-interface=lo",
            "--pid-file=", "--user=root", "--dns-rr=ech.example,65," + ECH_RDATA]
    argv += ["--host-record=" + r for r in records]
    c.spawn(c.net.server, argv, "dnsmasq")
    deadline = time.time() + 10
    while dig(c, "open.example", ns=c.net.server, server=four)[0] != "NOERROR":
        expect(time.time() < deadline, "dnsmasq did not answer")
        time.sleep(0.1)
    # The service resolves the safe hosts with its host's resolver: dnsmasq.
    folder = "/etc/netns/" + c.net.client
    os.makedirs(folder, exist_ok=True)
    with open(folder + "/resolv.conf", "w") as f:
        f.write("nameserver %s\n" % four)
    c.etc_netns = folder


def dig(c, name, rtype="A", tcp=False, six=False, ns=None, server=None, port=None):
    """(status, answer lines, query time in ms) of one dig query to the resolver, from source
    port `port` when given."""
    server = server or (SERVER6 if six else c.net.server4)
    argv = ["dig", "@" + server, name, rtype, "+tries=1", "+time=3"]
    if port:
        argv += ["-b", "%s#%d" % (CLIENT6 if six else CLIENT4, port)]
    if tcp:
        argv.append("+tcp")
    done = run(["ip", "netns", "exec", ns or c.net.client] + argv, timeout=15, check=False)
    status = re.search(r"status: (\w+)", done.stdout)
    took = re.search(r"Query time: (\d+) msec", done.stdout)
    answers = re.findall(r"^\S+\s+\d+\s+IN\s+\S+\s+(.+)$",
                         done.stdout.split("ANSWER SECTION:")[-1] if "ANSWER SECTION:" in
                         done.stdout else "", re.M)
    return (status.group(1) if status else "no answer", answers,
            int(took.group(1)) if took else None)


def case_dns_guard(c):
    """Queries judged where they are looked up, encrypted DNS stopped, ech taken off, safe
    search, over UDP and TCP, IPv4 and IPv6."""
    resolver(c, SERVER6)
    try:
        run_dns_guard(c)
    finally:
        shutil.rmtree(c.etc_netns, ignore_errors=True)


def case_dns_guard_gateway(c):
    """The LAN's queries through the gateway: a blocked name answered at once, a clean one
    resolved, over UDP and TCP, IPv4 and IPv6."""
    resolver(c, "fd22::2")
    try:
        ws = c.workspace(block=["blocked.example"])
        c.start(ws, ns=c.net.middle, extra=["--gateway"], chain_interfaces=("m0", "m1"))
        for name, tcp, six, status in [("open.example", False, False, "NOERROR"),
                                       ("open.example", True, True, "NOERROR"),
                                       ("blocked.example", False, False, "NXDOMAIN"),
                                       ("blocked.example", True, False, "NXDOMAIN"),
                                       ("blocked.example", False, True, "NXDOMAIN"),
                                       ("blocked.example", True, True, "NXDOMAIN")]:
            got, answers, took = dig(c, name, "AAAA" if six else "A", tcp,
                                     server="fd22::2" if six else None)
            what = "%s over %s%s" % (name, "TCP" if tcp else "UDP", " IPv6" if six else "")
            expect(got == status and (answers or status == "NXDOMAIN"),
                   "%s: %s %r" % (what, got, answers))
            expect(status != "NXDOMAIN" or (took is not None and took <= 50),
                   "%s: answered in %s ms" % (what, took))
    finally:
        shutil.rmtree(c.etc_netns, ignore_errors=True)


def run_dns_guard(c):
    # Without the filter the resolver answers every name, ech included.
    expect(dig(c, "blocked.example")[0] == "NOERROR", "the resolver does not know the names")
    expect("ech=" in " ".join(dig(c, "ech.example", "TYPE65")[1]), "no ech in the fixture")
    listener = c.spawn(c.net.server, [sys.executable, "-c",
                                      "import socket,time\n"
                                      "s=socket.create_server(('', 853), family=socket.AF_INET6,"
                                      " dualstack_ipv6=True)\nprint('ready', flush=True)\n"
                                      "while True: s.accept()"], "dot")
    expect(c.read_line(listener, 10) == "ready", "no listener on port 853")
    ws = c.workspace(block=["blocked.example"])
    f = c.start(ws)
    for name, rtype, tcp, six, status in [
            ("open.example", "A", False, False, "NOERROR"),
            ("open.example", "AAAA", True, True, "NOERROR"),
            ("blocked.example", "A", False, False, "NXDOMAIN"),
            ("blocked.example", "AAAA", False, False, "NXDOMAIN"),
            ("blocked.example", "A", True, False, "NXDOMAIN"),
            ("blocked.example", "AAAA", True, True, "NXDOMAIN"),
            ("blocked.example", "A", False, True, "NXDOMAIN"),
            ("007angels.com", "A", False, False, "NXDOMAIN"),   # category adult
            ("www.007angels.com", "AAAA", True, False, "NXDOMAIN"),
            ("use-application-dns.net", "A", False, False, "NXDOMAIN")]:
        what = "%s %s over %s%s" % (name, rtype, "TCP" if tcp else "UDP", " IPv6" if six else "")
        got, answers, took = dig(c, name, rtype, tcp, six)
        if status == "NXDOMAIN" and not tcp:  # a query sent from port 53 is judged as well
            expect(dig(c, name, rtype, tcp, six, port=53)[0] == status, what + " from port 53")
        expect(got == status, "%s: %s, wanted %s" % (what, got, status))
        if status == "NXDOMAIN":
            expect(took is not None and took <= 50, "%s: answered in %s ms" % (what, took))
        else:
            expect(answers, "%s: no address" % what)
    got, answers, _ = dig(c, "ech.example", "TYPE65")
    expect(answers and "ech=" not in " ".join(answers) and "alpn" in " ".join(answers),
           "HTTPS record: %s %r" % (got, answers))
    got, answers, _ = dig(c, "ech.example", "TYPE65", tcp=True)
    expect(answers and ECH_SPOILED in " ".join(answers) and "alpn" in " ".join(answers),
           "HTTPS record over TCP: %s %r" % (got, answers))
    done = run(["ip", "netns", "exec", c.net.client, "openssl", "s_client", "-connect",
                "%s:853" % SERVER4], timeout=10, check=False, input="")
    expect(done.returncode != 0 and "refused" in (done.stdout + done.stderr).lower(),
           "DNS over TLS: %s" % (done.stdout + done.stderr)[-300:])
    # DNS over QUIC: the datagram gets "port unreachable" at once, no time-out.
    quic = run(["ip", "netns", "exec", c.net.client, sys.executable, "-c",
                "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.settimeout(3)\ns.connect(('%s',853))\ns.send(b'\\xc0quic')\n"
                "try:\n  s.recv(100)\nexcept ConnectionRefusedError:\n  print('refused')\n"
                "except socket.timeout:\n  print('time-out')" % SERVER4],
               timeout=10, check=False)
    expect(quic.stdout.strip() == "refused", "DNS over QUIC: %r" % quic.stdout)
    # A DNS over TLS server on the filtered host itself still takes its connections.
    own = c.spawn(c.net.client, [sys.executable, "-c",
                                 "import socket\ns=socket.create_server(('', 853))\n"
                                 "print('ready', flush=True)\nwhile True: s.accept()[0].close()"],
                  "own-dot")
    expect(c.read_line(own, 10) == "ready", "no listener on the filtered host's port 853")
    reach = run(["ip", "netns", "exec", c.net.server, sys.executable, "-c",
                 "import socket\nsocket.create_connection(('%s',853),timeout=3)\nprint('in')"
                 % CLIENT4], timeout=10, check=False)
    expect(reach.stdout.strip() == "in", "the host's own port 853: %r" % (reach.stderr[-300:],))
    expect_refused(c.fetch("dns.google", timeout=STALL, tls=True), "TLS to a DoH endpoint")
    expect_page(c.fetch("open.example", tls=True), "TLS to a clean name")
    deadline = time.time() + 10
    while dig(c, "www.google.com")[1] != [SAFE4]:
        expect(time.time() < deadline, "safe search: %r" % (dig(c, "www.google.com"),))
        time.sleep(0.2)
    # The administrator sees what the guard did: 8 blocked answers above (5 again from port 53),
    # safe search, both ech offers, DNS over TLS and QUIC.
    password = os.path.join(c.dir, "password")
    with open(password, "w") as f_password:
        f_password.write("brisk\n")
    status = run([c.args.cli, "ctl", "--socket", c.socket, "--password-file", password,
                  "GetStatus"], timeout=20, check=False).stdout
    counts = dict(field.split("=") for field in status.split() if "=" in field)
    for field, least in (("dns_queries", 20), ("dns_answered", 14), ("dns_refused", 2),
                         ("dns_ech_removed", 2)):
        expect(int(counts.get(field, -1)) >= least, "%s in the status: %r" % (field, status))
    c.stop(f)
    db = sqlite3.connect(os.path.join(ws, "temp", "url_file"))
    try:
        blocks = db.execute("select client, name from blocks where reason = 'dns'").fetchall()
    finally:
        db.close()
    for client, name in ((CLIENT4, "blocked.example"), (CLIENT6, "blocked.example"),
                         (CLIENT4, "007angels.com"), (CLIENT4, "use-application-dns.net")):
        expect((client, name) in blocks, "no block of %s for %s: %r" % (name, client, blocks))
    rows = c.url_log(ws)
    expect(not any("example" in r[2] and "open.example" not in r[2] for r in rows),
           "URL log rows for queries: %r" % rows)


def case_ssh_forwarded_control_socket(c):
    """The filter runs on the gateway (the server's namespace) with its control socket; an
    administrator on the client forwards that socket over SSH (sshd started here with its own
    host key and configuration, key login, no password) and runs `quillmesh ctl` through it."""
    sshd, ssh, keygen = "/usr/sbin/sshd", shutil.which("ssh"), shutil.which("ssh-keygen")
    if not (os.access(sshd, os.X_OK) and ssh and keygen):
        raise Skip("OpenSSH (openssh-server, openssh-client) is not installed")
    ws = c.workspace(block=["listed.example"])
    remote = os.path.join(c.dir, "gateway", "control.sock")
    filter_proc = c.start(ws, ns=c.net.server, extra=["--socket", remote],
                          chain_interfaces=("s0",))
    ssh_dir = os.path.join(c.dir, "ssh")
    os.makedirs(ssh_dir, mode=0o700)
    host_key, user_key = os.path.join(ssh_dir, "host_key"), os.path.join(ssh_dir, "user_key")
    for key in (host_key, user_key):
        run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", key])
    authorized = os.path.join(ssh_dir, "authorized_keys")
    shutil.copy(user_key + ".pub", authorized)
    os.chmod(authorized, 0o600)
    config = os.path.join(ssh_dir, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "ListenAddress %s" % c.net.server4, "Port 2222", "HostKey %s" % host_key,
            "PidFile %s" % os.path.join(ssh_dir, "sshd.pid"),
            "AuthorizedKeysFile %s" % authorized, "PermitRootLogin prohibit-password",
            "PasswordAuthentication no", "KbdInteractiveAuthentication no", "UsePAM no",
            # sshd lets a socket path be opened only where local forwarding is allowed.
            "StrictModes no", "AllowStreamLocalForwarding yes", "AllowTcpForwarding local",
            "X11Forwarding no", "LogLevel ERROR", ""]))
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
    c.spawn(c.net.server, [sshd, "-D", "-e", "-f", config], "sshd")
    deadline = time.time() + 10
    while ":2222 " not in Net.sh(c.net.server, "ss -ltnH", check=False).stdout:
        expect(time.time() < deadline, "sshd did not listen within 10 s")
        time.sleep(0.1)

    # The one command of the README, with this test's key and host.
    local = os.path.join(c.dir, "admin", "gateway.sock")
    os.makedirs(os.path.dirname(local))
    tunnel = c.spawn(c.net.client, [
        ssh, "-N", "-F", "/dev/null", "-i", user_key, "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
        "-o", "ExitOnForwardFailure=yes", "-p", "2222",
        "-L", "%s:%s" % (local, remote), "root@%s" % c.net.server4], "ssh")
    deadline = time.time() + 15
    while not os.path.exists(local):
        expect(time.time() < deadline and tunnel.poll() is None,
               "ssh did not forward the control socket")
        time.sleep(0.1)
    # Only the administrator who forwarded it may use the local end.
    expect(os.stat(local).st_mode & 0o077 == 0, "the forwarded socket is open to other users")

    password = os.path.join(c.dir, "password")
    with open(password, "w") as f:
        f.write("brisk\n")

    def ctl(*argv):
        done = run(["ip", "netns", "exec", c.net.client, c.args.cli, "ctl", "--socket", local,
                    "--password-file", password] + list(argv), timeout=20, check=False)
        expect(done.returncode == 0, "ctl %s: status %d, %r" % (argv, done.returncode,
                                                                  done.stderr))
        return done.stdout.strip()

    expect(ctl("getDomainListCount2", "1") == "1", "the gateway's block list was not read")
    expect(ctl("addDomain", "added.example", "1") == "added added.example to the block list",
           "the addition through ssh failed")
    expect(ctl("GetDomainPage", "1", "0", "10", "") == "listed.example\nadded.example",
           "the gateway's list through ssh: %r" % ctl("GetDomainPage", "1", "0", "10", ""))
    # The change is the gateway's own: its filter now judges the added name blocked.
    expect(ctl("WhyName", "added.example") == "blocked: block list",
           "WhyName: %r" % ctl("WhyName", "added.example"))
    # A log page as text (how the panel's log window asks for it) crosses the forward.
    page = ctl("GetLogPage", "01/01/2020", "12/31/2037", "", "0")
    expect(page.startswith("0\n") and "</html>" in page, "a log page through ssh: %r" % page[:200])
    # A file argument travels as a descriptor, which SSH does not carry: the call is not made
    # (and does not hang), and the file stays empty.
    out = os.path.join(c.dir, "admin", "export.txt")
    done = run(["ip", "netns", "exec", c.net.client, c.args.cli, "ctl", "--socket", local,
                "--password-file", password, "SaveDomainFile", out, "1"], check=False)
    expect(done.returncode != 0 and "did not run SaveDomainFile" in done.stderr,
           "an export through ssh: status %d, %r" % (done.returncode, done.stderr))
    # Without the tunnel there is nothing at the local end, and ctl says so.
    tunnel.terminate()
    tunnel.wait(5)
    done = run(["ip", "netns", "exec", c.net.client, c.args.cli, "ctl", "--socket", local,
                "GetFilterStrength"], check=False)
    expect(done.returncode == 3, "ctl without the tunnel: status %d" % done.returncode)
    expect(c.stop(filter_proc) == 0, "the filter did not stop cleanly")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}
GATEWAY = {"gateway_filters_forwarded", "evasions_blocked_gateway", "dns_guard_gateway",
           "block_says_so_gateway"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    probe = "qm%dprobe" % os.getpid()
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        print("skipped: network namespaces unavailable")
        return SKIP
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    c = None
    try:
        c = Case(args, args.case, gateway=args.case in GATEWAY)
        CASES[args.case](c)
        print("passed")
        return 0
    except Skip as why:
        print("skipped: %s" % why)
        return SKIP
    except (AssertionError, subprocess.TimeoutExpired) as failure:
        print("FAILED: %s" % failure)
        if c is not None:
            for name in sorted(os.listdir(c.dir)):
                if name.endswith(".out"):
                    print("--- %s\n%s" % (name, open(os.path.join(c.dir, name)).read()[-2000:]))
        return 1
    finally:
        if c is not None:
            c.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # ctest's time-out: clean up first
    sys.exit(main())
