#!/usr/bin/env python3
"""A client that sends its bytes as given, in the pieces given, for the end-to-end cases that
curl cannot express (a request split inside its first word, two requests on one connection,
a ClientHello built by hand).

usage: raw_client.py ADDRESS PORT WAIT PIECE...   (each PIECE in hex; "-" waits for an answer)
Prints the hex of everything that came back, one line per "-", once WAIT seconds pass without
a byte or the server closes."""
import socket
import sys
import time


def answer(conn, wait):
    got = b""
    conn.settimeout(wait)
    try:
        while True:
            part = conn.recv(65536)
            if not part:
                break
            got += part
            conn.settimeout(0.3)  # what the server sends at once belongs to this answer
    except (socket.timeout, ConnectionResetError):
        pass
    return got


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
        time.sleep(0.2)  # each piece in a segment of its own
    conn.close()


if __name__ == "__main__":
    main()
