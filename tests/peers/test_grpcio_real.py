"""The real update service behind the RPC server, called by grpcio. peer_server runs it in a PID
namespace of its own with every path in a temp dir and restarts disabled.
"""

import os
import unittest

import grpc

from peer_harness import AgentMessages, PeerServer

CALL_LIMIT_S = 30.0


class RealServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.messages = AgentMessages()

    def setUp(self):
        self.server = PeerServer("real")
        self.addCleanup(self.server.stop)
        self.server.start()
        self.channel = grpc.insecure_channel("unix:" + self.server.socket_path,
                                             options=[("grpc.enable_http_proxy", 0)])
        self.addCleanup(self.channel.close)
        self.update = self.channel.unary_unary(
            "/agent.OS/Update", request_serializer=self.messages.UpdateRequest.SerializeToString,
            response_deserializer=self.messages.UpdateResponse.FromString)

    def assertDownloadFails(self, image_url, details):
        with self.assertRaises(grpc.RpcError) as caught:
            self.update(self.messages.UpdateRequest(version="1", image_url=image_url), timeout=CALL_LIMIT_S)
        self.assertEqual((caught.exception.code(), caught.exception.details()), (grpc.StatusCode.UNKNOWN, details))
        self.assertFalse(os.path.exists(os.path.join(self.server.root_dir, "update.img")))

    def test_unknown_scheme_fails_in_the_download(self):
        self.assertDownloadFails("ftp://x/y", 'Get "ftp://x/y": unsupported protocol scheme "ftp"')

    def test_empty_request_reaches_the_download(self):
        self.assertDownloadFails("", 'Get "": unsupported protocol scheme ""')


if __name__ == "__main__":
    unittest.main()
