#!/usr/bin/env python3
"""Opens COUNT TLS connections to 127.0.0.1:PORT that each send a ClientHello
and then stall, holds them SECONDS (or until the service closes them), and
prints how many the service had closed by then and when the last closed.
SOURCE (default 127.0.0.1) is the address they come from: another loopback
address plays a client elsewhere.

    stall_tls.py PORT COUNT SECONDS [SOURCE]
"""
import selectors
import socket
import ssl
import sys
import time


def client_hello():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def main():
    port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    source = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    hello = client_hello()
    selector = selectors.DefaultSelector()
    opened = 0
    for _ in range(count):
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(hello)
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        opened += 1
    start = time.monotonic()
    closed, last_close = 0, None
    while time.monotonic() - start < seconds and closed < opened:
        for key, _ in selector.select(timeout=0.2):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                closed += 1
                last_close = time.monotonic() - start
    when = "never" if last_close is None else "%.1f s" % last_close
    print("stalled handshakes: %d opened, %d closed by the service within %.0f s (last at %s)"
          % (opened, closed, seconds, when))
    for key in list(selector.get_map().values()):
        key.fileobj.close()


main()
