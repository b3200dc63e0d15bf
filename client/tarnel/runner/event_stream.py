"""The listener of a run's server-sent-event stream.

Keeping the stream open tells the server that the runner is alive: a stream that
drops while the run is running interrupts the run. The only event the runner acts
on is {"type": "shutdown"}, which sets the owner's shutdown flag; the agent's code
keeps running. Once the flag is set the listener reads no more, but it keeps the
stream open until `stop`: the runner is still alive, and a run interrupted before
it left would refuse its last output and its deregistration. The stream gets its
own connection (never the thread's pooled one) so that `stop` can wake the blocked
read from another thread.
"""
from __future__ import annotations

import http.client
import json
import os
import socket
import threading
from typing import Any, Optional, Protocol
from urllib.parse import quote, urlsplit

from tarnel.common.http_helpers import tarnel_auth_headers
from tarnel.common.log import logger


# How long `start` waits for the stream's socket: a local server accepts at once.
SOCKET_WAIT_SECONDS = 5.0


class ShutdownFlagOwner(Protocol):
    shutdown_flag: bool


def parse_event_line(line: str) -> Optional[Any]:
    """The JSON event of a "data: " line; None for comments, blank lines and bad JSON."""
    if not line or line.startswith(":") or not line.startswith("data: "):
        return None
    try:
        return json.loads(line[6:])
    except ValueError:
        return None


class RunEventListener:
    def __init__(self, server_url: str, run_id: str, owner: ShutdownFlagOwner) -> None:
        self.server_url = server_url
        self.run_id = run_id
        self.owner = owner
        self._connection: Optional[http.client.HTTPConnection] = None
        self._socket: Optional[socket.socket] = None
        self._connection_lock = threading.Lock()
        # Set once the owner is ending the run: the server then closes the stream itself.
        self.ending = False
        self._stopped = threading.Event()
        # Set once the stream's socket is kept here (or opening it failed).
        self._socket_known = threading.Event()
        self._thread = threading.Thread(target=self._listen, name="tarnel-run-events", daemon=True)

    def start(self) -> None:
        """Starts listening; returns once the stream's socket is known (at most a few
        seconds), so that a child the agent forks afterwards can always close its copy."""
        self._thread.start()
        self._socket_known.wait(SOCKET_WAIT_SECONDS)

    def join(self, timeout: Optional[float] = None) -> None:
        if self._thread.is_alive():
            self._thread.join(timeout)

    def stop(self) -> None:
        """Closes the stream, waking a blocked read; call after setting the owner's
        shutdown flag, once the run has been left."""
        self._stopped.set()
        with self._connection_lock:
            sock = self._socket
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed

    def forget_in_forked_child(self) -> None:
        """Closes a forked child's copy of the stream's socket, leaving the stream
        itself to the runner: a child that outlives a killed runner must not hide its
        end from the server (`stop` would end the runner's stream too)."""
        # Not under the lock: a parent's thread may have held it at the fork. The
        # connection's own socket counts too: the fork may fall between its connect
        # and the socket's being kept here.
        sock = self._socket or getattr(self._connection, "sock", None)
        if sock is None:
            return
        try:
            # Detached first, so that no later close by the socket object can hit
            # another file given the same number.
            os.close(sock.detach())
        except OSError:
            pass  # already closed

    def _open(self) -> http.client.HTTPResponse:
        parts = urlsplit(self.server_url)
        connection_class = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
        connection = connection_class(parts.hostname, parts.port, timeout=None)
        with self._connection_lock:
            self._connection = connection
        connection.connect()
        # Kept apart: the connection hands its socket over to a response that reads to the end.
        with self._connection_lock:
            self._socket = connection.sock
        self._socket_known.set()
        headers = dict(tarnel_auth_headers())
        headers["accept"] = "text/event-stream"
        path = parts.path.rstrip("/") + "/runner/events/" + quote(self.run_id, safe="")
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        if response.status != 200:
            raise ConnectionError(f"event stream answered {response.status} {response.reason}".strip())
        return response

    def _listen(self) -> None:
        response: Optional[http.client.HTTPResponse] = None
        try:
            response = self._open()
            while not self.owner.shutdown_flag:
                raw = response.readline()
                if not raw:
                    if not self.owner.shutdown_flag:
                        raise ConnectionError("event stream closed by the server")
                    break
                event = parse_event_line(raw.decode("utf-8", errors="replace").rstrip("\r\n"))
                if isinstance(event, dict) and event.get("type") == "shutdown":
                    logger.info("[AgentRunner] Received shutdown event")
                    self.owner.shutdown_flag = True
            else:
                # The flag ended the reading, not the stream: it stays open until the
                # runner has left the run.
                self._stopped.wait()
        except Exception as exc:  # the run goes on without its stream
            if not (self.owner.shutdown_flag or self.ending):
                logger.error(f"[AgentRunner] SSE connection lost: {exc}")
        finally:
            self._socket_known.set()
            with self._connection_lock:
                connection, self._connection, self._socket = self._connection, None, None
            if response is not None:
                response.close()
            if connection is not None:
                connection.close()
