#!/usr/bin/python3
"""A raw HTTP/2 client that sends what a hostile client would: streams reset
as soon as they open, streams held open, oversized header blocks, messages
with the compressed flag. Frames are written by hand (the requests' header
blocks are HPACK literals), answers are read with python3-hpack. Every mode
prints one JSON object on stdout: what the server advertised and answered.

Used by tests/ops/hostile_client_test.cpp and bench/service/abuse.sh; every
loop is bounded in count and time."""

import argparse
import json
import select
import socket
import struct
import sys
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
CANCEL = 0x8
SETTINGS_NAMES = {1: "header_table_size", 3: "max_concurrent_streams",
                  4: "initial_window_size", 5: "max_frame_size", 6: "max_header_list_size"}
RUN_LAMBDA = "/brivel.lambda.v1.Lambda/RunLambda"
NOOP = "/brivel.lambda.v1.Lambda/Noop"
MAX_FRAME = 16384


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def literal(name, value):
    """An HPACK literal header field without indexing, new name, no Huffman."""
    def string(b):
        n = len(b)
        if n < 127:
            return bytes([n]) + b
        out = bytearray([127])
        n -= 127
        while n >= 128:
            out.append((n & 0x7F) | 0x80)
            n >>= 7
        out.append(n)
        return bytes(out) + b
    return b"\x00" + string(name.encode()) + string(value if isinstance(value, bytes) else value.encode())


def request_block(path, extra=()):
    block = b"".join(literal(n, v) for n, v in [
        (":method", "POST"), (":scheme", "http"), (":path", path),
        (":authority", "127.0.0.1"), ("content-type", "application/grpc"), ("te", "trailers")])
    return block + b"".join(literal(n, v) for n, v in extra)


def header_frames(stream, block, end_stream):
    """HEADERS, then CONTINUATION frames for a block longer than one frame."""
    chunks = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = []
    for i, chunk in enumerate(chunks):
        last = i == len(chunks) - 1
        flags = (END_HEADERS if last else 0) | (END_STREAM if i == 0 and end_stream else 0)
        out.append(frame(HEADERS if i == 0 else CONTINUATION, flags, stream, chunk))
    return b"".join(out)


def grpc_message(payload, compressed=False):
    return bytes([1 if compressed else 0]) + struct.pack(">I", len(payload)) + payload


def run_lambda_request(lambda_id):
    encoded = lambda_id.encode()
    return b"\x0a" + bytes([len(encoded)]) + encoded


class Connection:
    """One client connection: writes frames, reads and tallies the server's."""

    def __init__(self, port, ack_settings=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ack_settings = ack_settings
        self.buffer = b""
        self.decoder = hpack.Decoder()
        self.decoder.max_allowed_table_size = 65536
        self.settings = {}
        self.settings_acked = False
        self.headers = {}   # stream -> {name: value}, trailers merged in
        self.ended = set()  # streams the server ended
        self.resets = {}    # stream -> error code
        self.goaway = None
        self.closed = False
        self.send(PREFACE + frame(SETTINGS, 0, 0))

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self.closed = True
            return False

    def pump(self, timeout):
        """Reads what the server sent within `timeout` seconds."""
        if self.closed:
            return
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        try:
            data = self.sock.recv(1 << 20)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.buffer += data
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            self.on_frame(kind, flags, stream, payload)

    def on_frame(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload), 6):
                ident, value = struct.unpack(">HI", payload[i:i + 6])
                self.settings[SETTINGS_NAMES.get(ident, str(ident))] = value
            if self.ack_settings:
                self.send(frame(SETTINGS, ACK, 0))
        elif kind == SETTINGS:
            self.settings_acked = True
        elif kind == PING and not flags & ACK:
            self.send(frame(PING, ACK, 0, payload))
        elif kind in (HEADERS, CONTINUATION):
            # Server header blocks are small: one frame each.
            for name, value in self.decoder.decode(payload, raw=True):
                self.headers.setdefault(stream, {})[name.decode()] = value.decode("latin-1")
            if flags & END_STREAM:
                self.ended.add(stream)
        elif kind == DATA and flags & END_STREAM:
            self.ended.add(stream)
        elif kind == RST_STREAM:
            self.resets[stream] = struct.unpack(">I", payload[:4])[0]
        elif kind == GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            self.goaway = {"last_stream": last & 0x7FFFFFFF, "code": code,
                           "debug": payload[8:].decode("latin-1")}

    def pump_until(self, done, seconds):
        until = time.monotonic() + seconds
        while not done() and not self.closed and time.monotonic() < until:
            self.pump(min(0.05, max(0.0, until - time.monotonic())))

    def outcome(self, stream):
        """The stream's grpc-status, RST_STREAM code or nothing yet."""
        h = self.headers.get(stream, {})
        return {"grpc_status": int(h["grpc-status"]) if "grpc-status" in h else None,
                "grpc_message": h.get("grpc-message"),
                "rst": self.resets.get(stream)}

    def report(self):
        return {"settings": self.settings, "goaway": self.goaway, "closed": self.closed}


def reset_flood(args):
    """On each connection, streams opened and at once reset (RST_STREAM
    CANCEL), in bursts, until the count or the time is used up."""
    block = request_block(RUN_LAMBDA)
    body = frame(DATA, END_STREAM, 0, grpc_message(run_lambda_request(args.lambda_id)))
    conns = [Connection(args.port) for _ in range(args.connections)]
    next_stream = [1] * len(conns)
    per_conn = args.streams // len(conns)
    sent = [0] * len(conns)
    started = time.monotonic()
    deadline = started + args.seconds
    burst = 50
    reconnects = 0
    while time.monotonic() < deadline:
        active = False
        for i, c in enumerate(conns):
            if c.closed and sent[i] < per_conn and reconnects < args.reconnect:
                # A closed connection is replaced, up to --reconnect times.
                reconnects += 1
                try:
                    c.sock.close()
                    conns[i] = c = Connection(args.port)
                    next_stream[i] = 1
                except OSError:
                    continue
            if c.closed or sent[i] >= per_conn:
                continue
            active = True
            out = []
            for _ in range(min(burst, per_conn - sent[i])):
                s = next_stream[i]
                next_stream[i] += 2
                out.append(frame(HEADERS, END_HEADERS, s, block))
                if args.with_message:
                    out.append(body[:5] + struct.pack(">I", s) + body[9:])
                out.append(frame(RST_STREAM, 0, s, struct.pack(">I", CANCEL)))
                sent[i] += 1
            c.send(b"".join(out))
            c.pump(0)
        if not active:
            break
        if args.rate:
            # Paced: sleep until the schedule of args.rate streams a second.
            ahead = sum(sent) / args.rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(min(ahead, 0.05))
    elapsed = time.monotonic() - started
    for c in conns:
        c.pump_until(lambda: False, 0.2)
    print(json.dumps({"streams": sum(sent), "seconds": round(elapsed, 3),
                      "connections_closed": sum(1 for c in conns if c.closed),
                      "reconnects": reconnects,
                      "goaways": [c.goaway for c in conns if c.goaway]}))


def hold_streams(args):
    """Opens streams that never end on one connection and keeps them."""
    c = Connection(args.port, ack_settings=not args.no_ack)
    if not args.no_ack:
        c.pump_until(lambda: c.settings_acked and c.settings, 5)
    filler = [("x-filler-%d" % i, "v" * 1000) for i in range(args.header_bytes // 1024)]
    block = request_block(RUN_LAMBDA, filler)
    for i in range(args.streams):
        if not c.send(header_frames(1 + 2 * i, block, end_stream=False)):
            break
        if i % 100 == 99:
            c.pump(0)
    c.pump_until(lambda: False, 1.0)
    refused = sum(1 for s in range(1, 2 * args.streams, 2)
                  if s in c.resets or c.outcome(s)["grpc_status"] is not None)
    report = c.report()
    report.update({"streams": args.streams, "refused": refused,
                   "statuses": sorted({c.outcome(s)["grpc_status"] for s in c.headers})})
    print(json.dumps(report), flush=True)
    # Held until the caller ends this process, or --hold seconds.
    c.pump_until(lambda: False, args.hold)


def one_call(args, extra_headers, message):
    c = Connection(args.port, ack_settings=not args.no_ack)
    if not args.no_ack:
        c.pump_until(lambda: c.settings_acked and c.settings, 5)
    c.send(header_frames(1, request_block(NOOP, extra_headers), end_stream=False) +
           frame(DATA, END_STREAM, 1, message))
    c.pump_until(lambda: 1 in c.ended or 1 in c.resets or c.goaway, 10)
    report = c.report()
    report.update(c.outcome(1))
    print(json.dumps(report))


def big_metadata(args):
    value = "v" * args.entry_bytes
    headers = [("x-filler-%d" % i, value) for i in range(args.entries)]
    one_call(args, headers, grpc_message(b""))


def compressed(args):
    one_call(args, [], grpc_message(b"", compressed=args.flag))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--no-ack", action="store_true",
                        help="never acknowledge the server's SETTINGS")
    modes = parser.add_subparsers(dest="mode", required=True)
    flood = modes.add_parser("reset-flood")
    flood.add_argument("--connections", type=int, default=4)
    flood.add_argument("--streams", type=int, default=2000)
    flood.add_argument("--seconds", type=float, default=10)
    flood.add_argument("--rate", type=float, default=0, help="streams per second, 0: at once")
    flood.add_argument("--with-message", action="store_true")
    flood.add_argument("--reconnect", type=int, default=0,
                       help="connections that may replace closed ones")
    flood.add_argument("--lambda-id", default="hello")
    flood.set_defaults(run=reset_flood)
    hold = modes.add_parser("hold-streams")
    hold.add_argument("--streams", type=int, default=2000)
    hold.add_argument("--hold", type=float, default=30)
    hold.add_argument("--header-bytes", type=int, default=0,
                      help="about this many bytes of headers on each stream")
    hold.set_defaults(run=hold_streams)
    meta = modes.add_parser("big-metadata")
    meta.add_argument("--entries", type=int, default=2000)
    meta.add_argument("--entry-bytes", type=int, default=16)
    meta.set_defaults(run=big_metadata)
    comp = modes.add_parser("compressed")
    comp.add_argument("--flag", type=int, default=1)
    comp.set_defaults(run=compressed)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    sys.exit(main())
