#!/usr/bin/env python3
"""A client that sends its bytes as given, in the pieces given, for the end-to-end cases that
curl cannot express (a request split inside its first word, two requests on one connection,
a ClientHello built by hand).

usage: raw_client.py ADDRESS PORT WAIT PIECE...   (each PIECE in hex; "-" waits for an answer)
Prints the hex of everything that came back, one line per "-", once a whole answer came (an
HTTP response with its body, a TLS record), WAIT seconds pass without a byte or the server
closes."""
import fcntl
import re
import socket
import struct
import sys
import termios
import time


def complete(got):
    """True when `got` holds a whole answer: an HTTP response head and its Content-Length of
    body, or one whole TLS record."""
    if got[:1] == b"\x16" and len(got) >= 5:
        return len(got) >= 5 + int.from_bytes(got[3:5], "big")
    head, blank, body = got.partition(b"\r\n\r\n")
    if not got.startswith(b"HTTP/") or not blank:
        return False
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    return length is not None and len(body) >= int(length.group(1))


def answer(conn, wait):
    got = b""
    conn.settimeout(wait)
    try:
        while not complete(got):
            part = conn.recv(65536)
            if not part:
                break
            got += part
            conn.settimeout(0.3)  # what the server sends at once belongs to this answer
    except (socket.timeout, ConnectionResetError):
        pass
    return got


def sent_and_acknowledged(conn, wait):
    """Waits at most `wait` seconds for the peer to acknowledge every byte sent, so that the next
    piece goes in a segment of its own (a piece the filter holds back is never acknowledged)."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        unacknowledged = struct.unpack("i", fcntl.ioctl(conn, termios.TIOCOUTQ, b"\0" * 4))[0]
        if unacknowledged == 0:
            return
        time.sleep(0.005)


def main():
    address, port, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    conn = socket.socket(family, socket.SOCK_STREAM)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.settimeout(wait)
    conn.connect((address, port))
    for piece in sys.argv[4:]:
        if piece == "-":
            print(answer(conn, wait).hex(), flush=True)
            continue
        conn.sendall(bytes.fromhex(piece))
        sent_and_acknowledged(conn, 0.2)
    conn.close()


if __name__ == "__main__":
    main()
