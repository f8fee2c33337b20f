"""agent.OS/Update called by an independent gRPC client library (grpcio) over the Unix socket."""

import threading
import unittest

import grpc

from peer_harness import AgentMessages, PeerServer

METHOD = "/agent.OS/Update"
CALL_LIMIT_S = 30.0

messages = None


def setUpModule():
    global messages
    messages = AgentMessages()


def open_channel(server, own_connection=False, extra_options=()):
    options = [("grpc.enable_http_proxy", 0), *extra_options]
    if own_connection:
        # Channels to one target share a connection unless each keeps its own pool.
        options.append(("grpc.use_local_subchannel_pool", 1))
    return grpc.insecure_channel("unix:" + server.socket_path, options=options)


def update_method(channel, method=METHOD):
    return channel.unary_unary(method, request_serializer=messages.UpdateRequest.SerializeToString,
                               response_deserializer=messages.UpdateResponse.FromString)


def raw_update_method(channel):
    return channel.unary_unary(METHOD, request_serializer=lambda raw: raw,
                               response_deserializer=messages.UpdateResponse.FromString)


class GrpcioTest(unittest.TestCase):
    mode = "echo"

    def setUp(self):
        self.server = PeerServer(self.mode)
        self.addCleanup(self.server.stop)
        self.server.start()
        self.channel = open_channel(self.server)
        self.addCleanup(self.channel.close)
        self.update = update_method(self.channel)

    def call(self, image_url, version="", method=None, **kwargs):
        stub = self.update if method is None else update_method(self.channel, method)
        kwargs.setdefault("timeout", CALL_LIMIT_S)
        return stub(messages.UpdateRequest(version=version, image_url=image_url), **kwargs)

    def assertStatus(self, call, code, details):
        with self.assertRaises(grpc.RpcError) as caught:
            call()
        self.assertEqual((caught.exception.code(), caught.exception.details()), (code, details))

    def assertHealthy(self):
        self.assertEqual(self.call("ok").err, 0)
        self.assertTrue(self.server.alive(), self.server.describe())


class EchoTest(GrpcioTest):
    def test_success(self):
        self.assertEqual(self.call("ok").err, 0)
        self.assertEqual(self.call("err:42").err, 42)

    def test_failure_statuses(self):
        cases = [
            ("/agent.OS/update", "ok", grpc.StatusCode.UNIMPLEMENTED, "unknown method update for service agent.OS"),
            ("/agent.os/Update", "ok", grpc.StatusCode.UNIMPLEMENTED, "unknown service agent.os"),
            ("/agent.Other/Update", "ok", grpc.StatusCode.UNIMPLEMENTED, "unknown service agent.Other"),
            ("/agent.OS/Nope", "ok", grpc.StatusCode.UNIMPLEMENTED, "unknown method Nope for service agent.OS"),
            ("/agent.OSUpdate", "ok", grpc.StatusCode.RESOURCE_EXHAUSTED, 'malformed method name: "/agent.OSUpdate"'),
            (METHOD, "fail:50% ü\nsecond line", grpc.StatusCode.UNKNOWN, "50% ü\nsecond line"),
            (METHOD, "fail:", grpc.StatusCode.UNKNOWN, ""),
            (METHOD, "status:8:too much", grpc.StatusCode.RESOURCE_EXHAUSTED, "too much"),
            (METHOD, "status:12:not here", grpc.StatusCode.UNIMPLEMENTED, "not here"),
            (METHOD, "status:2:plain", grpc.StatusCode.UNKNOWN, "plain"),
        ]
        for method, image_url, code, details in cases:
            with self.subTest(method=method, image_url=image_url):
                self.assertStatus(lambda: self.call(image_url, method=method), code, details)

    def test_long_status_messages_arrive_whole(self):
        # Their header blocks span many frames, more than one socket buffer holds; the server
        # must send all of it without waiting for the client to say anything more.
        roomy = open_channel(self.server, own_connection=True,
                             extra_options=[("grpc.max_metadata_size", 8 << 20),
                                            ("grpc.absolute_max_metadata_size", 8 << 20)])
        self.addCleanup(roomy.close)
        update = update_method(roomy)
        cases = [
            ("404 reason phrase", 'Get "http://images.test/a.img": unexpected HTTP status 404 ' + "N" * 60000),
            ("lsblk output", "exit status 1: " + "".join(f"lsblk: line {i}\n" for i in range(20000))),
            ("1 MiB", "".join(chr(0x21 + i % 94) for i in range(1 << 20))),
        ]
        for name, text in cases:
            with self.subTest(name):
                with self.assertRaises(grpc.RpcError) as caught:
                    update(messages.UpdateRequest(image_url="fail:" + text), timeout=CALL_LIMIT_S)
                details = caught.exception.details() or ""
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNKNOWN, details[:200])
                # Compared whole but reported by length: the texts are too long to print.
                self.assertTrue(details == text, f"got {len(details)} characters, want {len(text)}")
        self.assertHealthy()

    def test_invalid_utf8_is_internal(self):
        # image_url, then version, holding bytes that are not UTF-8.
        for raw in (b"\x12\x02\xff\xfe", b"\x0a\x01\xc3\x12\x02ok"):
            with self.subTest(raw=raw):
                with self.assertRaises(grpc.RpcError) as caught:
                    raw_update_method(self.channel)(raw, timeout=CALL_LIMIT_S)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.INTERNAL)
                self.assertTrue(caught.exception.details().startswith("grpc: error unmarshalling request:"),
                                caught.exception.details())

    def test_unknown_field_is_ignored(self):
        known = messages.UpdateRequest(image_url="ok").SerializeToString()
        for extra in (b"\x78\x01", b"\xa2\x06\x03abc", b"\x1d\x01\x02\x03\x04"):
            with self.subTest(extra=extra):
                self.assertEqual(raw_update_method(self.channel)(extra + known, timeout=CALL_LIMIT_S).err, 0)

    def test_empty_request_is_dispatched(self):
        self.assertStatus(lambda: self.call(""), grpc.StatusCode.FAILED_PRECONDITION, 'version="" image_url=""')
        self.assertStatus(lambda: self.call("x", version="1.2"), grpc.StatusCode.FAILED_PRECONDITION,
                          'version="1.2" image_url="x"')

    def test_client_deadline(self):
        # The deadline must pass while the call runs on the server; a deadline that passed before
        # the call even reached it (a loaded machine) says nothing, and the next try doubles it.
        timeout = 0.3
        for attempt in range(8):
            tag = "late%d" % attempt
            self.assertStatus(lambda: self.call("sleep:600000:" + tag, timeout=timeout),
                              grpc.StatusCode.DEADLINE_EXCEEDED, "Deadline Exceeded")
            if self.server.mark(tag + ".started", limit_s=0) is not None:
                break
            timeout *= 2
        else:
            self.fail("no call reached the server within its deadline, the last %.1f s" % timeout)
        self.assertEqual(self.server.mark(tag), "cancelled")
        self.assertHealthy()

    def test_deadline_reaches_the_implementation(self):
        left = self.call("deadline", timeout=20).err
        # grpcio rounds the grpc-timeout it sends up to a coarse step (20.1 s has been seen).
        self.assertTrue(0 < left <= 20200, left)
        # Without a timeout the call has no deadline; the wait for its answer is bounded here instead.
        future = self.update.future(messages.UpdateRequest(image_url="deadline"), timeout=None)
        self.assertEqual(future.result(timeout=CALL_LIMIT_S).err, -1)

    def test_client_cancellation_reaches_the_implementation(self):
        future = self.update.future(messages.UpdateRequest(image_url="sleep:8000:dropped"), timeout=CALL_LIMIT_S)
        self.assertEqual(self.server.mark("dropped.started"), "started")
        self.assertTrue(future.cancel())
        self.assertEqual(self.server.mark("dropped"), "cancelled")
        self.assertHealthy()

    def test_concurrent_calls_on_one_channel(self):
        # Each call returns only once all 50 are inside the implementation at the same time.
        futures = [self.update.future(messages.UpdateRequest(image_url="barrier:one:50"), timeout=CALL_LIMIT_S)
                   for _ in range(50)]
        self.assertEqual([f.result().err for f in futures], [0] * 50)

    def test_concurrent_calls_on_many_connections(self):
        channels = [open_channel(self.server, own_connection=True) for _ in range(10)]
        try:
            results = []
            lock = threading.Lock()

            def run(channel):
                stub = update_method(channel)
                futures = [stub.future(messages.UpdateRequest(image_url="barrier:many:100"), timeout=CALL_LIMIT_S)
                           for _ in range(10)]
                for future in futures:
                    try:
                        outcome = future.result().err
                    except grpc.RpcError as error:
                        outcome = (error.code(), error.details())
                    with lock:
                        results.append(outcome)

            threads = [threading.Thread(target=run, args=(channel,)) for channel in channels]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(CALL_LIMIT_S + 10)
            self.assertEqual(results, [0] * 100)
        finally:
            for channel in channels:
                channel.close()
        self.assertHealthy()


class UnimplementedTest(GrpcioTest):
    mode = "unimplemented"

    def test_update_is_unimplemented(self):
        self.assertStatus(lambda: self.call("ok"), grpc.StatusCode.UNIMPLEMENTED, "method Update not implemented")


if __name__ == "__main__":
    unittest.main()
