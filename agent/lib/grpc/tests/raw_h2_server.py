#!/usr/bin/python3
"""An HTTP/2 server that answers with hand-made frames, for the answers no gRPC server gives.

    raw_h2_server.py READY_FILE SCENARIO [SCENARIO...]

Listens on 127.0.0.1, writes the port to READY_FILE, and serves connection k with scenario k. A
scenario names one answer per request, joined by "+" ("bomb_headers+ok"); its last answer serves
every further request. After each request's HEADERS frame it sends that answer's frames on the
request's stream, and it holds the connection until the client closes it. The header block of
request r on connection k is saved as READY_FILE.k.r.hpack (both counted from 0). Answers:

    http404      a response with :status 404 and no grpc-status
    no_status    200, one message, trailers without grpc-status
    reset        200, then RST_STREAM REFUSED_STREAM
    truncated    200, half a message, END_STREAM without trailers
    status       200, trailers grpc-status 3 with a percent-encoded message and details
    two_blocks   100 Continue, then a trailers-only answer with grpc-status 5
    goaway       GOAWAY (last stream 0) and close
    ends_first   200, one message, trailers grpc-status 0; the request side is never reset
    ok           the same as ends_first
    not_h2       an HTTP/1.1 answer instead of the server preface
    bomb_headers response headers that add one 4,000-byte entry to the HPACK table and refer to it
                 131,072 times (135 KB on the wire, 524 MB decoded), then a message and grpc-status 0
    bomb_trailers  200, one message, then trailers grpc-status 0 followed by the same references
    continuation_flood  response headers spread over 100 CONTINUATION frames
"""

import os
import socket
import struct
import sys
import threading

DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, CONTINUATION = 0, 1, 3, 4, 7, 9
END_STREAM, END_HEADERS, PADDED, PRIORITY, ACK = 0x1, 0x4, 0x8, 0x20, 0x1
MAX_FRAME = 16384
OK_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]
MESSAGE = b"\x00\x00\x00\x00\x02\x08\x01"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def headers_block(fields):
    out = b""
    for name, value in fields:
        name, value = name.encode(), value.encode()
        out += b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value  # not indexed
    return out


def bomb_block(first_fields):
    # A literal with incremental indexing and a new name: the entry takes 32 + 6 + 3962 = 4000 of
    # the table's 4096 bytes at dynamic index 62, and each reference to it is one byte.
    name, value = b"x-bomb", b"a" * 3962
    entry = b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    return headers_block(first_fields) + entry + hpack_int(62, 7, 0x80) * 131072


def header_frames(stream, block, flags, fragment=MAX_FRAME):
    # HEADERS and then CONTINUATION frames, each with at most `fragment` bytes of the block.
    parts = [block[i:i + fragment] for i in range(0, len(block), fragment)]
    out = []
    for i, part in enumerate(parts):
        end = END_HEADERS if i == len(parts) - 1 else 0
        out.append(frame(HEADERS, flags | end, stream, part) if i == 0 else frame(CONTINUATION, end, stream, part))
    return out


def answer_frames(name, stream):
    h = lambda fields, flags: frame(HEADERS, END_HEADERS | flags, stream, headers_block(fields))
    ok_trailers = h([("grpc-status", "0")], END_STREAM)
    if name == "bomb_headers":
        return header_frames(stream, bomb_block(OK_HEADERS), 0) + [frame(DATA, 0, stream, MESSAGE), ok_trailers]
    if name == "bomb_trailers":
        return [h(OK_HEADERS, 0), frame(DATA, 0, stream, MESSAGE)] + header_frames(
            stream, bomb_block([("grpc-status", "0")]), END_STREAM)
    if name == "continuation_flood":
        block = headers_block(OK_HEADERS + [("x-flood-%03d" % i, "v") for i in range(100)])
        return header_frames(stream, block, 0, fragment=len(block) // 100 + 1)
    return {
        "http404": [h([(":status", "404"), ("content-type", "text/plain")], END_STREAM)],
        "no_status": [h(OK_HEADERS, 0), frame(DATA, 0, stream, MESSAGE), h([("x-trailer", "1")], END_STREAM)],
        "reset": [h(OK_HEADERS, 0), frame(RST_STREAM, 0, stream, struct.pack(">I", 7))],
        "truncated": [h(OK_HEADERS, 0), frame(DATA, END_STREAM, stream, MESSAGE[:4])],
        "status": [h(OK_HEADERS, 0),
                   h([("grpc-status", "3"), ("grpc-message", "bad%20input%3A%20caf%C3%A9%"),
                      ("grpc-status-details-bin", "AQID")], END_STREAM)],
        "two_blocks": [h([(":status", "100")], 0),
                       h(OK_HEADERS + [("grpc-status", "5"), ("grpc-message", "gone")], END_STREAM)],
        "goaway": [frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))],
        "ends_first": [h(OK_HEADERS, 0), frame(DATA, 0, stream, MESSAGE), ok_trailers],
        "ok": [h(OK_HEADERS, 0), frame(DATA, 0, stream, MESSAGE), ok_trailers],
    }[name]


def header_block_of(flags, payload):
    # The header block of a HEADERS frame, without its padding and priority fields.
    pad = 0
    if flags & PADDED:
        pad, payload = payload[0], payload[1:]
    if flags & PRIORITY:
        payload = payload[5:]
    return payload[:len(payload) - pad]


def serve(conn, scenario, record_prefix):
    answers = scenario.split("+")
    with conn:
        if answers[0] == "not_h2":
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n")
            return
        conn.sendall(frame(SETTINGS, 0, 0))
        buf = b""
        requests = 0
        while True:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
            if buf.startswith(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"):
                buf = buf[24:]
            while len(buf) >= 9:
                length = int.from_bytes(buf[0:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, flags = buf[3], buf[4]
                stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                payload = buf[9:9 + length]
                buf = buf[9 + length:]
                if kind == SETTINGS and not flags & ACK:
                    conn.sendall(frame(SETTINGS, ACK, 0))
                if kind == HEADERS:
                    with open("%s.%d.hpack" % (record_prefix, requests), "wb") as f:
                        f.write(header_block_of(flags, payload))
                    name = answers[min(requests, len(answers) - 1)]
                    requests += 1
                    conn.sendall(b"".join(answer_frames(name, stream)))
                    if name == "goaway":
                        return


def main():
    ready_file, scenarios = sys.argv[1], sys.argv[2:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    with open(ready_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.replace(ready_file + ".tmp", ready_file)
    threads = []
    for k, scenario in enumerate(scenarios):
        conn, _ = sock.accept()
        t = threading.Thread(target=serve, args=(conn, scenario, "%s.%d" % (ready_file, k)), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join(60)


if __name__ == "__main__":
    main()
