"""The plain-HTTP connection against http.client: the same bytes on the wire, the same
reading of answers (body, headers, keep-alive) and the same errors, over real sockets."""
import http.client
import socket
import threading

import pytest

from tarnel.common import plain_http
from tarnel.common.thread_http_client import ThreadHttpClient


class ScriptedServer:
    """Answers each request on the loopback interface with the next scripted bytes and
    keeps every request's bytes; closes the connection after an answer marked so."""

    def __init__(self, answers):
        self.answers = list(answers)  # (bytes, close after) per request, in order
        self.requests = []
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.answers:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            with connection, connection.makefile("rb") as reader:
                while self.answers:
                    request = self._read_request(reader)
                    if request is None:
                        break
                    self.requests.append(request)
                    answer, close_after = self.answers.pop(0)
                    connection.sendall(answer)
                    if close_after:
                        connection.shutdown(socket.SHUT_RDWR)
                        break

    @staticmethod
    def _read_request(reader):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = reader.readline()
            if not line:
                return None
            head += line
        length = 0
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        return head + reader.read(length)

    def close(self):
        self.listener.close()


@pytest.fixture
def scripted():
    servers = []

    def start(*answers):
        server = ScriptedServer(answers)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def _with_http_client(port, method, target, body, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request(method, target, body=body, headers=headers)
        answer = connection.getresponse()
        content = answer.read()
        return (answer.status, answer.reason, content, answer.headers.items(), connection.sock is None)
    finally:
        connection.close()


def _with_plain(port, method, target, body, headers, read_headers=True):
    connection = plain_http.PlainHttpConnection("127.0.0.1", port, 5)
    try:
        answer = connection.request(method, target, body, headers)
        header_items = answer.headers.items() if read_headers else None
        return (answer.status, answer.reason, answer.content, header_items, connection.sock is None)
    finally:
        connection.close()


REQUESTS = [
    ("GET", "/health", None, {"accept": "application/json"}),
    ("POST", "/internal/runner/llm/prepare?wait=true", b'{"run_id":"r"}',
     {"x-tarnel-agent-token": "tok", "authorization": "Bearer a", "accept": "application/json",
      "content-type": "application/json"}),
    ("POST", "/empty", None, {}),
    ("POST", "/empty-bytes", b"", {}),
    ("PUT", "/large", b"x" * (plain_http._JOINED_BODY_LIMIT + 1), {"content-type": "text/plain"}),
]


@pytest.mark.parametrize("method, target, body, headers", REQUESTS, ids=lambda value: str(value)[:24])
def test_request_bytes_are_those_of_http_client(scripted, method, target, body, headers):
    answer = (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", False)
    server = scripted(answer, answer)
    _with_http_client(server.port, method, target, body, headers)
    _with_plain(server.port, method, target, body, headers)
    sent_by_http_client, sent_by_plain = server.requests
    assert sent_by_plain == sent_by_http_client


ANSWERS = {
    "content length": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
    "no reason": b"HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n",
    "connection close": b"HTTP/1.1 404 Not Found\r\nConnection: Close\r\nContent-Length: 3\r\n\r\nabc",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
    "until close": b"HTTP/1.1 500 Internal Server Error\r\n\r\nno length here",
    "http/1.0 keep-alive": b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
    "http/1.0 plain": b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "no content": b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
    "continue first": b"HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n1",
    "repeated and blank-padded headers": (
        b"HTTP/1.1 200 OK\r\nContent-Length: 2 \r\nContent-Length: 9\r\nTransfer-Encoding: chunked \r\n"
        b"Set-Cookie: a\r\nSet-Cookie: b\r\n\r\nok"
    ),
    "folded header": b"HTTP/1.1 200 OK\r\nX-Long: one\r\n two\r\nContent-Length: 2\r\n\r\nok",
    "negative length": b"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nrest",
    "bare line feeds": b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
}


@pytest.mark.parametrize("answer", ANSWERS.values(), ids=ANSWERS.keys())
def test_answers_are_read_as_http_client_reads_them(scripted, answer):
    # Closing after each answer lets a body that runs to the end of the stream end.
    server = scripted((answer, True), (answer, True))
    request = ("POST", "/x", b"{}", {"accept": "application/json"})
    assert _with_plain(server.port, *request) == _with_http_client(server.port, *request)


FAILURES = {
    "nothing": b"",
    "not http": b"SSH-2.0-OpenSSH\r\n\r\n",
    "status out of range": b"HTTP/1.1 42 Odd\r\n\r\n",
    "unknown version": b"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
    "short body": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
    "short chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n9\r\nde",
    "bad chunk size": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
    "too many headers": b"HTTP/1.1 200 OK\r\n" + b"X: 1\r\n" * 100 + b"\r\n",
    "status line too long": b"HTTP/1.1 200 " + b"x" * 70000 + b"\r\n\r\n",
}


def _failure(call, *args):
    with pytest.raises(Exception) as failure:
        call(*args)
    return type(failure.value), failure.value.args


@pytest.mark.parametrize("answer", FAILURES.values(), ids=FAILURES.keys())
def test_broken_answers_fail_as_with_http_client(scripted, answer):
    server = scripted((answer, True), (answer, True))
    request = (server.port, "GET", "/x", None, {})
    # The failure comes while the answer is read, not when its headers are looked at.
    assert _failure(_with_plain, *request, False) == _failure(_with_http_client, *request)


def test_thread_client_keeps_one_connection_and_replaces_a_closed_one(scripted):
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    closing = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"
    server = scripted((ok, False), (closing, False), (ok, False), (ok, True))
    client = ThreadHttpClient()
    url = f"http://127.0.0.1:{server.port}/x"
    answers = [client.request("GET", url).content for _ in range(4)]
    assert answers == [b"ok"] * 4
    assert server.connections == 2


def test_time_out_drops_the_connection_and_the_next_call_opens_a_new_one():
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    accepted = []

    def serve():
        silent, _ = listener.accept()  # reads nothing, answers nothing
        accepted.append(silent)
        answering, _ = listener.accept()
        accepted.append(answering)
        answering.recv(65536)
        answering.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    client = ThreadHttpClient()
    try:
        with pytest.raises(TimeoutError):
            client.request("GET", f"http://127.0.0.1:{port}/slow", timeout=0.2)
        assert client.request("GET", f"http://127.0.0.1:{port}/next", timeout=5).content == b"ok"
    finally:
        thread.join(5)
        for connection in accepted:
            connection.close()
        listener.close()


@pytest.mark.parametrize(
    "method, host, target, headers, fits",
    [
        ("POST", "127.0.0.1", "/internal/runner/llm/prepare", {"accept": "application/json"}, True),
        ("GET", "localhost", "/ui/projects/a%2Fb?x=1", {}, True),
        ("GET", "::1", "/x", {}, False),  # IPv6 literals: http.client writes the Host header
        ("GET", "h\u00f6st", "/x", {}, False),
        ("GET", "a\tb", "/x", {}, False),
        ("GET", "127.0.0.1", "/a b", {}, False),
        ("GET", "127.0.0.1", "/caf\u00e9", {}, False),
        ("GET", "127.0.0.1", "/x", {"authorization": "Bearer \u00e9"}, False),
        ("GET", "127.0.0.1", "/x", {"x-token": "a\r\nInjected: 1"}, False),
        ("GET", "127.0.0.1", "/x", {"Host": "other"}, False),
        ("GET", "127.0.0.1", "/x", {"bad name": "v"}, False),
        ("GET", "127.0.0.1", "/x", {"x-list": ["v"]}, False),
    ],
)
def test_requests_that_do_not_fit_stay_with_http_client(method, host, target, headers, fits):
    assert plain_http.fits(method, host, target, headers) is fits
    assert plain_http.fits(method, host, target, headers) is fits  # the kept answer


def test_a_request_from_a_signal_handler_leaves_the_interrupted_exchange_whole():
    import signal
    import time
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path == "/slow":
                time.sleep(0.3)
            body = self.path.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    client = ThreadHttpClient()
    from_handler = []
    previous = signal.signal(signal.SIGALRM, lambda *_: from_handler.append(client.request("GET", base + "/fast").content))
    try:
        client.request("GET", base + "/warm")  # the kept-alive connection the slow call then uses
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        assert client.request("GET", base + "/slow").content == b"/slow"
        assert from_handler == [b"/fast"]
        assert client.request("GET", base + "/after").content == b"/after"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        server.shutdown()
        server.server_close()


class _ChunkedSocket:
    """A socket whose answer arrives in the given pieces, one per receive."""

    def __init__(self, pieces):
        self.pieces = list(pieces)

    def recv(self, size):
        if not self.pieces:
            return b""
        piece = self.pieces.pop(0)
        if len(piece) > size:
            self.pieces.insert(0, piece[size:])
            piece = piece[:size]
        return piece


@pytest.mark.parametrize("answer", ANSWERS.values(), ids=ANSWERS.keys())
def test_an_answer_reads_the_same_however_it_arrives(answer):
    def read(pieces):
        reader = plain_http._SocketReader(_ChunkedSocket(pieces))
        response, will_close = plain_http._read_response(reader, "POST")
        return response.status, response.reason, response._header_lines, response.content, will_close

    whole = read([answer])
    for size in (1, 2, 3, 7):
        assert read([answer[i:i + size] for i in range(0, len(answer), size)]) == whole


def test_bytes_behind_an_answer_close_the_connection(scripted):
    trailing = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    server = scripted((trailing, False), (ok, True))
    client = ThreadHttpClient()
    url = f"http://127.0.0.1:{server.port}/x"
    assert [client.request("GET", url).content for _ in range(2)] == [b"ok", b"ok"]
    assert server.connections == 2
