"""The RPC server's wire behaviour where a gRPC library would hide it: frames, headers and timers,
checked byte by byte from a raw HTTP/2 client against peer_server in echo mode.
"""

import time
import unittest

from h2_client import (CANCEL, DATA, ENHANCE_YOUR_CALM, FLAG_ACK, FRAME_SIZE_ERROR, GOAWAY, HEADERS,
                       INTERNAL_ERROR, NO_ERROR, PING, PREFACE, RST_STREAM, RawClient, grpc_message,
                       header_dict, raw_frame, update_request)
from peer_harness import PeerServer

LIMIT = 4194304


def padded_request(total, image_url=b"ok"):
    """An UpdateRequest of exactly `total` bytes: `image_url` plus a version of the right length."""
    for pad in range(total, -1, -1):
        body = update_request(version=b"v" * pad, image_url=image_url)
        if len(body) == total:
            return body
    raise ValueError(f"no request of {total} bytes")


def read_varint(data):
    value, shift = 0, 0
    for i, byte in enumerate(data):
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, data[i + 1:]
    raise ValueError("truncated varint")


def response_err(message):
    """The err field of an UpdateResponse given as one gRPC message (0 when absent)."""
    body = message[5:]
    if not body:
        return 0
    assert body[0] == 0x08, body
    value, _ = read_varint(body[1:])
    return value - (1 << 64) if value >= 1 << 63 else value


# The PINGs these tests use to know that everything before them has arrived must not count as
# strikes; tests of the PING policy set their own limits.
PERMISSIVE_PINGS = ("--ping-with-calls-ms=0", "--ping-without-calls-ms=0")


class WireTest(unittest.TestCase):
    def serve(self, *flags):
        if not any(flag.startswith("--ping-") for flag in flags):
            flags = PERMISSIVE_PINGS + flags
        server = PeerServer("echo", *flags)
        self.addCleanup(server.stop)
        server.start()
        # Serving writes nothing on either stream, whatever the clients did (checked before the stop).
        self.addCleanup(lambda: self.assertEqual(server.log(), "", "output on the serving path"))
        return server

    def connect(self, server, handshake=True):
        client = RawClient(server.socket_path)
        self.addCleanup(client.close)
        if handshake:
            client.handshake()
        return client

    def finish(self, client, stream_id):
        """The stream's frames once the server ended it and answered a PING sent after that."""
        client.wait_stream_end(stream_id)
        client.barrier()
        return [f for f in client.stream_frames(stream_id) if f.type in (HEADERS, DATA, RST_STREAM)]

    def assertTrailersOnly(self, frames, code, message, reset):
        """One HEADERS with END_STREAM carrying the status, then RST_STREAM NO_ERROR iff `reset`."""
        self.assertGreaterEqual(len(frames), 1, frames)
        first = frames[0]
        self.assertEqual(first.type, HEADERS, frames)
        self.assertTrue(first.end_stream, frames)
        headers = header_dict(first)
        self.assertEqual(sorted(headers), [b":status", b"content-type", b"grpc-message", b"grpc-status"], headers)
        self.assertEqual(headers[b":status"], b"200")
        self.assertTrue(headers[b"content-type"].startswith(b"application/grpc"), headers)
        self.assertEqual((headers[b"grpc-status"], headers[b"grpc-message"]), (str(code).encode(), message))
        rests = [(f.type, f.error_code) for f in frames[1:]]
        self.assertEqual(rests, [(RST_STREAM, NO_ERROR)] if reset else [], frames)

    def final_status(self, frames):
        """(grpc-status, grpc-message) of the HEADERS that ended the stream; after it the server
        may only reset the stream with NO_ERROR (when it answered before the client finished)."""
        ends = [i for i, f in enumerate(frames) if f.type == HEADERS and f.end_stream]
        self.assertEqual(len(ends), 1, frames)
        self.assertTrue(all(f.type == RST_STREAM and f.error_code == NO_ERROR for f in frames[ends[0] + 1:]), frames)
        headers = header_dict(frames[ends[0]])
        return int(headers[b"grpc-status"]), headers[b"grpc-message"]


class HandshakeTest(WireTest):
    def test_first_settings_frame_is_sent_before_the_client_writes(self):
        server = self.serve()
        client = self.connect(server, handshake=False)
        # SETTINGS holding MAX_FRAME_SIZE 16384 alone: no limit on concurrent streams.
        self.assertEqual(client.read_exactly(15).hex(" "),
                         "00 00 06 04 00 00 00 00 00 00 05 00 00 40 00")

    def test_incomplete_handshake_is_closed_after_the_handshake_timeout(self):
        server = self.serve("--handshake-ms=200")
        for sent in (b"", PREFACE[:10], PREFACE, PREFACE + raw_frame(4, 0, 0, b"")[:5]):
            with self.subTest(sent=sent):
                client = self.connect(server, handshake=False)
                client.send_raw(sent)
                self.assertTrue(client.wait_closed(5.0), f"still open after sending {sent!r}")

    def test_completed_handshake_has_no_deadline_afterwards(self):
        server = self.serve("--handshake-ms=200")
        client = self.connect(server)
        client.barrier()
        end = time.monotonic() + 0.8
        while time.monotonic() < end and client.pump():
            pass
        self.assertFalse(client.closed)
        stream = client.call(grpc_message(update_request(image_url=b"ok")))
        self.assertEqual(self.final_status(self.finish(client, stream)), (0, b""))

    def test_frame_larger_than_16384_closes_the_connection(self):
        server = self.serve()
        for size, closes in ((16384, False), (16385, True)):
            with self.subTest(size=size):
                client = self.connect(server)
                client.barrier()
                stream = client.start_call()
                client.send_raw(raw_frame(DATA, 0x1, stream, grpc_message(padded_request(size - 5))))
                if closes:
                    self.assertTrue(client.wait_closed(5.0), client.frames)
                    for goaway in client.goaways():
                        self.assertEqual(goaway.error_code, FRAME_SIZE_ERROR, goaway)
                    self.assertFalse([f for f in client.stream_frames(stream) if f.type == HEADERS])
                else:
                    self.assertEqual(self.final_status(self.finish(client, stream)), (0, b""))
                    self.assertEqual(client.h2_errors, [])


class CallFramesTest(WireTest):
    def setUp(self):
        self.server = self.serve()
        self.client = self.connect(self.server)

    def test_success_is_headers_message_trailers(self):
        cases = [(b"ok", bytes(5)), (b"err:7", bytes.fromhex("00 00 00 00 02 08 07"))]
        for script, message in cases:
            with self.subTest(script=script):
                stream = self.client.call(grpc_message(update_request(image_url=script)))
                frames = self.finish(self.client, stream)
                kinds = [f.type for f in frames]
                self.assertEqual(kinds[0], HEADERS, frames)
                self.assertEqual(kinds[-1], HEADERS, frames)
                self.assertEqual(set(kinds[1:-1]), {DATA}, frames)
                self.assertFalse(frames[0].end_stream)
                self.assertEqual(frames[0].headers, [(b":status", b"200"), (b"content-type", b"application/grpc")])
                self.assertEqual(b"".join(f.payload for f in frames[1:-1]), message)
                self.assertFalse(any(f.end_stream for f in frames[1:-1]), frames)
                self.assertTrue(frames[-1].end_stream)
                self.assertEqual(frames[-1].headers, [(b"grpc-status", b"0"), (b"grpc-message", b"")])
        self.assertEqual(self.client.h2_errors, [])

    def test_150_calls_open_at_once_on_one_connection_are_all_answered(self):
        # No limit on concurrent streams: all 150 are open on the server (their headers arrived
        # before the PING's answer) before any request body is sent.
        streams = [self.client.start_call() for _ in range(150)]
        self.client.barrier()
        for stream in streams:
            self.client.send_data(stream, grpc_message(update_request(image_url=b"ok")), end_stream=True)
        for stream in streams:
            self.assertEqual(self.final_status(self.finish(self.client, stream)), (0, b""))
        self.assertEqual(self.client.h2_errors, [])

    def test_failure_is_trailers_only_and_reset_while_the_client_still_sends(self):
        for half_closed in (False, True):
            with self.subTest(half_closed=half_closed):
                stream = self.client.start_call(path=b"/agent.OS/Nope", end_stream=half_closed)
                self.assertTrailersOnly(self.finish(self.client, stream), 12,
                                        b"unknown method Nope for service agent.OS", reset=not half_closed)
        self.assertEqual(self.client.h2_errors, [])

    def test_failure_after_the_request_is_trailers_only(self):
        stream = self.client.call(grpc_message(update_request(image_url=b"status:9:not now")))
        self.assertTrailersOnly(self.finish(self.client, stream), 9, b"not now", reset=False)

    def test_content_type_must_be_grpc(self):
        cases = [(b"application/grpc", True), (b"application/grpc+proto", True),
                 (b"application/grpc;charset=utf-8", True), (b"text/plain", False), (None, False),
                 (b"application/grpcx", False), (b"application/json", False), (b"", False)]
        for content_type, accepted in cases:
            with self.subTest(content_type=content_type):
                stream = self.client.call(grpc_message(update_request(image_url=b"ok")), content_type=content_type)
                frames = self.finish(self.client, stream)
                if accepted:
                    self.assertEqual(self.final_status(frames), (0, b""))
                else:
                    self.assertEqual([(f.type, f.error_code) for f in frames], [(RST_STREAM, INTERNAL_ERROR)])

    def test_routing_by_path(self):
        cases = [
            (b"agent.OS/Update", 0, b""),
            (b"/agent.OSUpdate", 8, b'malformed method name: "/agent.OSUpdate"'),
            (b"/", 8, b'malformed method name: "/"'),
            (b"/agent.OS/update", 12, b"unknown method update for service agent.OS"),
            (b"/agent.OS/", 12, b"unknown method  for service agent.OS"),
            (b"/agent.os/Update", 12, b"unknown service agent.os"),
            (b"//agent.OS/Update", 12, b"unknown service /agent.OS"),
            (b"/agent.OS/Update/", 12, b"unknown service agent.OS/Update"),
            (b"/x/agent.OS/Update", 12, b"unknown service x/agent.OS"),
        ]
        for path, code, message in cases:
            with self.subTest(path=path):
                stream = self.client.call(grpc_message(update_request(image_url=b"ok")), path=path)
                self.assertEqual(self.final_status(self.finish(self.client, stream)), (code, message))

    def test_compression_is_refused(self):
        body = update_request(image_url=b"ok")
        cases = [
            (1, (), 13, b"grpc: compressed flag set with identity or empty encoding"),
            (1, ((b"grpc-encoding", b"identity"),), 13, b"grpc: compressed flag set with identity or empty encoding"),
            (2, (), 13, b"grpc: received unexpected payload format 2"),
            (255, (), 13, b"grpc: received unexpected payload format 255"),
            (0, ((b"grpc-encoding", b"gzip"),), 12, b'grpc: Decompressor is not installed for grpc-encoding "gzip"'),
            (0, ((b"grpc-encoding", b"identity"),), 0, b""),
        ]
        for flag, extra, code, message in cases:
            with self.subTest(flag=flag, extra=extra):
                stream = self.client.call(grpc_message(body, flag=flag), extra=extra)
                self.assertEqual(self.final_status(self.finish(self.client, stream)), (code, message))

    def test_request_of_exactly_the_limit_is_read(self):
        body = padded_request(LIMIT)
        self.assertEqual(len(body), LIMIT)
        stream = self.client.call(grpc_message(body))
        self.assertEqual(self.final_status(self.finish(self.client, stream)), (0, b""))

    def test_request_above_the_limit_is_refused_before_its_body(self):
        for length in (LIMIT + 1, 0xFFFFFFFF):
            with self.subTest(length=length):
                stream = self.client.start_call()
                self.client.send_data(stream, grpc_message(b"", length=length))
                expected = f"grpc: received message larger than max ({length} vs. {LIMIT})".encode()
                self.assertTrailersOnly(self.finish(self.client, stream), 8, expected, reset=True)

    def test_grpc_message_is_percent_encoded(self):
        cases = [("50% ü\n", b"50%25 %C3%BC%0A"), ("tab\there", b"tab%09here"),
                 ("~ !\x7f\x1f", b"~ !%7F%1F"), ("plain text", b"plain text"), ("", b"")]
        for text, wire in cases:
            with self.subTest(text=text):
                stream = self.client.call(grpc_message(update_request(image_url=("fail:" + text).encode())))
                self.assertTrailersOnly(self.finish(self.client, stream), 2, wire, reset=False)

    def test_stream_ending_before_a_whole_message_is_internal(self):
        whole = grpc_message(update_request(image_url=b"ok"))
        for sent in (b"", whole[:3], whole[:-1]):
            with self.subTest(sent=sent):
                stream = self.client.call(sent)
                code, message = self.final_status(self.finish(self.client, stream))
                self.assertEqual(code, 13)
                self.assertNotEqual(message, b"")

    def test_grpc_timeout_sets_the_deadline_of_the_call(self):
        cases = [((), -1), (((b"grpc-timeout", b"2S"),), 2000), (((b"grpc-timeout", b"1500m"),), 1500)]
        for extra, most in cases:
            with self.subTest(extra=extra):
                stream = self.client.call(grpc_message(update_request(image_url=b"deadline")), extra=extra)
                frames = self.finish(self.client, stream)
                self.assertEqual(self.final_status(frames), (0, b""))
                left = response_err(b"".join(f.payload for f in frames if f.type == DATA))
                if most < 0:
                    self.assertEqual(left, -1)
                else:
                    self.assertTrue(0 < left <= most, left)


def header_list_size(headers):
    return sum(len(name) + len(value) + 32 for name, value in headers)


def headers_of_size(client, total, largest_value=60000):
    """Request headers padded with x-pad fields to a header list of exactly `total` bytes."""
    headers = client.request_headers()
    index = 0
    while header_list_size(headers) < total:
        name = b"x-pad-%04d" % index
        index += 1
        room = total - header_list_size(headers) - len(name) - 32
        if room < 0:
            raise ValueError("cannot pad to the exact size")
        # Leave room for one more field rather than a gap smaller than a field.
        value_length = room if room <= largest_value else min(largest_value, room - 64)
        headers.append((name, b"p" * value_length))
    assert header_list_size(headers) == total
    return headers


class HeaderListTest(WireTest):
    def test_header_list_above_16_mib_resets_only_its_stream(self):
        server = self.serve()
        limit = 16 << 20
        cases = [("exactly the limit", lambda c: headers_of_size(c, limit), True),
                 ("one byte above", lambda c: headers_of_size(c, limit + 1), False),
                 ("18 MB", lambda c: headers_of_size(c, 18000000), False),
                 ("one field of 65000 bytes", lambda c: c.request_headers(extra=[(b"x-pad", b"p" * 65000)]), True)]
        for name, make_headers, accepted in cases:
            with self.subTest(name):
                client = self.connect(server)
                client.barrier()
                headers = make_headers(client)
                stream = None
                try:
                    stream = client.start_call_raw(headers)
                    client.send_raw(raw_frame(DATA, 0x1, stream, grpc_message(update_request(image_url=b"ok"))))
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the server closed the connection; the check below shows how
                client.wait_for(lambda: client.closed or (stream and client.stream_frames(stream)))
                self.assertFalse(client.closed, f"connection closed; frames: {client.frames}")
                self.assertIsNotNone(stream)
                frames = self.finish(client, stream)
                if accepted:
                    self.assertEqual(self.final_status(frames), (0, b""))
                else:
                    self.assertEqual([f.type for f in frames], [RST_STREAM], frames)
                    follow_up = RawClient(server.socket_path)
                    self.addCleanup(follow_up.close)
                    follow_up.handshake()
                    follow_stream = follow_up.call(grpc_message(update_request(image_url=b"ok")))
                    self.assertEqual(self.final_status(self.finish(follow_up, follow_stream)), (0, b""))

    def test_one_field_above_64_kib_ends_the_connection_with_a_compression_error(self):
        # The HPACK decoder takes names and values of at most 64 KiB each, whatever the list limit.
        server = self.serve()
        client = self.connect(server)
        client.barrier()
        try:
            client.start_call_raw(client.request_headers(extra=[(b"x-pad", b"p" * 100000)]))
        except (BrokenPipeError, ConnectionResetError):
            pass
        client.wait_for(lambda: client.closed)
        self.assertTrue(client.closed)
        goaways = [f for f in client.frames if f.type == GOAWAY]
        self.assertEqual(len(goaways), 1, client.frames)
        self.assertEqual(goaways[0].payload[4:8], b"\x00\x00\x00\x09")  # COMPRESSION_ERROR


class CancellationTest(WireTest):
    def setUp(self):
        self.server = self.serve()
        self.client = self.connect(self.server)

    def test_client_reset_cancels_the_call_and_silences_the_stream(self):
        stream = self.client.call(grpc_message(update_request(image_url=b"sleep:8000:reset")))
        self.assertEqual(self.server.mark("reset.started"), "started")
        self.client.reset(stream, CANCEL)
        self.assertEqual(self.server.mark("reset"), "cancelled")
        # "quiet" is answered only once the cancelled call's worker has handed its result over, so
        # a (wrong) answer to the reset stream would reach the client before this one.
        follow_up = self.client.call(grpc_message(update_request(image_url=b"quiet")))
        self.assertEqual(self.final_status(self.finish(self.client, follow_up)), (0, b""))
        self.assertEqual([f for f in self.client.stream_frames(stream) if f.type in (HEADERS, DATA, RST_STREAM)], [])

    def test_closed_connection_cancels_the_call(self):
        self.client.call(grpc_message(update_request(image_url=b"sleep:8000:gone")))
        self.assertEqual(self.server.mark("gone.started"), "started")
        self.client.close()
        self.assertEqual(self.server.mark("gone"), "cancelled")
        self.assertTrue(self.server.alive(), self.server.describe())


class PingTest(WireTest):
    def test_every_ping_is_acknowledged_with_its_data(self):
        # With the daemon's own policy two early PINGs are strikes, yet not enough to end anything.
        client = self.connect(self.serve("--ping-without-calls-ms=7200000"))
        sent = [client.ping(bytes([i]) * 8) for i in range(1, 4)]
        self.assertTrue(client.wait_for(lambda: all(client.ping_acked(p) for p in sent), 5.0), client.frames)
        self.assertEqual(client.goaways(), [])

    def test_third_early_ping_without_calls_ends_the_connection(self):
        client = self.connect(self.serve("--ping-without-calls-ms=60000"))
        self.assertTooManyPings(client)

    def test_third_early_ping_during_a_call_ends_the_connection(self):
        server = self.serve("--ping-with-calls-ms=60000", "--ping-without-calls-ms=10")
        client = self.connect(server)
        client.call(grpc_message(update_request(image_url=b"sleep:8000:pinged")))
        self.assertEqual(server.mark("pinged.started"), "started")
        self.assertTooManyPings(client, spacing_s=0.1)
        self.assertEqual(server.mark("pinged"), "cancelled")

    def test_pings_spaced_beyond_the_interval_are_no_strikes(self):
        server = self.serve("--ping-with-calls-ms=60000", "--ping-without-calls-ms=10")
        client = self.connect(server)
        for _ in range(6):
            time.sleep(0.1)
            client.barrier()
        self.assertEqual(client.goaways(), [])
        stream = client.call(grpc_message(update_request(image_url=b"ok")))
        self.assertEqual(self.final_status(self.finish(client, stream)), (0, b""))

    def assertTooManyPings(self, client, spacing_s=0.0):
        # The first PING has no predecessor and so is no strike; the next three are.
        for _ in range(3):
            time.sleep(spacing_s)
            client.barrier()
            self.assertEqual(client.goaways(), [])
        time.sleep(spacing_s)
        last = client.ping()
        self.assertTrue(client.wait_for(lambda: client.goaways(), 5.0), client.frames)
        goaway = client.goaways()[0]
        self.assertEqual((goaway.error_code, goaway.goaway_debug), (ENHANCE_YOUR_CALM, b"too_many_pings"))
        self.assertTrue(client.wait_closed(5.0))
        self.assertTrue(client.ping_acked(last), "the PING that ended the connection was not acknowledged")


class KeepaliveTest(WireTest):
    def server_pings(self, client):
        return [f for f in client.frames if f.type == PING and not f.flags & FLAG_ACK]

    def test_silent_client_is_pinged_then_dropped(self):
        client = self.connect(self.serve("--keepalive-ms=200", "--keepalive-timeout-ms=300"))
        client.barrier()
        client.answer_automatically = False
        self.assertTrue(client.wait_for(lambda: self.server_pings(client), 5.0), client.frames)
        self.assertTrue(client.wait_closed(5.0), client.frames)

    def test_answering_client_stays_connected(self):
        client = self.connect(self.serve("--keepalive-ms=200", "--keepalive-timeout-ms=300"))
        client.barrier()
        end = time.monotonic() + 1.5
        while time.monotonic() < end and client.pump():
            pass
        self.assertFalse(client.closed, client.frames)
        self.assertTrue(self.server_pings(client), "no keepalive PING within 1.5 s")
        stream = client.call(grpc_message(update_request(image_url=b"ok")))
        self.assertEqual(self.final_status(self.finish(client, stream)), (0, b""))


if __name__ == "__main__":
    unittest.main()
