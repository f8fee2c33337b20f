"""Loopback HTTP(S) peer for the client and download tests.

Prints the port it listens on (127.0.0.1, chosen by the kernel) as one line, then serves until
it is killed, its standard input ends or, at the latest, after two minutes. With --tls DIR it makes
a throwaway CA and a server certificate for 127.0.0.1 in DIR with the openssl tool and serves HTTPS.

The paths marked "held" below never wait on a timer of their own: they hold, and the test's clock
decides when they go on. At each hold the peer waits until the client's kernel has acknowledged all
it sent (so it is there for the client to read), prints "hold PORT GAP" (PORT: the client's port;
GAP: the milliseconds of the test's time to pass before the next piece, -1 for never) and waits for
"go PORT" on its standard input, at most ten seconds; then it closes the connection. A held
response that ends prints "free PORT".

Paths: /bytes/N, /gzip, /gzipfile, /gzipbytes/N (/bytes/N gzip-encoded), /gzipcut (half a
gzip stream, then the connection closes), /gzipshort (half a gzip stream as a whole body),
/deflate (zlib data labelled "deflate"), /redirect/N (N more redirects, then "done"), /to?loc=L
(302, or N with &code=N, to L), /noloc (302 without Location), /status/N, /truncated, /xzcut (the first half
of an xz file of /bytes/200000 under the whole file's length, then the connection closes), /chunkedcut (a chunked body
cut inside a chunk), /empty, /headers (echoes the request line and headers), /bigheaders/N (N bytes
of headers in lines of about 1000 bytes), /bigline/N (one header line of N bytes), /headerblock/N
(a header block of exactly N bytes, status line and blank line included).

Held: /stall (holds for good at once), /stallbody (4096 of 5000 body bytes, then holds for good),
/slow/MS (headers and body a piece of about 512 bytes every MS milliseconds, about 30 pieces),
/trickle/MS (headers, then a body byte every MS milliseconds, 20 in all), /trickleheaders/MS (a
short header line every MS milliseconds, 20 in all, then an empty body), /pieces/N (/bytes/N in
pieces of 16 KiB, each held with a gap of 0: until the client has read what came before).
"""

import fcntl
import gzip
import lzma
import http.server
import os
import ssl
import struct
import subprocess
import sys
import termios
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
PIECE = 16384
PATTERN_CYCLE = bytes((i * 7) % 251 for i in range(251))
REPORT_LOCK = threading.Lock()


class Abandoned(Exception):
    """No release came for a hold: the test has moved on."""


class Releases:
    """The "go PORT" lines read from standard input, counted per client port."""

    def __init__(self):
        self.changed = threading.Condition()
        self.count = {}

    def give(self, port):
        with self.changed:
            self.count[port] = self.count.get(port, 0) + 1
            self.changed.notify_all()

    def take(self, port, timeout):
        with self.changed:
            if not self.changed.wait_for(lambda: self.count.get(port, 0) > 0, timeout):
                return False
            self.count[port] -= 1
            return True


RELEASES = Releases()


def report(line):
    with REPORT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_releases():
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "go":
            RELEASES.give(int(words[1]))
    os._exit(0)  # the test is gone


def wait_until_acknowledged(connection):
    """Waits until the client's kernel has acknowledged every byte sent on `connection`."""
    deadline = time.monotonic() + STALL_SECONDS
    while time.monotonic() < deadline:
        pending = fcntl.ioctl(connection.fileno(), termios.TIOCOUTQ, b"\0" * 4)
        if struct.unpack("i", pending)[0] == 0:
            return
        time.sleep(0.001)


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

    def hold(self, gap_ms):
        """Sends nothing more until the test lets `gap_ms` (None: never) of its time pass."""
        self.held = True
        self.wfile.flush()
        wait_until_acknowledged(self.connection)
        port = self.client_address[1]
        report("hold %d %d" % (port, -1 if gap_ms is None else gap_ms))
        if not RELEASES.take(port, STALL_SECONDS):
            raise Abandoned()

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.held = False
        try:
            self.answer()
        except Abandoned:
            self.close_connection = True
        if self.held:
            report("free %d" % self.client_address[1])

    def answer(self):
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
        elif name == "xzcut":
            body = lzma.compress(pattern(200000))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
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
            gap = int(arg)
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            for i in range(10):
                self.hold(gap)
                self.wfile.write(b"X-Slow-%d: %s\r\n" % (i, b"y" * 500))
            self.wfile.write(b"Content-Length: %d\r\n\r\n" % (20 * SLOW_PIECE))
            for i in range(20):
                self.hold(gap)
                self.wfile.write(b"s" * SLOW_PIECE)
        elif name == "trickle":
            gap = int(arg)
            self.send_response(200)
            self.send_header("Content-Length", str(TRICKLE_BYTES))
            self.end_headers()
            for i in range(TRICKLE_BYTES):
                self.hold(gap)
                self.wfile.write(b"t")
        elif name == "trickleheaders":
            gap = int(arg)
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            for i in range(TRICKLE_BYTES):
                self.hold(gap)
                self.wfile.write(b"X-Trickle-%d: t\r\n" % i)
            self.wfile.write(b"Content-Length: 0\r\n\r\n")
        elif name == "pieces":
            body = pattern(int(arg))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for at in range(0, len(body), PIECE):
                if at > 0:
                    self.hold(0)
                self.wfile.write(body[at:at + PIECE])
        elif name == "empty":
            self.reply(200)
        elif name == "stall":
            self.hold(None)
        elif name == "stallbody":
            self.send_response(200)
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write(b"y" * 4096)
            self.hold(None)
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
    threading.Thread(target=read_releases, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
