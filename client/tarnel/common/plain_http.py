"""A kept-alive plain-HTTP/1.1 connection that sends one request and reads one
answer at a time, for the recording client's own calls to its server.

Every recorded call makes two such requests, and the standard library's
connection spends more time on them than the server does (its request is written
in two parts; its answer's headers go through the e-mail parser). This one writes
the request in one piece and reads the status line and headers itself. What it
sends and how it reads are those of ``http.client``: the same request line and
headers in the same order, the same rules for the body's length and for closing
the connection, the same errors. Header names and values it would not send
verbatim, https, and unusual targets stay with ``http.client`` (`fits`). The
answer's headers are parsed by ``http.client`` when someone reads them.
"""
from __future__ import annotations

import errno
import http.client
import io
import re
import socket
from typing import Optional

# Limits of http.client's reader.
_MAX_LINE = 65536
_MAX_HEADERS = 100
_METHODS_EXPECTING_BODY = frozenset({"PATCH", "POST", "PUT"})
# Bodies up to this size are sent in one piece with the request head.
_JOINED_BODY_LIMIT = 256 * 1024
# Names and values taken verbatim; anything else is left to http.client's checks.
_PLAIN_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+").fullmatch
_PLAIN_VALUE = re.compile(r"[\x20-\x7e]*").fullmatch
_PLAIN_TARGET = re.compile(r"[\x21-\x7e]+").fullmatch  # also a host name
_HANDLED_BY_CONNECTION = frozenset({"host", "accept-encoding", "content-length", "transfer-encoding"})


# Answers of `fits`: a process sends the same few requests over and over.
_FITS_KEPT = 1024
_fits_answers: dict[tuple, bool] = {}


def fits(method: str, host: str, target: str, headers: dict[str, str]) -> bool:
    """Whether a request can go through `PlainHttpConnection` byte for byte as
    http.client would send it."""
    key = (method, host, target, *headers.items())
    try:
        answer = _fits_answers.get(key)
    except TypeError:  # a header value that cannot be a key is no plain text either
        return False
    if answer is None:
        answer = _fits(method, host, target, headers)
        if len(_fits_answers) >= _FITS_KEPT:
            _fits_answers.clear()
        _fits_answers[key] = answer
    return answer


def _fits(method: str, host: str, target: str, headers: dict[str, str]) -> bool:
    if not (_PLAIN_TOKEN(method) and _PLAIN_TARGET(target) and _PLAIN_TARGET(host) and ":" not in host):
        return False
    for name, value in headers.items():
        if not (type(name) is str and type(value) is str and _PLAIN_TOKEN(name) and _PLAIN_VALUE(value)):
            return False
        if name.lower() in _HANDLED_BY_CONNECTION:
            return False
    return True


class PlainResponse:
    """Status, reason and body of an answer; its headers as http.client's message."""

    __slots__ = ("status", "reason", "_header_lines", "_headers", "content")

    def __init__(self, status: int, reason: str, header_lines: list[bytes], content: bytes) -> None:
        self.status = status
        self.reason = reason
        self._header_lines = header_lines
        self._headers: Optional[http.client.HTTPMessage] = None
        self.content = content

    @property
    def headers(self) -> http.client.HTTPMessage:
        if self._headers is None:
            self._headers = http.client.parse_headers(io.BytesIO(b"".join(self._header_lines) + b"\r\n"))
        return self._headers


class PlainHttpConnection:
    """One connection to ``host``:``port``, opened on first use and again after the
    server closed it. Not safe to share between threads."""

    def __init__(self, host: str, port: Optional[int], timeout: Optional[float]) -> None:
        self.host = host
        self.port = 80 if port is None else port
        self.timeout = timeout
        self.sock: Optional[socket.socket] = None
        # What http.client writes as the Host header: no port when it is the default.
        self._host_header = host if self.port == 80 else f"{host}:{self.port}"

    def close(self) -> None:
        sock, self.sock = self.sock, None
        if sock is not None:
            sock.close()

    def request(self, method: str, target: str, body: Optional[bytes], headers: dict[str, str]) -> PlainResponse:
        """Sends the request (which must `fit`) and reads the whole answer."""
        if self.sock is None:
            self.sock = socket.create_connection((self.host, self.port), self.timeout)
            try:
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError as exc:
                if exc.errno != errno.ENOPROTOOPT:  # as http.client: a system without it sends as it can
                    raise
        lines = [f"{method} {target} HTTP/1.1", f"Host: {self._host_header}", "Accept-Encoding: identity"]
        if body is not None:
            lines.append(f"Content-Length: {len(body)}")
        elif method.upper() in _METHODS_EXPECTING_BODY:
            lines.append("Content-Length: 0")
        for name, value in headers.items():
            lines.append(f"{name}: {value}")
        lines.append("\r\n")
        head = "\r\n".join(lines).encode("ascii")
        if body and len(body) > _JOINED_BODY_LIMIT:
            self.sock.sendall(head)  # a large body goes as it is rather than copied behind the head
            self.sock.sendall(body)
        else:
            self.sock.sendall(head + body if body else head)
        reader = _SocketReader(self.sock)
        response, will_close = _read_response(reader, method)
        if will_close or reader.holds_more():
            # Bytes behind the answer: the connection's state is unknown.
            self.close()
        return response


class _SocketReader:
    """Reads one answer from a socket as a buffered file object of it would, without
    building one per request: most answers arrive in one piece."""

    __slots__ = ("sock", "buffer", "start")

    _CHUNK = 65536

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = b""
        self.start = 0

    def _fill(self) -> bool:
        chunk = self.sock.recv(self._CHUNK)
        if not chunk:
            return False
        self.buffer = self.buffer[self.start:] + chunk if self.start < len(self.buffer) else chunk
        self.start = 0
        return True

    def _take(self, end: int) -> bytes:
        data = self.buffer[self.start:end]
        self.start = end
        return data

    def readline(self, limit: int) -> bytes:
        """Up to and with the next line feed, at most ``limit`` bytes; less at the end."""
        searched = self.start
        while True:
            end = self.buffer.find(b"\n", searched, self.start + limit)
            if end >= 0:
                return self._take(end + 1)
            if len(self.buffer) - self.start >= limit:
                return self._take(self.start + limit)
            searched = len(self.buffer)
            consumed = self.start
            if not self._fill():
                return self._take(len(self.buffer))
            searched -= consumed

    def read(self, size: int) -> bytes:
        """``size`` bytes, or fewer when the stream ends first."""
        held = len(self.buffer) - self.start
        if held >= size:
            return self._take(self.start + size)
        parts = [self._take(len(self.buffer))]
        missing = size - held
        while missing > 0:
            chunk = self.sock.recv(min(missing, self._CHUNK))
            if not chunk:
                break
            parts.append(chunk)
            missing -= len(chunk)
        return b"".join(parts)

    def read_to_end(self) -> bytes:
        parts = [self._take(len(self.buffer))]
        while True:
            chunk = self.sock.recv(self._CHUNK)
            if not chunk:
                return b"".join(parts)
            parts.append(chunk)

    def holds_more(self) -> bool:
        return self.start < len(self.buffer)


def _read_line(reader: _SocketReader, what: str) -> bytes:
    line = reader.readline(_MAX_LINE + 1)
    if len(line) > _MAX_LINE:
        raise http.client.LineTooLong(what)
    return line


def _read_status(reader: _SocketReader) -> tuple[str, int, str]:
    line = _read_line(reader, "status line")
    if not line:
        # The server closed the connection between the request and the answer.
        raise http.client.RemoteDisconnected("Remote end closed connection without response")
    text = str(line, "iso-8859-1")
    try:
        version, status, reason = text.split(None, 2)
    except ValueError:
        try:
            version, status = text.split(None, 1)
            reason = ""
        except ValueError:
            version = ""
    if not version.startswith("HTTP/"):
        raise http.client.BadStatusLine(text)
    try:
        code = int(status)
    except ValueError:
        raise http.client.BadStatusLine(text) from None
    if code < 100 or code > 999:
        raise http.client.BadStatusLine(text)
    return version, code, reason


def _read_header_lines(reader: _SocketReader) -> list[bytes]:
    """The header lines, without the empty line (or end of stream) that ends them."""
    lines = []
    while True:
        line = _read_line(reader, "header line")
        lines.append(line)
        if len(lines) > _MAX_HEADERS:  # the ending line counts, as in http.client
            raise http.client.HTTPException(f"got more than {_MAX_HEADERS} headers")
        if line in (b"\r\n", b"\n", b""):
            lines.pop()
            return lines


# Header lines read here as the e-mail parser reads them: a token name, a colon, and a
# value of visible ASCII, blanks and tabs. Any other line (folded, malformed, not
# ASCII) leaves the whole block to http.client's parser.
_PLAIN_HEADER_BLOCK = re.compile(rb"(?:[!#$%&'*+.^_`|~0-9A-Za-z-]+:[\x20-\x7e\t]*\r?\n)*").fullmatch
_FRAMING_HEADERS = frozenset({"connection", "proxy-connection", "keep-alive", "transfer-encoding", "content-length"})


def _framing_values(lines: list[bytes]) -> dict[str, str]:
    """The first value of each header that says how the answer ends, by lower-cased
    name; a value as the e-mail parser keeps it: blanks cut in front, line breaks behind."""
    values: dict[str, str] = {}
    if _PLAIN_HEADER_BLOCK(b"".join(lines)):
        for line in lines:
            name, _, value = line.partition(b":")
            key = name.decode("ascii").lower()
            if key in _FRAMING_HEADERS and key not in values:
                values[key] = value.lstrip(b" \t").rstrip(b"\r\n").decode("ascii")
        return values
    message = http.client.parse_headers(io.BytesIO(b"".join(lines) + b"\r\n"))
    for name, value in message.items():
        key = name.lower()
        if key in _FRAMING_HEADERS and key not in values:
            values[key] = value
    return values


def _read_response(reader: _SocketReader, method: str) -> tuple[PlainResponse, bool]:
    """The answer and whether the connection must be closed after it, by the rules of
    http.client's response."""
    while True:
        version, status, reason = _read_status(reader)
        if status != http.client.CONTINUE:
            break
        _read_header_lines(reader)  # an interim answer: skip it
    if version in ("HTTP/1.0", "HTTP/0.9"):
        http_11 = False
    elif version.startswith("HTTP/1."):
        http_11 = True
    else:
        raise http.client.UnknownProtocol(version)
    header_lines = _read_header_lines(reader)
    headers = _framing_values(header_lines)

    connection = headers.get("connection")
    if http_11:
        will_close = bool(connection and "close" in connection.lower())
    else:
        proxy_connection = headers.get("proxy-connection")
        will_close = not (
            headers.get("keep-alive")
            or (connection and "keep-alive" in connection.lower())
            or (proxy_connection and "keep-alive" in proxy_connection.lower())
        )
    transfer_encoding = headers.get("transfer-encoding")
    chunked = bool(transfer_encoding and transfer_encoding.lower() == "chunked")
    length: Optional[int] = None
    if not chunked and headers.get("content-length"):
        try:
            length = int(headers["content-length"])
        except ValueError:
            length = None
        else:
            if length < 0:
                length = None
    if status in (http.client.NO_CONTENT, http.client.NOT_MODIFIED) or 100 <= status < 200 or method == "HEAD":
        length = 0
    if not will_close and not chunked and length is None:
        will_close = True

    if chunked:
        content = _read_chunked(reader)
    elif length is None:
        content = reader.read_to_end()
    else:
        content = _read_exactly(reader, length)
    return PlainResponse(status, reason.strip(), header_lines, content), will_close


def _read_chunked(reader: _SocketReader) -> bytes:
    parts: list[bytes] = []
    try:
        while True:
            if parts:
                _read_exactly(reader, 2)  # the line break after a chunk
            line = _read_line(reader, "chunk size")
            try:
                size = int(line.split(b";", 1)[0], 16)
            except ValueError:
                raise http.client.IncompleteRead(b"") from None
            if size == 0:
                break
            parts.append(_read_exactly(reader, size))
    except http.client.IncompleteRead as exc:
        raise http.client.IncompleteRead(b"".join(parts)) from exc
    # Trailer lines, up to the empty line or the end of the stream.
    while True:
        line = _read_line(reader, "trailer line")
        if line in (b"\r\n", b"\n", b""):
            return b"".join(parts)


def _read_exactly(reader: _SocketReader, size: int) -> bytes:
    data = reader.read(size)
    if len(data) < size:
        raise http.client.IncompleteRead(data, size - len(data))
    return data
