"""A gRPC-over-HTTP/2 client for wire tests: h2 drives the connection, and every byte the server
sends is also split into frames here, so tests can check frames exactly as they arrived.
"""

import socket
import struct
import time

import h2.config
import h2.connection
import h2.exceptions
import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
FLAG_END_STREAM, FLAG_ACK, FLAG_END_HEADERS, FLAG_PADDED, FLAG_PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, CANCEL, FRAME_SIZE_ERROR, ENHANCE_YOUR_CALM = 0, 1, 2, 8, 6, 11

WAIT_LIMIT_S = 10.0


def grpc_message(payload, flag=0, length=None):
    """One gRPC length-prefixed message; `length` overrides the declared length."""
    declared = len(payload) if length is None else length
    return bytes([flag]) + struct.pack(">I", declared) + payload


def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def update_request(version=b"", image_url=b""):
    """The proto3 bytes of agent.UpdateRequest, built by hand so any bytes can go in."""
    out = b""
    if version:
        out += b"\x0a" + _varint(len(version)) + version
    if image_url:
        out += b"\x12" + _varint(len(image_url)) + image_url
    return out


def _hpack_integer(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = bytearray([limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal_header_block(headers):
    """A header block of literal fields without indexing or Huffman coding: it leaves both sides'
    HPACK tables untouched, so it can be sent beside h2's own blocks."""
    out = bytearray()
    for name, value in headers:
        out += b"\x00" + _hpack_integer(len(name), 7) + name + _hpack_integer(len(value), 7) + value
    return bytes(out)


def raw_header_frames(stream_id, block, end_stream, max_size=16384):
    """HEADERS and as many CONTINUATION frames as `block` needs."""
    pieces = [block[i:i + max_size] for i in range(0, len(block), max_size)] or [b""]
    out = bytearray()
    for index, piece in enumerate(pieces):
        flags = FLAG_END_HEADERS if index == len(pieces) - 1 else 0
        if index == 0:
            out += raw_frame(HEADERS, flags | (FLAG_END_STREAM if end_stream else 0), stream_id, piece)
        else:
            out += raw_frame(CONTINUATION, flags, stream_id, piece)
    return bytes(out)


def raw_frame(frame_type, flags, stream_id, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([frame_type, flags]) + struct.pack(">I", stream_id) + payload


class Frame:
    def __init__(self, frame_type, flags, stream_id, payload):
        self.type = frame_type
        self.flags = flags
        self.stream_id = stream_id
        self.payload = payload
        self.headers = None  # decoded header list of a complete HEADERS block, as (bytes, bytes)

    def __repr__(self):
        extra = f" headers={self.headers}" if self.headers is not None else f" payload={self.payload[:64]!r}"
        return f"Frame(type={self.type} flags={self.flags:#x} stream={self.stream_id}{extra})"

    @property
    def end_stream(self):
        return self.type in (DATA, HEADERS) and bool(self.flags & FLAG_END_STREAM)

    @property
    def error_code(self):
        if self.type == RST_STREAM:
            return struct.unpack(">I", self.payload[:4])[0]
        if self.type == GOAWAY:
            return struct.unpack(">I", self.payload[4:8])[0]
        return None

    @property
    def goaway_debug(self):
        return self.payload[8:] if self.type == GOAWAY else None


class RawClient:
    """A client connection on the Unix socket at `path`. Nothing is sent until handshake()."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_LIMIT_S)
        self.sock.connect(path)
        self.sock.settimeout(0.05)
        self.received = bytearray()   # every byte the server sent
        self.parsed_to = 0
        self.frames = []              # every frame the server sent, in order
        self.closed = False           # the server closed (or reset) the connection
        self.h2 = None
        self.h2_fed = 0
        self.h2_errors = []           # what h2 found wrong in the server's bytes
        self.answer_automatically = True  # send h2's SETTINGS and PING acknowledgements
        self._decoder = hpack.Decoder()
        self._decoder.max_header_list_size = 1 << 26
        self._block = None            # (first frame, fragments) of a header block in progress
        self._ping_counter = 0

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Sending.

    def send_raw(self, data):
        self._send(data)

    def handshake(self):
        config = h2.config.H2Configuration(client_side=True, header_encoding=None,
                                           validate_outbound_headers=False,
                                           normalize_outbound_headers=False)
        self.h2 = h2.connection.H2Connection(config=config)
        self.h2.initiate_connection()
        self.flush()
        self._feed_h2()

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self._send(data)

    def _send(self, data):
        self.sock.settimeout(WAIT_LIMIT_S)
        self.sock.sendall(data)

    def request_headers(self, path=b"/agent.OS/Update", content_type=b"application/grpc", extra=()):
        headers = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path),
                   (b":authority", b"localhost")]
        if content_type is not None:
            headers.append((b"content-type", content_type))
        headers.append((b"te", b"trailers"))
        headers.extend(extra)
        return headers

    def start_call(self, end_stream=False, **header_args):
        stream_id = self.h2.get_next_available_stream_id()
        self.h2.send_headers(stream_id, self.request_headers(**header_args), end_stream=end_stream)
        self.flush()
        return stream_id

    def start_call_raw(self, headers):
        """Starts a call whose header block is sent as literal fields (any size, split into
        CONTINUATION frames). h2 is told of the stream so that it accepts the answer; this uses h2's
        header encoder once without sending its output, so send no further h2-encoded headers here."""
        self.flush()
        stream_id = self.h2.get_next_available_stream_id()
        self.h2.send_headers(stream_id, self.request_headers())
        self.h2.data_to_send()
        self._send(raw_header_frames(stream_id, literal_header_block(headers), end_stream=False))
        return stream_id

    def send_data(self, stream_id, data, end_stream=False):
        """Sends `data` on the stream as flow control allows, reading the server's window updates."""
        view = memoryview(data)
        deadline = time.monotonic() + 60.0
        while len(view) > 0:
            window = min(self.h2.local_flow_control_window(stream_id), self.h2.max_outbound_frame_size)
            if window <= 0:
                if time.monotonic() > deadline or not self.pump():
                    raise AssertionError("server granted no flow-control window for the request body")
                continue
            chunk = bytes(view[:window])
            view = view[window:]
            self.h2.send_data(stream_id, chunk, end_stream=end_stream and len(view) == 0)
            self.flush()
        if end_stream and len(data) == 0:
            self.h2.end_stream(stream_id)
            self.flush()

    def call(self, body, end_stream=True, **header_args):
        """Starts a call, sends `body` and returns the stream id."""
        stream_id = self.start_call(**header_args)
        self.send_data(stream_id, body, end_stream=end_stream)
        return stream_id

    def reset(self, stream_id, code=CANCEL):
        self.h2.reset_stream(stream_id, error_code=code)
        self.flush()

    def ping(self, opaque=None):
        if opaque is None:
            self._ping_counter += 1
            opaque = b"peer" + struct.pack(">I", self._ping_counter)
        self.h2.ping(opaque)
        self.flush()
        return opaque

    # Receiving.

    def pump(self, wait_s=0.05):
        """Reads what the server sent within `wait_s`; False once the connection is closed."""
        if self.closed:
            return False
        self.sock.settimeout(wait_s)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            return True
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.received += data
        self._parse()
        self._feed_h2()
        return True

    def wait_for(self, predicate, limit_s=WAIT_LIMIT_S):
        """Reads until `predicate()` holds, the connection closes or `limit_s` pass."""
        deadline = time.monotonic() + limit_s
        while not predicate():
            if time.monotonic() >= deadline:
                return False
            if not self.pump() and not predicate():
                return False
        return True

    def wait_closed(self, limit_s=WAIT_LIMIT_S):
        return self.wait_for(lambda: self.closed, limit_s)

    def read_exactly(self, count, limit_s=WAIT_LIMIT_S):
        """The first `count` bytes the server sent (read without h2), or fewer if it stopped."""
        self.wait_for(lambda: len(self.received) >= count, limit_s)
        return bytes(self.received[:count])

    def stream_frames(self, stream_id):
        return [f for f in self.frames if f.stream_id == stream_id]

    def wait_stream_end(self, stream_id, limit_s=WAIT_LIMIT_S):
        """Reads until the server ended the stream (END_STREAM or RST_STREAM), then returns its frames."""
        def ended():
            return any(f.end_stream or f.type == RST_STREAM for f in self.stream_frames(stream_id))
        if not self.wait_for(ended, limit_s):
            raise AssertionError(f"stream {stream_id} did not end; frames so far: {self.stream_frames(stream_id)}")
        return self.stream_frames(stream_id)

    def barrier(self, limit_s=WAIT_LIMIT_S):
        """Sends a PING and reads until its ACK: whatever the server sent before the ACK has arrived."""
        opaque = self.ping()
        if not self.wait_for(lambda: self.ping_acked(opaque), limit_s):
            raise AssertionError(f"PING {opaque!r} was not acknowledged; frames: {self.frames}")

    def ping_acked(self, opaque):
        return any(f.type == PING and f.flags & FLAG_ACK and f.payload == opaque for f in self.frames)

    def goaways(self):
        return [f for f in self.frames if f.type == GOAWAY]

    def _feed_h2(self):
        if self.h2 is None or self.h2_fed == len(self.received):
            return
        data = bytes(self.received[self.h2_fed:])
        self.h2_fed = len(self.received)
        try:
            self.h2.receive_data(data)
        except h2.exceptions.ProtocolError as error:
            self.h2_errors.append(repr(error))
        if not self.answer_automatically:
            self.h2.data_to_send()
            return
        try:
            self.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server has gone; reading will tell


    def _parse(self):
        while True:
            start = self.parsed_to
            if len(self.received) - start < 9:
                return
            length = int.from_bytes(self.received[start:start + 3], "big")
            if len(self.received) - start < 9 + length:
                return
            frame_type, flags = self.received[start + 3], self.received[start + 4]
            stream_id = int.from_bytes(self.received[start + 5:start + 9], "big") & 0x7FFFFFFF
            payload = bytes(self.received[start + 9:start + 9 + length])
            self.parsed_to = start + 9 + length
            frame = Frame(frame_type, flags, stream_id, payload)
            self.frames.append(frame)
            self._collect_headers(frame)

    def _collect_headers(self, frame):
        if frame.type == HEADERS:
            fragment = frame.payload
            if frame.flags & FLAG_PADDED:
                pad = fragment[0]
                fragment = fragment[1:len(fragment) - pad]
            if frame.flags & FLAG_PRIORITY:
                fragment = fragment[5:]
            self._block = (frame, [fragment])
        elif frame.type == CONTINUATION and self._block is not None:
            self._block[1].append(frame.payload)
        else:
            return
        if frame.flags & FLAG_END_HEADERS:
            first, fragments = self._block
            self._block = None
            first.headers = self._decoder.decode(b"".join(fragments), raw=True)


def header_dict(frame):
    """The header list of `frame` as a dict; fails on a repeated name."""
    names = [name for name, _ in frame.headers]
    if len(names) != len(set(names)):
        raise AssertionError(f"repeated header names in {frame.headers}")
    return dict(frame.headers)
