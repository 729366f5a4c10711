#!/usr/bin/python3
"""An HTTP/2 server that answers with hand-made frames, for the answers no gRPC server gives.

    raw_h2_server.py READY_FILE SCENARIO [SCENARIO...]

Listens on 127.0.0.1, writes the port to READY_FILE, and serves connection k with scenario k. After
the client's first HEADERS frame it sends the scenario's frames on stream 1 and then holds the
connection until the client closes it. Scenarios:

    http404      a response with :status 404 and no grpc-status
    no_status    200, one message, trailers without grpc-status
    reset        200, then RST_STREAM REFUSED_STREAM
    truncated    200, half a message, END_STREAM without trailers
    status       200, trailers grpc-status 3 with a percent-encoded message and details
    two_blocks   100 Continue, then a trailers-only answer with grpc-status 5
    goaway       GOAWAY (last stream 0) and close
    ends_first   200, one message, trailers grpc-status 0; the request side is never reset
    not_h2       an HTTP/1.1 answer instead of the server preface
"""

import socket
import struct
import sys
import threading


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def headers_block(fields):
    out = b""
    for name, value in fields:
        name, value = name.encode(), value.encode()
        out += b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value  # literal, not indexed
    return out


DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0, 1, 3, 4, 7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
OK_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


def scenario_frames(name):
    h = lambda fields, flags: frame(HEADERS, END_HEADERS | flags, 1, headers_block(fields))
    message = b"\x00\x00\x00\x00\x02\x08\x01"
    return {
        "http404": [h([(":status", "404"), ("content-type", "text/plain")], END_STREAM)],
        "no_status": [h(OK_HEADERS, 0), frame(DATA, 0, 1, message), h([("x-trailer", "1")], END_STREAM)],
        "reset": [h(OK_HEADERS, 0), frame(RST_STREAM, 0, 1, struct.pack(">I", 7))],
        "truncated": [h(OK_HEADERS, 0), frame(DATA, END_STREAM, 1, message[:4])],
        "status": [h(OK_HEADERS, 0),
                   h([("grpc-status", "3"), ("grpc-message", "bad%20input%3A%20caf%C3%A9%"),
                      ("grpc-status-details-bin", "AQID")], END_STREAM)],
        "two_blocks": [h([(":status", "100")], 0),
                       h(OK_HEADERS + [("grpc-status", "5"), ("grpc-message", "gone")], END_STREAM)],
        "goaway": [frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))],
        "ends_first": [h(OK_HEADERS, 0), frame(DATA, 0, 1, message), h([("grpc-status", "0")], END_STREAM)],
    }[name]


def serve(conn, name):
    with conn:
        if name == "not_h2":
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n")
            return
        conn.sendall(frame(SETTINGS, 0, 0))
        buf = b""
        sent = False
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
                buf = buf[9 + length:]
                if kind == SETTINGS and not flags & ACK:
                    conn.sendall(frame(SETTINGS, ACK, 0))
                if kind == HEADERS and not sent:
                    sent = True
                    conn.sendall(b"".join(scenario_frames(name)))
                    if name == "goaway":
                        return


def main():
    ready_file, scenarios = sys.argv[1], sys.argv[2:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    with open(ready_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    import os
    os.replace(ready_file + ".tmp", ready_file)
    threads = []
    for name in scenarios:
        conn, _ = sock.accept()
        t = threading.Thread(target=serve, args=(conn, name), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join(60)


if __name__ == "__main__":
    main()
