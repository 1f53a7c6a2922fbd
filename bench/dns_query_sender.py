#!/usr/bin/env python3
"""Sends DNS queries over UDP to SERVER for SECONDS with WINDOW queries in flight, names
q<N>.example in turn, and prints the answers received per second and the median time from a
query to its answer in microseconds.

usage: dns_query_sender.py SERVER SECONDS [WINDOW]"""
import select
import socket
import struct
import sys
import time


def query(ident, n):
    name = b"".join(bytes([len(label)]) + label for label in (b"q%d" % n, b"example")) + b"\0"
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + name + b"\0\1\0\1"


def main():
    server, seconds = sys.argv[1], float(sys.argv[2])
    window = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((server, 53))
    s.setblocking(False)
    sent_at = {}
    ident = 0
    answered = 0
    waits = []
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        # A query unanswered for a second is given up and replaced.
        for key in [k for k, t in sent_at.items() if now - t > 1.0]:
            del sent_at[key]
        while len(sent_at) < window:
            ident = (ident + 1) & 0xFFFF
            try:
                s.send(query(ident, ident % 1000))
            except BlockingIOError:
                break
            sent_at[ident] = now
        ready, _, _ = select.select([s], [], [], 0.05)
        if not ready:
            continue
        while True:
            try:
                data = s.recv(512)
            except BlockingIOError:
                break
            asked = sent_at.pop(struct.unpack(">H", data[:2])[0], None) if len(data) >= 2 else None
            if asked is not None:
                answered += 1
                waits.append(time.monotonic() - asked)
    waits.sort()
    median = waits[len(waits) // 2] if waits else 0
    print(int(answered / (time.monotonic() - start)), int(median * 1e6))


if __name__ == "__main__":
    main()
