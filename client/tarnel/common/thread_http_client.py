"""One kept-alive HTTP connection per thread and server.

The recording client pays two round trips to the server on every recorded call, so it
uses the lightest client there is, one that none of the interception patches touches
(they patch httpx, requests, aiohttp and urllib3, never the standard library's
http.client or sockets directly): plain-HTTP requests go through `PlainHttpConnection`,
https and anything unusual through http.client. Each thread owns its connections, so
no lock is needed; after a fork the child opens new connections instead of sharing the
parent's sockets.
"""
from __future__ import annotations

import http.client
import os
import select
import socket
import threading
from dataclasses import dataclass
from typing import Union
from urllib.parse import urlsplit

from tarnel.common import plain_http

DEFAULT_TIMEOUT_SECONDS = 30.0

# Sentinel: "the caller did not choose"; None means "no time-out at all".
USE_DEFAULT_TIMEOUT = object()


@dataclass(frozen=True)
class HttpResponse:
    status_code: int
    reason: str
    content: bytes
    # The answer's headers, parsed by http.client when first read.
    _answer: Union[http.client.HTTPResponse, plain_http.PlainResponse]

    @property
    def headers(self) -> http.client.HTTPMessage:
        return self._answer.headers


_Connection = Union[http.client.HTTPConnection, plain_http.PlainHttpConnection]


def _socket_closed_by_peer(sock: socket.socket) -> bool:
    """An idle kept-alive socket has nothing to read; readable means the server closed it."""
    if hasattr(select, "poll"):
        poller = select.poll()
        poller.register(sock, select.POLLIN | select.POLLERR | select.POLLHUP)
        return bool(poller.poll(0))
    readable, _, _ = select.select([sock], [], [], 0)
    return bool(readable)


# The parts of the few URLs a process calls (one server, a handful of routes).
_URL_PARTS_KEPT = 256
_url_parts: dict[str, tuple[str, str, int | None, str]] = {}


def _request_parts(url: str) -> tuple[str, str, int | None, str]:
    """(scheme, host, port, request target) of ``url``; fails on what cannot be sent."""
    known = _url_parts.get(url)
    if known is not None:
        return known
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https"):
        raise ValueError(f"Unsupported URL scheme in {url!r}: only http and https are allowed")
    host = parts.hostname
    if not host:
        raise ValueError(f"URL without a host: {url!r}")
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    known = (parts.scheme, host, parts.port, target)
    if len(_url_parts) >= _URL_PARTS_KEPT:
        _url_parts.clear()
    _url_parts[url] = known
    return known


class ThreadHttpClient:
    """The HTTP client of one thread. Not safe to share between threads."""

    def __init__(self, default_timeout: float | None = DEFAULT_TIMEOUT_SECONDS) -> None:
        self.default_timeout = default_timeout
        self._connections: dict[tuple[str, str, int | None], _Connection] = {}
        self._in_request = False

    def close(self) -> None:
        for connection in self._connections.values():
            connection.close()
        self._connections.clear()

    def request(
        self,
        method: str,
        url: str,
        *,
        body: bytes | None = None,
        headers: dict[str, str] | None = None,
        timeout: float | None | object = USE_DEFAULT_TIMEOUT,
    ) -> HttpResponse:
        """Sends one request and reads the whole answer. Redirects are not followed.

        Transport failures (refused connection, time-out, reset) raise the standard
        library's own errors unchanged.
        """
        if timeout is USE_DEFAULT_TIMEOUT:
            timeout = self.default_timeout
        if self._in_request:
            # Re-entered on this thread while an exchange is halfway (a signal handler
            # that prints, say): that exchange keeps its connection, this one gets its own.
            spare = ThreadHttpClient(self.default_timeout)
            try:
                return spare.request(method, url, body=body, headers=headers, timeout=timeout)
            finally:
                spare.close()
        self._in_request = True
        try:
            return self._request(method, url, body, headers, timeout)
        finally:
            self._in_request = False

    def _request(
        self, method: str, url: str, body: bytes | None, headers: dict[str, str] | None, timeout: float | None
    ) -> HttpResponse:
        scheme, host, port, target = _request_parts(url)
        headers = headers or {}
        plain = scheme == "http" and (body is None or type(body) is bytes) and plain_http.fits(method, host, target, headers)
        connection = self._connection(scheme, host, port, timeout, plain)
        try:
            if plain:
                answer = connection.request(method, target, body, headers)
                content = answer.content
            else:
                connection.request(method, target, body=body, headers=headers)
                answer = connection.getresponse()
                content = answer.read()
        except BaseException:
            # A half-done exchange leaves the connection unusable; the next call opens a new one.
            self._drop(scheme, host, port)
            raise
        return HttpResponse(answer.status, answer.reason, content, answer)

    def _connection(
        self, scheme: str, host: str, port: int | None, timeout: float | None, plain: bool
    ) -> _Connection:
        key = (scheme, host, port)
        connection = self._connections.get(key)
        if connection is not None and isinstance(connection, plain_http.PlainHttpConnection) != plain:
            # Requests to one server rarely switch between the two kinds; when they do,
            # the connection of the other kind goes.
            self._drop(scheme, host, port)
            connection = None
        if connection is not None and connection.sock is not None and _socket_closed_by_peer(connection.sock):
            connection.close()
        if connection is None:
            if plain:
                connection = plain_http.PlainHttpConnection(host, port, timeout)
            elif scheme == "https":
                connection = http.client.HTTPSConnection(host, port, timeout=timeout)
            else:
                connection = http.client.HTTPConnection(host, port, timeout=timeout)
            self._connections[key] = connection
        # The time-out of this call: for a new socket at connect, for a kept-alive one from now on.
        connection.timeout = timeout
        # Setting a socket's time-out is a system call even when it stays the same.
        if connection.sock is not None and connection.sock.gettimeout() != timeout:
            connection.sock.settimeout(timeout)
        return connection

    def _drop(self, scheme: str, host: str, port: int | None) -> None:
        connection = self._connections.pop((scheme, host, port), None)
        if connection is not None:
            connection.close()


_thread_state = threading.local()
_fork_generation = 0


def _after_fork_in_child() -> None:
    global _fork_generation
    _fork_generation += 1


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def thread_http_client() -> ThreadHttpClient:
    """The calling thread's client, created on its first call and kept for the thread's life."""
    client = getattr(_thread_state, "client", None)
    if client is None or _thread_state.generation != _fork_generation:
        # After a fork the inherited sockets belong to the parent: leave them open for it.
        client = ThreadHttpClient()
        _thread_state.client = client
        _thread_state.generation = _fork_generation
    return client
