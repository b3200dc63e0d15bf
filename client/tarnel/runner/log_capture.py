"""Tees in place of standard output and error while a run's code executes: every
write still reaches the terminal at once, and a copy is batched and handed to an
append callback at most once per flush interval.

A batch the callback fails to deliver goes back to the front of the queue and is
tried again, joined with newer text, at the next delivery. The delivering thread's
own output, and the records that the HTTP client library logs on that thread,
are not captured, so a delivery never feeds itself.

The agent's signal handlers may print while the interrupted code is itself inside
a write: nothing here waits for a lock that the same thread may hold.
"""
from __future__ import annotations

import codecs
import collections
import functools
import itertools
import logging
import os
import sys
import threading
import time
import weakref
from typing import Any, Callable, Optional, TextIO

DEFAULT_FLUSH_INTERVAL = 0.25
_WRITER_CLAIM = object()
_DONE = object()
# How long an abrupt ending waits for other live threads to deliver the batches they
# took (in steps of 5 ms, about 0.5 s; the delivery itself may take 2 s).
_LIVE_TAKER_WAIT_STEPS = 100
# How long an abrupt ending waits for a thread that claimed its write to queue it
# (in steps of 1 ms, about 50 ms).
_CLAIMED_WRITE_WAIT_STEPS = 50
# How long a forced take waits for another taker to finish (seconds).
_FORCED_TAKE_WAIT = 0.05
SUPPRESSED_LOGGERS = ("httpx", "httpcore")

class _ThreadLocalLogFilter(logging.Filter):
    def __init__(self, is_allowed: Callable[[], bool]) -> None:
        super().__init__()
        self._is_allowed = is_allowed

    def filter(self, record: logging.LogRecord) -> bool:
        return self._is_allowed()


class _BinaryStreamTee:
    """Stands in for a text stream's byte buffer; bytes are decoded incrementally,
    so a character split across two writes is still one character."""

    def __init__(self, wrapped: Any, capture: "RunLogCapture") -> None:
        self._wrapped = wrapped
        self._capture = capture
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        # Re-entered only between two whole decodes (a signal handler runs between
        # bytecodes, never inside the decoder), which leaves its state whole.
        self._decoder_lock = threading.RLock()

    def write(self, data: Any) -> Any:
        return self._capture.write_through(self._wrapped.write, data, self)

    # The wrapped buffer's own would write past the tee.
    def writelines(self, lines: Any) -> None:
        for data in lines:
            self.write(data)

    def flush(self) -> None:
        self._wrapped.flush()

    def reset_after_fork(self) -> None:
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._decoder_lock = threading.RLock()

    def decode(self, data: bytes, final: bool = False) -> str:
        with self._decoder_lock:
            return self._decoder.decode(data, final)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._wrapped, name)


class _TextStreamTee:
    def __init__(self, wrapped: TextIO, capture: "RunLogCapture") -> None:
        self._wrapped = wrapped
        self._capture = capture
        raw_buffer = getattr(wrapped, "buffer", None)
        self.buffer = _BinaryStreamTee(raw_buffer, capture) if raw_buffer is not None else None

    @property
    def wrapped(self) -> TextIO:
        return self._wrapped

    @property
    def capture(self) -> "RunLogCapture":
        return self._capture

    def write(self, text: str) -> Any:
        return self._capture.write_through(self._wrapped.write, text)

    # The wrapped stream's own would write past the tee.
    def writelines(self, lines: Any) -> None:
        for text in lines:
            self.write(text)

    def flush(self) -> None:
        self._wrapped.flush()
        self._capture.flush()

    @property
    def encoding(self) -> str:
        return getattr(self._wrapped, "encoding", None) or "utf-8"

    @property
    def errors(self) -> Optional[str]:
        return getattr(self._wrapped, "errors", None)

    def fileno(self) -> int:
        return self._wrapped.fileno()

    def isatty(self) -> bool:
        return self._wrapped.isatty()

    def reconfigure(self, *args: Any, **kwargs: Any) -> None:
        reconfigure = getattr(self._wrapped, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(*args, **kwargs)

    def writable(self) -> bool:
        return True

    def __getattr__(self, name: str) -> Any:
        return getattr(self._wrapped, name)


class _Batch(list):
    """Pending items taken together, with the thread that took them."""

    __slots__ = ("taker",)

    def __init__(self) -> None:
        super().__init__()
        self.taker = threading.get_ident()


def _write_text(data: Any) -> str:
    """The text of a write still in progress, decoded on its own."""
    if isinstance(data, str):
        return data
    try:
        return bytes(data).decode("utf-8", errors="replace")
    except ValueError:  # a buffer released meanwhile: its write has ended and was queued
        return ""


def _wait_until_done(claims: list[Any]) -> None:
    for _ in range(_CLAIMED_WRITE_WAIT_STEPS):
        if _DONE in claims[2:]:
            return
        time.sleep(0.001)


def _unwrap_closed(stream: Any) -> Any:
    """A stream to put back: tees of captures that have ended are skipped over."""
    while isinstance(stream, _TextStreamTee) and stream.capture.closed:
        stream = stream.wrapped
    return stream


def _before_fork(capture_ref: "weakref.ref[RunLogCapture]") -> None:
    # What the parent printed before the fork comes first in the log, before the child's.
    capture = capture_ref()
    if capture is not None and not capture.closed:
        capture.flush(force=True)


def _after_fork_in_child(capture_ref: "weakref.ref[RunLogCapture]") -> None:
    capture = capture_ref()
    if capture is None or capture.closed:
        return
    # The pending text is the parent's to deliver; the child may end with os._exit
    # (multiprocessing's children always do), so it delivers its own at once.
    capture._pending.clear()
    capture._held.clear()
    # A parent's thread may have held these at the fork, or been inside a decode.
    capture._take_lock = threading.Lock()
    capture._writing.clear()
    capture._ending_thread = None  # the parent's signal delivery is the parent's
    for tee in (capture._stdout_tee, capture._stderr_tee):
        if tee is not None and tee.buffer is not None:
            tee.buffer.reset_after_fork()
    capture.flush_interval = 0.0


class RunLogCapture:
    """Scope around a run's code. Any thread may write: the pending queue takes
    and gives single items only, which no other writer can split, and the
    callback runs outside any lock. Pending text is taken by one taker at a time,
    so that each batch is one stretch of the output."""

    def __init__(
        self,
        append_callback: Optional[Callable[[str], Any]] = None,
        flush_interval: float = DEFAULT_FLUSH_INTERVAL,
        target_stdout: Optional[TextIO] = None,
        target_stderr: Optional[TextIO] = None,
    ) -> None:
        self.append_callback = append_callback
        self.flush_interval = max(0.0, flush_interval)
        self.target_stdout = target_stdout
        self.target_stderr = target_stderr
        self._pending: collections.deque[str] = collections.deque()
        self._take_lock = threading.Lock()
        # Batches taken and not yet delivered, by the identity of their item list.
        self._held: dict[int, _Batch] = {}
        # What each thread is writing, from before its terminal write until it is
        # queued: an abrupt ending that lands in between delivers it instead.
        self._writing: dict[int, list[list[Any]]] = {}
        # The thread delivering for an abrupt ending; no other thread takes meanwhile.
        self._ending_thread: Optional[int] = None
        self._last_flush = time.monotonic()
        self._saved_stdout: Optional[TextIO] = None
        self._saved_stderr: Optional[TextIO] = None
        self._stdout_tee: Optional[_TextStreamTee] = None
        self._stderr_tee: Optional[_TextStreamTee] = None
        self._thread_state = threading.local()
        # Attached for the whole scope, not per delivery: a delivery must take no
        # lock of the logging module, which the thread a signal interrupted may hold.
        state = self._thread_state
        self._log_filter = _ThreadLocalLogFilter(lambda: not getattr(state, "suppressed", False))
        self.closed = False

    # Scope ---------------------------------------------------------------------------

    def __enter__(self) -> "RunLogCapture":
        self._last_flush = time.monotonic()
        if hasattr(os, "register_at_fork"):
            own = weakref.ref(self)
            os.register_at_fork(
                before=functools.partial(_before_fork, own), after_in_child=functools.partial(_after_fork_in_child, own)
            )
        for name in SUPPRESSED_LOGGERS:
            logging.getLogger(name).addFilter(self._log_filter)
        self._saved_stdout, self._saved_stderr = sys.stdout, sys.stderr
        self._stdout_tee = _TextStreamTee(self.target_stdout or self._saved_stdout, self)
        self._stderr_tee = _TextStreamTee(self.target_stderr or self._saved_stderr, self)
        sys.stdout, sys.stderr = self._stdout_tee, self._stderr_tee
        return self

    def __exit__(self, *exc_info: Any) -> None:
        try:
            for stream in (sys.stdout, sys.stderr):
                try:
                    if stream is not None:
                        stream.flush()
                except (OSError, ValueError):  # closed or broken by the target: its result stands
                    pass
        finally:
            self._close_decoders()
            self.closed = True
            # Another capture may have been entered after this one and still be
            # open: its tee wraps ours, so only a stream that is our own tee is
            # put back; ours, left inside its chain, now passes writes through.
            if sys.stdout is self._stdout_tee:
                sys.stdout = _unwrap_closed(self._saved_stdout)
            if sys.stderr is self._stderr_tee:
                sys.stderr = _unwrap_closed(self._saved_stderr)
            self.flush(force=True)
            for name in SUPPRESSED_LOGGERS:
                logging.getLogger(name).removeFilter(self._log_filter)

    def _close_decoders(self) -> None:
        for tee in (self._stdout_tee, self._stderr_tee):
            if tee is not None and tee.buffer is not None:
                self._queue(tee.buffer.decode(b"", final=True))

    # Recording -----------------------------------------------------------------------

    def _suppressed(self) -> bool:
        return getattr(self._thread_state, "suppressed", False)

    def write_through(self, write: Callable[[Any], Any], data: Any, source: Optional[_BinaryStreamTee] = None) -> Any:
        """Writes ``data`` (text, or bytes of ``source``) to the terminal with
        ``write``, then records it; a write that fails is not recorded."""
        if self.closed or self._suppressed():
            return write(data)
        thread = threading.get_ident()
        writing = self._writing
        # This thread's writes in progress: more than one when a signal handler
        # writes inside this thread's own write.
        in_progress = writing.get(thread)
        if in_progress is None:
            in_progress = writing[thread] = []
        # The data, then marks: the first of this write's claim and an abrupt
        # ending's own mark decides who queues it (appends are atomic); _DONE once it
        # is queued, or there is nothing to queue.
        claims = [data]
        in_progress.append(claims)
        text = ""
        try:
            result = write(data)
            text = data if source is None else source.decode(bytes(data))
            if text:
                claims.append(_WRITER_CLAIM)
                if claims[1] is _WRITER_CLAIM:  # else an abrupt ending delivered it meanwhile
                    # Queued and marked in one loop in C: neither a signal handler nor
                    # another thread runs in between.
                    self._pending.extend(itertools.chain((text,), filter(None, map(claims.append, (_DONE,)))))
        finally:
            claims.append(_DONE)  # nothing more to take from it (a failed write is not recorded)
            in_progress.pop()
            if not in_progress:
                writing.pop(thread, None)
        if text:
            self.flush()
        return result

    def _queue(self, text: str) -> None:
        if not text:
            return
        self._pending.append(text)
        self.flush()

    # Delivery ------------------------------------------------------------------------

    def flush(self, force: bool = False) -> None:
        parts = self._take_pending(force or self.append_callback is None)
        if parts is None:
            return
        if self.append_callback is None:
            self._held.pop(id(parts), None)  # no callback: the text is dropped
            return
        self._deliver_or_requeue(parts)

    def deliver_pending_now(self) -> None:
        """Delivers what is pending, from any thread; for a run about to end abruptly.
        A batch that another taker holds goes first: the taker may be the thread a
        signal interrupted, which will never deliver it. Writes that reached the
        terminal but not the queue go last, for the same reason. Should such a taker
        deliver its batch after all, it arrives twice, which beats losing it. What
        other threads print meanwhile, and leave pending for this delivery, goes
        out right after it."""
        # No other thread takes from here on, so text only moves on from a write to
        # the queue, or from another taker's batch back to the queue (a failed
        # delivery): seen in that order, with a second take, nothing moving meanwhile
        # is missed.
        self._ending_thread = threading.get_ident()
        try:
            writing = [
                (thread, claims) for thread, in_progress in list(self._writing.items()) for claims in list(in_progress)
            ]
            held_before = list(self._held.values())
            parts = self._take_pending(force=True)
            held_after = list(self._held.values())
            queued_again = self._take_pending(force=True)
            ours = {id(parts), id(queued_again)}
            held_elsewhere = [
                batch for batch in {id(batch): batch for batch in held_before + held_after}.values()
                if id(batch) not in ours
            ]
            # A taker that goes on running delivers its batch itself, or puts it back
            # in the queue: given a little time, it is not sent twice.
            self._wait_for_live_takers(held_elsewhere)
            queued_late = self._take_pending(force=True)
            taken = _Batch()
            for batch in held_elsewhere:
                # Taken over only while still held: a taker whose delivery failed meanwhile
                # has put it back in the queue, where a take finds it.
                if self._held.pop(id(batch), None) is not None:
                    taken += batch
            for own in (parts, queued_again, queued_late):
                if own is not None:
                    self._held.pop(id(own), None)
                    taken += own
            # Writes on the terminal not yet queued: their threads may never queue them
            # (the one the signal interrupted never does). Taken when this mark comes
            # first (the thread then leaves its text to this delivery), or when the
            # thread claimed it and did not queue it in time (then it may arrive twice).
            mark = object()
            interrupted = threading.main_thread().ident
            for thread, claims in writing:
                claims.append(mark)
                if claims[1] is _WRITER_CLAIM and thread != interrupted:
                    _wait_until_done(claims)
                if claims[1] is mark or (claims[1] is _WRITER_CLAIM and _DONE not in claims[2:]):
                    text = _write_text(claims[0])
                    if text:
                        taken.append(text)
            delivered = True
            if taken and self.append_callback is not None:
                self._held[id(taken)] = taken
                delivered = self._deliver_or_requeue(taken)
        finally:
            self._ending_thread = None
        if delivered:
            # What other threads printed meanwhile was left pending for this delivery.
            self.flush(force=True)

    def _wait_for_live_takers(self, batches: list["_Batch"]) -> None:
        interrupted = threading.main_thread().ident  # never resumes its delivery
        for _ in range(_LIVE_TAKER_WAIT_STEPS):
            if not any(batch.taker != interrupted and id(batch) in self._held for batch in batches):
                return
            time.sleep(0.005)

    def _take_pending(self, force: bool) -> Optional[list[str]]:
        """The pending items when they are due, else None, kept among the held batches
        until delivered. Items are taken one by one: a write that lands meanwhile is
        either taken too or left for the next."""
        if not self._pending:
            return None
        # A writer that finds another taker at work leaves the text to it. A forced
        # take waits a little, then takes without the lock: it may run in a signal
        # handler that interrupted the very thread holding it, and the text must go
        # out before the run ends (taking item by item loses nothing).
        locked = self._take_lock.acquire(timeout=_FORCED_TAKE_WAIT if force else 0)
        if not locked and not force:
            return None
        try:
            ending = self._ending_thread
            if ending is not None and ending != threading.get_ident():
                return None  # an abrupt ending's delivery takes the text
            now = time.monotonic()
            if not force and now - self._last_flush < self.flush_interval:
                return None
            self._last_flush = now
            parts = _Batch()
            self._held[id(parts)] = parts  # visible to an abrupt ending while being taken
            # One loop in C: a signal handler cannot run between taking an item and
            # keeping it, where an exit it raises would lose the item.
            try:
                parts.extend(iter(self._pending.popleft, None))
            except IndexError:
                pass
            if not parts:
                self._held.pop(id(parts), None)
                return None
            return parts
        finally:
            if locked:
                self._take_lock.release()

    def _deliver_or_requeue(self, parts: list[str]) -> bool:
        """Delivers a held batch; on failure puts it back at the front of the queue,
        unless an abrupt ending took it over meanwhile."""
        chunk = "".join(parts)
        try:
            self._deliver(chunk)
        except Exception:  # the batch waits for the next delivery; the agent never sees it
            if self._held.pop(id(parts), None) is not None:
                self._pending.appendleft(chunk)
            return False
        self._held.pop(id(parts), None)
        return True

    def _deliver(self, chunk: str) -> None:
        state = self._thread_state
        was_suppressed = getattr(state, "suppressed", False)
        state.suppressed = True
        try:
            self.append_callback(chunk)
        finally:
            state.suppressed = was_suppressed
