#!/usr/bin/python3
"""Writes the seed corpus of connection_fuzzer: client byte streams, valid and not."""
import os
import struct
import sys

import h2.config
import h2.connection

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "connection")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def message(body, flag=0):
    return bytes([flag]) + struct.pack(">I", len(body)) + body


def client():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
    conn.initiate_connection()
    return conn


def request(conn, stream, path, extra=(), body=None, end=True):
    headers = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "x"),
               ("content-type", "application/grpc"), ("te", "trailers")] + list(extra)
    conn.send_headers(stream, headers, end_stream=body is None)
    if body is not None:
        conn.send_data(stream, body, end_stream=end)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    echo = message(b"\n\x02hi")

    c = client()
    request(c, 1, "/test.Echo/Say", body=echo)
    write("valid_call", c.data_to_send())

    c = client()
    request(c, 1, "/test.Echo/Say", body=echo)
    request(c, 3, "test.Echo/Say", [("grpc-timeout", "5S")], body=echo, end=False)
    request(c, 5, "/test.Echo/Nope", body=echo)
    request(c, 7, "/test.Echo/Say", [("grpc-encoding", "gzip")], body=echo)
    request(c, 9, "/test.Echo/Say", body=message(b"x", 1))
    request(c, 11, "/test.Echo/Say", body=b"\x00\x00\x40\x00\x01", end=False)
    request(c, 13, "/test.Echo/Say")
    request(c, 15, "/test.Echo/Say", body=echo + echo)
    c.reset_stream(3)
    c.increment_flow_control_window(1 << 20)
    c.close_connection()
    write("many_calls", c.data_to_send())

    c = client()
    for i in range(12):
        c.ping(bytes([i]) * 8)
    write("ping_flood", c.data_to_send())

    c = client()
    write("oversized_frame", c.data_to_send() + frame(6, 0, 0, b"p" * 16385))

    c = client()
    write("bad_continuation", c.data_to_send() + frame(1, 0, 1, b"\x82\x87") + frame(0, 1, 1, b"x"))

    write("not_http2", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    write("no_settings", PREFACE + frame(6, 0, 0, b"12345678"))


if __name__ == "__main__":
    sys.exit(main())
