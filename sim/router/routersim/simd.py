"""The SIM status service on /tmp/simd_socket: one request "<query> -s sim<N>" per
connection, answered with the text the description gives for that slot and query."""

import re
import socket

from routersim.records import record

SOCKET = "/tmp/simd_socket"
REQUEST_RE = re.compile(r"([A-Za-z_]+) -s sim([0-9]+)\Z")


def answer(sims, request):
    """The answer text, or None (the connection is closed without one) for an unknown query or slot."""
    m = REQUEST_RE.match(request)
    if not m:
        return None
    slot = int(m.group(2))
    if not 1 <= slot <= len(sims):
        return None
    return sims[slot - 1].get(m.group(1))


def listen():
    """Bound and listening before the router reports ready, so no client ever finds it missing."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCKET)
    server.listen(16)
    return server


def serve(server, sims):
    while True:
        conn, _ = server.accept()
        with conn:
            conn.settimeout(2)
            try:
                request = conn.recv(1024).decode(errors="replace")
            except OSError:
                continue
            record("simd", [request])
            text = answer(sims, request)
            if text is not None:
                # One write: the client reads the answer with a single read.
                conn.sendall(text.encode()[:1023])
