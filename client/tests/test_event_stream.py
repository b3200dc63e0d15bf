"""The run event-stream listener over a small loopback stream."""
import http.client
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from tarnel.runner import event_stream
from tarnel.runner.event_stream import RunEventListener, parse_event_line


@pytest.mark.parametrize(
    "line, event",
    [
        ('data: {"type": "shutdown"}', {"type": "shutdown"}),
        ("data: [1]", [1]),
        (": keepalive", None),
        ("", None),
        ("data: not json", None),
        ('event: {"type": "shutdown"}', None),
        ('data:{"type": "shutdown"}', None),
    ],
)
def test_parse_event_line(line, event):
    assert parse_event_line(line) == event


class Owner:
    shutdown_flag = False


def serve(frames, hold_open, closed=None):
    """A loopback server that writes `frames` on /runner/events/<id> and then waits
    (when given `closed`, for the client to close the stream, and then sets it)."""
    seen = []

    class Stream(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            seen.append((self.path, self.headers.get("x-tarnel-agent-token")))
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.end_headers()
            for frame in frames:
                self.wfile.write(frame.encode())
                self.wfile.flush()
            if closed is not None:
                self.rfile.read(1)  # gives nothing once the client has closed the stream
                closed.set()
            hold_open.wait(10)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Stream)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, seen


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def test_shutdown_event_sets_the_flag_and_other_frames_are_ignored():
    hold_open = threading.Event()
    frames = [": keepalive\n\n", 'data: {"type": "other"}\n\n', "data: {broken\n\n", 'data: {"type": "shutdown"}\n\n']
    server, seen = serve(frames, hold_open)
    owner = Owner()
    listener = RunEventListener(f"http://127.0.0.1:{server.server_address[1]}", "run/1", owner)
    try:
        listener.start()
        assert wait_for(lambda: owner.shutdown_flag)
        assert seen == [("/runner/events/run%2F1", None)]
        listener.stop()
        listener.join(2)
    finally:
        hold_open.set()
        server.shutdown()
        server.server_close()


def test_stop_wakes_a_listener_blocked_on_a_quiet_stream():
    hold_open = threading.Event()
    server, seen = serve([], hold_open)
    owner = Owner()
    listener = RunEventListener(f"http://127.0.0.1:{server.server_address[1]}", "r", owner)
    try:
        listener.start()
        assert wait_for(lambda: seen)
        owner.shutdown_flag = True
        listener.stop()
        listener.join(2)
        assert not listener._thread.is_alive()
    finally:
        hold_open.set()
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("flag_set_by", ["shutdown event", "signal before the stream opened"])
def test_the_stream_stays_open_until_the_runner_has_left_the_run(flag_set_by):
    # A stream that drops interrupts the run on the server, which would then refuse
    # the last output and the deregistration that the runner sends before it stops.
    hold_open, closed = threading.Event(), threading.Event()
    frames = ['data: {"type": "shutdown"}\n\n'] if flag_set_by == "shutdown event" else []
    server, seen = serve(frames, hold_open, closed)
    owner = Owner()
    owner.shutdown_flag = flag_set_by != "shutdown event"
    listener = RunEventListener(f"http://127.0.0.1:{server.server_address[1]}", "r", owner)
    try:
        listener.start()
        assert wait_for(lambda: seen and owner.shutdown_flag)
        assert not closed.wait(0.3)
        listener.stop()
        assert closed.wait(5)
        listener.join(2)
        assert not listener._thread.is_alive()
    finally:
        hold_open.set()
        server.shutdown()
        server.server_close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_just_after_the_stream_connected_closes_its_copy(monkeypatch):
    # The child must not keep the stream open past a killed runner.
    hold_open, connected, forked = threading.Event(), threading.Event(), threading.Event()
    server, _ = serve([], hold_open)
    real_connect = http.client.HTTPConnection.connect

    def connect_then_wait(connection):
        real_connect(connection)
        connected.set()
        forked.wait(5)

    monkeypatch.setattr(http.client.HTTPConnection, "connect", connect_then_wait)
    monkeypatch.setattr(event_stream, "SOCKET_WAIT_SECONDS", 0)  # the fork comes while connect is held
    owner = Owner()
    listener = RunEventListener(f"http://127.0.0.1:{server.server_address[1]}", "r", owner)
    try:
        listener.start()
        assert connected.wait(5)
        pid = os.fork()
        if pid == 0:
            try:
                listener.forget_in_forked_child()
                os._exit(0 if listener._connection.sock.fileno() == -1 else 1)
            finally:
                os._exit(2)
        forked.set()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        forked.set()
        owner.shutdown_flag = True
        listener.stop()
        hold_open.set()
        listener.join(2)
        server.shutdown()
        server.server_close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_as_soon_as_the_listener_started_closes_its_copy():
    # The agent's code starts once the listener has started: a fork there must
    # find the stream's socket to close, however slowly the listener's thread runs.
    hold_open = threading.Event()
    server, _ = serve([], hold_open)
    owner = Owner()
    listener = RunEventListener(f"http://127.0.0.1:{server.server_address[1]}", "r", owner)
    try:
        listener.start()
        pid = os.fork()
        if pid == 0:
            try:
                sock = listener._socket
                listener.forget_in_forked_child()
                os._exit(0 if sock is not None and sock.fileno() == -1 else 1)
            finally:
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        owner.shutdown_flag = True
        listener.stop()
        hold_open.set()
        listener.join(2)
        server.shutdown()
        server.server_close()
