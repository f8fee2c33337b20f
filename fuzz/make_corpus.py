#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: inputs valid and not, one directory per target."""
import gzip
import hashlib
import os
import struct
import sys

import h2.config
import h2.connection
import hpack

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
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


def write(name, data, target="connection"):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def connection_corpus():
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


def string_field(number, text):
    return bytes([number << 3 | 2, len(text)]) + text


def request_corpus():
    # One control byte (limit, cut) before the DATA bytes of the call.
    valid = string_field(1, b"1.0.0-9") + string_field(2, b"https://images.example/rootfs.img")
    for name, control, data in [
        ("update", 0x83, message(valid)),
        ("empty_request", 0x81, message(b"")),
        ("unknown_field", 0x82, message(valid + b"\x18\x07" + string_field(9, b"x"))),
        ("bad_utf8", 0x84, message(string_field(2, b"http://\xff\xfe/"))),
        ("bad_wire", 0x85, message(b"\x12\x7fshort")),
        ("compressed", 0x86, message(valid, 1)),
        ("too_long", 0x10, message(valid)),
        ("two_messages", 0x87, message(valid) + message(b"")),
        ("cut_prefix", 0x81, b"\x00\x00\x00"),
    ]:
        write(name, bytes([control]) + data, "request")


def url_corpus():
    for i, text in enumerate([
        b"http://user:secret@example.com/img",
        b"https://u:p%40ss@host.example:8443/a/b?q=1#frag",
        b"HTTPS://U:PASSWORD@H/",
        b"http://u:p@ss@example.com/x",
        b"http:/user:secret@example.com/",
        b"http:///user:secret@example.com/",
        b".http://user:secret@example.com/",
        b"1x://user:secret@example.com/",
        b"  http:\\\\user:secret@example.com\\x",
        b"http://us%3Aer:secret@example.com/",
        b"ftp://user:secret@example.com",
        b"//user:secret@example.com/x",
        b"http://user:@example.com",
        b"http://[::1]:8080/path",
        b"http://example.com/a:b@c?x=y:z@w",
        b"http://u:secret@example.com/dir/file\n../other",
        b"http://example.com/\n//user:secret@other.example/x",
        b"https://example.com/a\nhttp://u:secret@plain.example:81/",
        # Mail options between user and password, and a backslash before them.
        b"pop3:/\xae;e\\:Sezs@e",
        b"imap://user;AUTH=*:secret@example.com/",
        # A zone id libcurl writes back with its '%' escaped, which then parses as a login.
        b"http://u@[::%3x@[::%3:1]",
    ]):
        write("url_%02d" % i, text, "url")


def user_info_corpus():
    """Spellings that steer libcurl's split of the login: schemes, slashes, hosts, ports, escapes."""
    for i, text in enumerate([
        b"http://user:secret@example.com/img",
        b"http:/user:secret@example.com:8080/img?q=a:b@c#d",
        b"HTTP:////user:secret@example.com/",
        b"user:secret@example.com/img",
        b"http:user:secret@example.com/img",
        b"http:\\\\user:secret@example.com/img",
        b"1x+y.z-://us%3Aer:sec%40ret@example.com",
        b"imap://user;AUTH=*:secret@example.com",
        b"pop3s://user:secret;AUTH=*@example.com",
        b"file://user:secret@localhost/x",
        b"http://user:secret@[fe80::1%25eth0]:443/",
        b"http://user:secret@[fe80::1%25abcdefghijklmno]/",
        b"http://user:secret@[fe80::1%abcdefghijklmnop]/",
        b"http://user:secret@%5B%3A%3A1%5D/",
        b"http://user:secret@ex%41mple.com:/",
        b"http://user:secret@example.com:65536/",
        b"http://user:sec ret@example.com/",
        b"http://user:secret@example.com/img\x00tail",
    ]):
        write("user_info_%02d" % i, text, "user_info")


def proxy_corpus():
    # Control byte: bits 0-1 scheme (http, https, ftp, none), bit 2 negative port, bit 3 CGI;
    # two port bytes; then http_proxy, https_proxy, no_proxy and host, one a line.
    for i, (control, port, fields) in enumerate([
        (0, 80, [b"proxy.example:3128", b"", b"", b"images.example"]),
        (1, 443, [b"http://p:1", b"https://user:pw@secure.example", b"", b"images.example"]),
        (1, 443, [b"socks5://s.example", b"", b"", b"images.example"]),
        (8, 80, [b"http://p.example:8080", b"", b"", b"images.example"]),
        (0, 80, [b"p.example", b"", b".example,10.0.0.0/8", b"a.images.example"]),
        (0, 8080, [b"p.example", b"", b"*.example:8080, [::2]:80, 192.168.1.1", b"10.1.2.3"]),
        (1, 443, [b"", b"ftp://p.example", b"", b"images.example"]),
        (0, 80, [b"p.example", b"", b"*", b"images.example"]),
        (1, 443, [b"p.example", b"", b"fd00::/8", b"fd00::1"]),
        (0, 80, [b"p.example", b"", b"", b"localhost"]),
    ]):
        write("proxy_%02d" % i, bytes([control]) + struct.pack(">H", port) + b"\n".join(fields), "proxy")


def log_format_corpus():
    # First byte: the level; the rest is the message.
    for i, text in enumerate([
        b"bare-message_1.0/x@y^z+w",
        b"Get \"http://u:***@h/\": unexpected EOF",
        b"line one\nline two\r\n",
        b"tab\tbell\adel\x7fnul\x00",
        b"utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        b"c1 \xc2\x85 nbsp \xc2\xa0 ls \xe2\x80\xa8 bom \xef\xbb\xbf",
        b"broken \xc3 \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
        b"",
    ]):
        write("message_%02d" % i, bytes([i % 7]) + text, "log_format")


def response_corpus():
    # Control byte (piece sizes), header lines, a blank line, then the body.
    body = b"rootfs image bytes " * 40
    member = gzip.compress(body, mtime=0)
    for name, head, data in [
        ("plain", b"HTTP/1.1 200 OK\r\nContent-Length: 760\r\n\r\n", body),
        ("gzip", b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", member),
        ("two_members", b"HTTP/2 200 \r\ncontent-encoding: gzip\r\n\r\n", member + gzip.compress(b"tail", mtime=0)),
        ("cut_gzip", b"HTTP/1.1 200 OK\r\n\r\n", member[:len(member) // 2]),
        ("bad_crc", b"HTTP/1.1 200 OK\r\n\r\n", member[:-8] + b"\0\0\0\0" + member[-4:]),
        ("trailing_junk", b"HTTP/1.1 200 OK\r\n\r\n", member + b"junk"),
        ("continue", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", b""),
        ("odd_lines", b"HTTP/1.0 404\r\nHTTP/1.1 2000 x\r\nHTTP/1.1 20x\r\nHTTP/ 200  two  spaces \r\n\n", b""),
    ]:
        write(name, bytes([len(name)]) + head + data, "response")


def answer_headers_corpus():
    # Control byte, then either header blocks (even control: 1-4 blocks, cut evenly) or a
    # server's side of a call (odd control; bits 3-5 choose the piece size).
    encoder = hpack.Encoder()
    blocks = b"".join(encoder.encode(fields) for fields in [
        [(":status", "200"), ("content-type", "application/grpc")],
        [("grpc-status", "2"), ("grpc-message", "fail to run command:dd out:%0A err:exit status 1")],
        [("grpc-status", "2"), ("grpc-message", "fail to run command:dd out:%0A err:exit status 1")],
    ])
    write("blocks", bytes([2 << 1]) + blocks, "answer_headers")
    write("one_block", bytes([0]) + hpack.Encoder().encode([("x", "~" * 300)], huffman=False), "answer_headers")
    for name, control, message_text in [("short", 1, "bad"), ("long", 1 | 5 << 3, "x%0A" * 9000),
                                        ("bytewise", 1, "y" * 20000)]:
        cli = client()
        request(cli, 1, "/agent.OS/Update", body=message(b""))
        srv = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        srv.initiate_connection()
        srv.receive_data(cli.data_to_send())
        srv.send_headers(1, [(":status", "200"), ("content-type", "application/grpc")])
        srv.send_headers(1, [("grpc-status", "2"), ("grpc-message", message_text)], end_stream=True)
        write(name, bytes([control]) + srv.data_to_send(), "answer_headers")
    settings = frame(4, 0, 0, b"")
    write("padded", bytes([1]) + settings + frame(1, 0x8 | 0x4 | 0x1, 1, b"\x02\x88\x40\x01x\x01yPP"), "answer_headers")
    write("continuation", bytes([1 | 2 << 3]) + settings + frame(1, 0, 1, b"\x88") + frame(9, 0x4, 1, b"\x40\x01x\x01y")
          + frame(1, 0x4 | 0x1, 1, b"\x40\x0bgrpc-status\x012"), "answer_headers")
    # Two faults: the session's (SETTINGS on a stream) comes first, whole or cut bytewise.
    write("two_faults", bytes([1]) + frame(4, 0, 1, b"") + frame(1, 0, 1, b"\x88") + frame(0, 0, 1, b"x"),
          "answer_headers")


def minisign_corpus():
    """Signature and key files as minisign writes them (a key and a signature made once), cut and
    changed, and base64 with and without padding."""
    key = (b"untrusted comment: minisign public key DC5CB18D9D0970F8\n"
           b"RWT4cAmdjbFc3BpncybO3IeY5fkqahsyROwD8HKlucBwVidR+u/3WvZG\n")
    signature = (b"untrusted comment: signature from minisign secret key\n"
                 b"RUT4cAmdjbFc3P1CtBSIs9tEZN0h9aI3f13zncUoij0zeCW9/VUBAGwGYoGX2P1G5sJp4NCgZQuWPAQzgYvCoOq/1jSFag33XAc=\n"
                 b"trusted comment: release 1\n"
                 b"k+Gb5PMVVTthaGErtci1I2tDhblBXFlppFOTXkmDwVp/8WWIBWF0b/k0GRmXveA3DEP5uRFZcqZGUSUq7xAWBQ==\n")
    write("key", key, "minisign")
    write("signature", signature, "minisign")
    write("signature_crlf", signature.replace(b"\n", b"\r\n"), "minisign")
    write("signature_legacy", signature.replace(b"RUT4", b"RWT4"), "minisign")
    write("signature_cut", signature[:150], "minisign")
    write("signature_tab_comment", signature.replace(b"release 1", b"a\tb\x1b[2J"), "minisign")
    for name, text in (("base64_padded", b"Zm8="), ("base64_two", b"Zg=="), ("base64_bits", b"Zh=="),
                       ("base64_bare", b"Zm9vYmFy")):
        write(name, text, "minisign")


def block_index_corpus():
    """Block indexes as tessald-index writes them, with blocks that repeat, a short last block, and
    some cut or with fields out of bounds."""
    def index(block_size, size, blocks, version=1):
        return (b"TSLDBLKS" + struct.pack("<IIQ", version, block_size, size) + hashlib.sha256(b"image").digest()
                + b"".join(hashlib.sha256(block).digest() for block in blocks))
    two = index(4096, 8192, [b"a", b"b"])
    write("two_blocks", two, "block_index")
    write("short_last", index(4096, 4096 * 2 + 1, [b"a", b"a", b"z"]), "block_index")
    write("repeats", index(65536, 65536 * 6, [b"a", b"b", b"a", b"c", b"b", b"a"]), "block_index")
    write("cut", two[:70], "block_index")
    write("header_only", two[:56], "block_index")
    write("version_2", index(4096, 4096, [b"a"], version=2), "block_index")
    write("block_size_odd", index(4097, 4097, [b"a"]), "block_index")


def range_body_corpus():
    """206 bodies for bytes 0-3, 10-15 and 40-59 of a 100-byte file, after one byte that sets the
    size of the pieces they are fed in: whole, joined, cut, out of order."""
    def part(first, last, eol=b"\r\n"):
        return (b"--B" + eol + b"Content-Range: bytes %d-%d/100" % (first, last) + eol + eol
                + bytes(range(first, last + 1)) + eol)
    three = part(0, 3) + part(10, 15) + part(40, 59) + b"--B--\r\n"
    write("three", b"\x07" + three, "range_body")
    write("bytewise", b"\x00" + three, "range_body")
    write("line_feeds", b"\x10" + b"preamble\n" + part(0, 3, b"\n") + part(10, 59, b"\n") + b"--B--", "range_body")
    write("cut", b"\x03" + three[:60], "range_body")
    write("out_of_order", b"\x05" + part(10, 15) + part(0, 3) + b"--B--", "range_body")


def main():
    answer_headers_corpus()
    connection_corpus()
    request_corpus()
    url_corpus()
    user_info_corpus()
    proxy_corpus()
    log_format_corpus()
    response_corpus()
    minisign_corpus()
    block_index_corpus()
    range_body_corpus()


if __name__ == "__main__":
    sys.exit(main())
