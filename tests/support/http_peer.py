"""Loopback HTTP(S) peer for the client and download tests.

Prints the port it listens on (127.0.0.1, chosen by the kernel) as one line, then serves until
it is killed or, at the latest, after two minutes. With --tls DIR it makes a throwaway CA and a
server certificate for 127.0.0.1 in DIR with the openssl tool and serves HTTPS.

Paths: /bytes/N, /gzip, /gzipfile, /gzipbytes/N (/bytes/N gzip-encoded), /gzipcut (half a
gzip stream, then the connection closes), /gzipshort (half a gzip stream as a whole body),
/deflate (zlib data labelled "deflate"), /redirect/N (N more redirects, then "done"), /to?loc=L
(302, or N with &code=N, to L), /noloc (302 without Location), /status/N, /truncated, /chunkedcut (a chunked body
cut inside a chunk), /empty, /stall, /stallbody (4096 of 5000 body bytes, then nothing), /slow/MS
(headers and body a piece of about 512 bytes every MS milliseconds, about 30 pieces), /headers (echoes the request line and headers),
/bigheaders/N (N bytes of headers in lines of about 1000 bytes), /bigline/N (one header line of
N bytes), /headerblock/N (a header block of exactly N bytes, status line and blank line included), /trickle/MS (headers, then a body byte every MS milliseconds, 20 in all),
/trickleheaders/MS (a short header line every MS milliseconds, 20 in all, then an empty body).
"""

import gzip
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

GZIP_PLAIN = b"tessald gzip test line\n" * 2000
GZIP_BODY = gzip.compress(GZIP_PLAIN)
GZIP_HALF = GZIP_BODY[:len(GZIP_BODY) // 2]
LIFETIME_SECONDS = 120
STALL_SECONDS = 10
SLOW_PIECE = 512
TRICKLE_BYTES = 20
PATTERN_CYCLE = bytes((i * 7) % 251 for i in range(251))


def header_block(total):
    """A 200 answer's header block of exactly `total` bytes (at least 45), its status line and
    closing blank line included, announcing a body of 4 bytes; filler lines of at most 1005 bytes."""
    head, tail = b"HTTP/1.1 200 OK\r\n", b"Content-Length: 4\r\n\r\n"
    lines, rest = [], total - len(head) - len(tail)
    while rest > 0:
        n = 1000 if rest > 1005 else rest
        lines.append(b"X: " + b"f" * (n - 5) + b"\r\n")
        rest -= n
    return head + b"".join(lines) + tail


def pattern(n):
    """Byte i is (i * 7) % 251; made from whole cycles so large bodies are ready at once."""
    return (PATTERN_CYCLE * (n // 251 + 1))[:n]


def make_certs(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt",
            "-subj", "/CN=tessald throwaway test CA", "-days", "2")
    openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-set_serial", "2", "-days", "2", "-extfile", "server.ext", "-out", "server.crt")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    tls_context = None

    def setup(self):
        if self.tls_context is not None:
            self.request = self.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        name, arg = parts[0], (parts[1] if len(parts) > 1 else "")
        if name == "bytes":
            self.reply(200, pattern(int(arg)))
        elif name == "gzip":
            self.reply(200, GZIP_BODY, [("Content-Encoding", "gzip")])
        elif name == "gzipbytes":
            body = gzip.compress(pattern(int(arg)))
            self.reply(200, body, [("Content-Encoding", "gzip")])
        elif name == "gzipcut":
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(GZIP_HALF)
            self.wfile.flush()
            self.close_connection = True
        elif name == "gzipshort":
            self.reply(200, GZIP_HALF, [("Content-Encoding", "gzip")])
        elif name == "deflate":
            self.reply(200, zlib.compress(GZIP_PLAIN), [("Content-Encoding", "deflate")])
        elif name == "gzipfile":
            self.reply(200, GZIP_BODY, [("Content-Type", "application/gzip")])
        elif name == "redirect":
            n = int(arg)
            if n == 0:
                self.reply(200, b"done\n")
            else:
                self.reply(302, b"moved\n", [("Location", "/redirect/%d" % (n - 1))])
        elif name == "to":
            query = urllib.parse.parse_qs(url.query)
            code = int(query.get("code", ["302"])[0])
            self.reply(code, b"moved\n", [("Location", query["loc"][0])])
        elif name == "noloc":
            self.reply(302, b"no location\n")
        elif name == "status":
            self.reply(int(arg), b"status body\n")
        elif name == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            self.close_connection = True
        elif name == "chunkedcut":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"10\r\n" + b"c" * 16 + b"\r\n10\r\n" + b"c" * 5)
            self.wfile.flush()
            self.close_connection = True
        elif name == "slow":
            gap = int(arg) / 1000
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            for i in range(10):
                self.wfile.flush()
                time.sleep(gap)
                self.wfile.write(b"X-Slow-%d: %s\r\n" % (i, b"y" * 500))
            self.wfile.write(b"Content-Length: %d\r\n\r\n" % (20 * SLOW_PIECE))
            for i in range(20):
                self.wfile.flush()
                time.sleep(gap)
                self.wfile.write(b"s" * SLOW_PIECE)
            self.wfile.flush()
        elif name == "trickle":
            gap = int(arg) / 1000
            self.send_response(200)
            self.send_header("Content-Length", str(TRICKLE_BYTES))
            self.end_headers()
            for i in range(TRICKLE_BYTES):
                self.wfile.flush()
                time.sleep(gap)
                self.wfile.write(b"t")
            self.wfile.flush()
        elif name == "trickleheaders":
            gap = int(arg) / 1000
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            for i in range(TRICKLE_BYTES):
                self.wfile.flush()
                time.sleep(gap)
                self.wfile.write(b"X-Trickle-%d: t\r\n" % i)
            self.wfile.write(b"Content-Length: 0\r\n\r\n")
            self.wfile.flush()
        elif name == "empty":
            self.reply(200)
        elif name == "stall":
            time.sleep(STALL_SECONDS)
            self.close_connection = True
        elif name == "stallbody":
            self.send_response(200)
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write(b"y" * 4096)
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
            self.close_connection = True
        elif name == "headers":
            text = self.requestline + "\n" + str(self.headers)
            self.reply(200, text.encode("latin-1"))
        elif name == "bigheaders":
            n = int(arg)
            lines = [("X-Filler-%d" % i, "f" * 990) for i in range(n // 1000 + 1)]
            self.reply(200, b"big\n", lines)
        elif name == "headerblock":
            self.wfile.write(header_block(int(arg)) + b"big\n")
            self.close_connection = True
        elif name == "bigline":
            self.reply(200, b"big\n", [("X-Filler", "f" * (int(arg) - len("X-Filler: \r\n")))])
        else:
            self.reply(404, b"unknown path\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are part of the tests


def main():
    tls_dir = None
    if len(sys.argv) == 3 and sys.argv[1] == "--tls":
        tls_dir = sys.argv[2]
        make_certs(tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_dir, "server.crt"),
                                os.path.join(tls_dir, "server.key"))
        Handler.tls_context = context
    server = Server(("127.0.0.1", 0), Handler)
    threading.Timer(LIFETIME_SECONDS, os._exit, args=(0,)).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
