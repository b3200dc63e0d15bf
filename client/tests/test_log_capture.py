"""Run log capture: tees, batching, retries, suppression of the delivering thread."""
import collections
import io
import logging
import os
import signal
import sys
import threading
import time

import pytest

from tarnel.runner import log_capture
from tarnel.runner.log_capture import RunLogCapture


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(log_capture.time, "monotonic", fake)
    return fake


def terminal():
    """A text stream with a byte buffer, like standard output."""
    return io.TextIOWrapper(io.BytesIO(), encoding="utf-8", write_through=True)


def terminal_bytes(stream):
    stream.flush()
    return stream.buffer.getvalue()


def test_writes_reach_terminal_at_once_and_are_batched_per_interval(clock):
    delivered = []
    out = terminal()
    with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()):
        print("first")
        clock.now += 0.1
        print("second")
        assert terminal_bytes(out) == b"first\nsecond\n"
        assert delivered == []
        clock.now += 0.2  # 0.3 s after entry: the next write delivers everything pending
        sys.stderr.write("third\n")
        assert delivered == ["first\nsecond\nthird\n"]
        print("tail")
    assert delivered == ["first\nsecond\nthird\n", "tail\n"]


def test_failed_delivery_is_retried_first_and_joined_with_newer_text(clock):
    calls = []

    def flaky(chunk):
        calls.append(chunk)
        if len(calls) == 1:
            raise TimeoutError("server slow")

    with RunLogCapture(flaky, target_stdout=terminal(), target_stderr=terminal()) as capture:
        clock.now += 1
        sys.stdout.write("a\n")  # delivery fails: "a\n" goes back to the queue
        clock.now += 1
        sys.stdout.write("b\n")
        assert calls == ["a\n", "a\nb\n"]
        sys.stdout.write("")  # empty writes are neither queued nor delivered
    assert calls == ["a\n", "a\nb\n"]


def test_without_callback_text_is_discarded():
    out = terminal()
    with RunLogCapture(None, target_stdout=out, target_stderr=terminal()) as capture:
        print("kept on the terminal only")
    assert terminal_bytes(out) == b"kept on the terminal only\n"
    assert not capture._pending


def test_delivering_thread_output_and_http_client_logs_are_not_captured(clock):
    delivered = []
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    httpx_logger = logging.getLogger("httpx")
    handler = Collect()
    httpx_logger.addHandler(handler)
    httpx_logger.setLevel(logging.INFO)
    out = terminal()

    def deliver(chunk):
        print("delivery chatter")  # reaches the terminal, not the log
        httpx_logger.info("HTTP Request: POST /runner/update-log")
        delivered.append(chunk)

    try:
        with RunLogCapture(deliver, target_stdout=out, target_stderr=terminal()):
            clock.now += 1
            sys.stdout.write("agent output\n")
            httpx_logger.info("agent's own request")
    finally:
        httpx_logger.removeHandler(handler)
    assert delivered == ["agent output\n"]
    assert b"delivery chatter" in terminal_bytes(out)
    assert records == ["agent's own request"]  # the delivery's record was dropped, the agent's kept
    assert httpx_logger.filters == []


def test_invalid_utf8_bytes_are_kept_with_replacement_characters(clock):
    delivered = []
    out = terminal()
    with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()):
        sys.stdout.buffer.write(b"bad \xff byte, split \xc3")
        sys.stdout.buffer.write(b"\xa9 char, cut at the end \xe2\x82")
    assert terminal_bytes(out) == b"bad \xff byte, split \xc3\xa9 char, cut at the end \xe2\x82"
    assert "".join(delivered) == "bad \ufffd byte, split \u00e9 char, cut at the end \ufffd"


def test_lines_written_together_are_captured(clock):
    delivered = []
    out = terminal()
    with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()):
        sys.stdout.writelines(["a\n", "b\n"])
        sys.stdout.buffer.writelines([b"c\n", b"d\n"])
    assert terminal_bytes(out) == b"a\nb\nc\nd\n"
    assert "".join(delivered) == "a\nb\nc\nd\n"


def test_streams_are_restored_and_tees_pass_through_members():
    saved_out, saved_err = sys.stdout, sys.stderr
    out = terminal()
    with RunLogCapture(lambda chunk: None, target_stdout=out, target_stderr=terminal()):
        assert sys.stdout.encoding == "utf-8" and sys.stdout.writable()
        assert sys.stdout.isatty() is False
        sys.stdout.reconfigure(line_buffering=True)
        assert out.line_buffering is True
    assert (sys.stdout, sys.stderr) == (saved_out, saved_err)


def test_captures_ended_out_of_order_leave_no_dead_tee_behind(clock):
    first_log, second_log = [], []
    saved_out = sys.stdout
    first = RunLogCapture(first_log.append)
    second = RunLogCapture(second_log.append)
    first.__enter__()
    second.__enter__()
    first.__exit__(None, None, None)  # ends while the second one wraps it
    clock.now += 1
    sys.stdout.write("only for the second run\n")
    second.__exit__(None, None, None)
    assert sys.stdout is saved_out
    assert first_log == [] and second_log == ["only for the second run\n"]


def test_concurrent_writers_lose_nothing(clock):
    delivered = []
    lock = threading.Lock()

    def deliver(chunk):
        with lock:
            delivered.append(chunk)

    with RunLogCapture(deliver, flush_interval=0, target_stdout=terminal(), target_stderr=terminal()):
        threads = [threading.Thread(target=lambda i=i: [sys.stdout.write(f"t{i}-{n}\n") for n in range(200)]) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    lines = "".join(delivered).splitlines()
    assert sorted(lines) == sorted(f"t{i}-{n}" for i in range(4) for n in range(200))


class MeetingQueue(collections.deque):
    """Pending text taken by the main thread, which lets another thread's forced
    delivery start after its first item and take turns with it, if it can."""

    def __init__(self, other_taker):
        super().__init__()
        self.other_taker = other_taker
        self.other = None
        self.other_took = threading.Event()
        self.main_took_again = threading.Event()

    def popleft(self):
        item = super().popleft()
        if threading.current_thread() is not threading.main_thread():
            self.other_took.set()
            self.main_took_again.wait(0.3)
        elif self.other is None:
            self.other = threading.Thread(target=self.other_taker)
            self.other.start()
            self.other_took.wait(0.1)
        else:
            self.main_took_again.set()
        return item


def test_each_batch_is_one_stretch_of_output_when_takers_meet(clock, monkeypatch):
    monkeypatch.setattr(log_capture, "_FORCED_TAKE_WAIT", 2.0)  # longer than the main thread's take
    delivered = []
    with RunLogCapture(delivered.append, target_stdout=terminal(), target_stderr=terminal()) as capture:
        capture._pending = pending = MeetingQueue(lambda: capture.flush(force=True))  # as a fork or an exit
        for n in range(6):
            sys.stdout.write(f"{n}\n")
        capture.flush(force=True)
        pending.other.join(5)
    assert "".join(delivered) == "".join(f"{n}\n" for n in range(6))
    assert delivered[0] == "".join(f"{n}\n" for n in range(6))


def test_a_forced_delivery_takes_the_text_even_from_inside_a_take(clock):
    # A signal handler that interrupted this very thread while it was taking.
    delivered = []
    with RunLogCapture(delivered.append, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("up to the signal\n")
        capture._take_lock.acquire()
        try:
            capture.deliver_pending_now()
        finally:
            capture._take_lock.release()
        assert delivered == ["up to the signal\n"]


def test_an_abrupt_ending_delivers_the_batch_an_interrupted_taker_held(clock):
    delivered = []
    with RunLogCapture(delivered.append, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("taken\n")
        capture._take_pending(force=True)  # taken by the thread a signal then interrupts for good
        sys.stdout.write("pending\n")
        capture.deliver_pending_now()
        assert delivered == ["taken\npending\n"]
    assert delivered == ["taken\npending\n"]


def test_pending_text_can_be_delivered_at_once_from_another_thread(clock):
    delivered = []
    with RunLogCapture(delivered.append, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("last words\n")
        worker = threading.Thread(target=capture.deliver_pending_now)
        worker.start()
        worker.join(5)
        assert delivered == ["last words\n"]
    assert delivered == ["last words\n"]


def test_a_signal_handler_that_prints_inside_a_write_neither_hangs_nor_loses_text(clock):
    delivered = []
    with RunLogCapture(delivered.append, target_stdout=terminal(), target_stderr=terminal()) as capture:
        real_take = capture._take_pending

        def interrupted_take(force):
            # As if a signal landed while this thread was taking the pending text.
            capture._take_pending = real_take
            sys.stdout.write("from the handler\n")
            return real_take(force)

        sys.stdout.write("before\n")
        capture._take_pending = interrupted_take
        clock.now += 1
        sys.stdout.write("main\n")
    assert "".join(delivered) == "before\nmain\nfrom the handler\n"


def test_a_target_that_closed_its_output_still_ends_the_capture(clock):
    delivered = []
    out = terminal()
    with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()):
        print("then closed")
        out.close()
    assert delivered == ["then closed\n"]


class _SignalAfterWrite(io.StringIO):
    """A terminal after whose write of ``line`` a signal lands: the run's handler
    delivers what it can and the run ends (here, in another thread's write, while
    that thread waits)."""

    def __init__(self, line, on_signal):
        super().__init__()
        self.line, self.on_signal = line, on_signal

    def write(self, text):
        written = super().write(text)
        if text == self.line:
            self.on_signal()
        return written


def test_an_abrupt_ending_delivers_a_write_that_reached_the_terminal_but_not_the_queue(clock):
    delivered = []

    def handler_ends_the_run():
        capture.deliver_pending_now()
        raise SystemExit(130)

    out = _SignalAfterWrite("last line\n", handler_ends_the_run)
    with pytest.raises(SystemExit):
        with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()) as capture:
            sys.stdout.write("first line\n")
            sys.stdout.write("last line\n")
    assert out.getvalue() == "first line\nlast line\n"
    assert "".join(delivered) == "first line\nlast line\n"

    # Another thread's write, on the terminal when the handler delivers.
    delivered.clear()
    on_terminal, resume = threading.Event(), threading.Event()
    out = _SignalAfterWrite("worker line\n", lambda: (on_terminal.set(), resume.wait(5)))
    with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()) as capture:
        worker = threading.Thread(target=sys.stdout.write, args=("worker line\n",))
        worker.start()
        assert on_terminal.wait(5)
        capture.deliver_pending_now()
        assert delivered == ["worker line\n"]
        resume.set()
        worker.join(5)
    assert delivered == ["worker line\n"], "the thread that resumed queued it once more"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("held", ["decoder", "ending"])
def test_a_forked_child_does_not_wait_for_a_lock_a_parent_thread_held(held):
    """Also a parent thread's signal delivery in progress at the fork: it is the
    parent's, and must not keep the child from taking its own text."""
    delivered = []
    with RunLogCapture(delivered.append, target_stdout=terminal(), target_stderr=terminal()) as capture:
        locked, release = threading.Event(), threading.Event()

        def hold():
            if held == "ending":
                capture._ending_thread = threading.get_ident()
                locked.set()
                release.wait(10)
                capture._ending_thread = None
                return
            with sys.stdout.buffer._decoder_lock:
                locked.set()
                release.wait(10)

        holder = threading.Thread(target=hold)
        holder.start()
        assert locked.wait(5)
        pid = os.fork()
        if pid == 0:  # the child writes and delivers at once; it must not hang
            try:
                sys.stdout.buffer.write("child \xe9\n".encode())
                os._exit(0 if delivered == ["child \xe9\n"] else 1)
            finally:
                os._exit(2)
        release.set()
        holder.join(5)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        assert os.waitstatus_to_exitcode(status) == 0


def test_an_abrupt_ending_sees_text_that_moves_on_while_it_takes(clock):
    """What a signal's delivery must not miss while it takes the pending text: a
    write being queued meanwhile, and a batch another thread takes meanwhile."""
    main = threading.current_thread()

    def delivering_while_taking(capture, meanwhile, after_the_take=False):
        real_take = capture._take_pending

        def take(force):
            if threading.current_thread() is not main:
                return real_take(force)
            capture._take_pending = real_take
            if after_the_take:
                parts = real_take(force)
                meanwhile()
                return parts
            meanwhile()
            return real_take(force)

        capture._take_pending = take
        capture.deliver_pending_now()

    # A write on the terminal is queued by its thread meanwhile.
    delivered = []
    on_terminal, go_on = threading.Event(), threading.Event()
    out = _SignalAfterWrite("last line\n", lambda: (on_terminal.set(), go_on.wait(5)))
    with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()) as capture:
        writer = threading.Thread(target=sys.stdout.write, args=("last line\n",))
        writer.start()
        assert on_terminal.wait(5)
        delivering_while_taking(capture, lambda: (go_on.set(), writer.join(5)), after_the_take=True)
        assert "last line\n" in "".join(delivered)

    # Another thread that would take the pending text meanwhile stands back.
    delivered, others = [], []

    def noting_other_threads(chunk):
        (delivered if threading.current_thread() is main else others).append(chunk)

    with RunLogCapture(noting_other_threads, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("last line\n")
        other = threading.Thread(target=capture.flush, kwargs={"force": True})
        delivering_while_taking(capture, lambda: (other.start(), other.join(5)))
        assert (delivered, others) == (["last line\n"], [])

    # Another thread would take it, fail to deliver it and queue it again, where a
    # writer would take it once more: neither may take while the ending does.
    delivered, attempts = [], []
    in_delivery, failing, run_ended = threading.Event(), threading.Event(), threading.Event()

    def failing_then_slow_for_other_threads(chunk):
        if threading.current_thread() is main:
            delivered.append(chunk)
            return
        attempts.append(chunk)
        if len(attempts) == 1:
            in_delivery.set()
            failing.wait(5)
            raise TimeoutError("server slow")
        run_ended.wait(5)  # a later attempt would reach a run that is no longer there

    with RunLogCapture(failing_then_slow_for_other_threads, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("last line\n")
        real_take, takes = capture._take_pending, []

        def take(force):
            if threading.current_thread() is not main:
                return real_take(force)
            takes.append(force)
            if len(takes) == 1:  # another thread would take it just before this take
                other = threading.Thread(target=capture.flush, kwargs={"force": True})
                other.start()
                in_delivery.wait(0.5)
                parts = real_take(force)
                failing.set()  # and its delivery would fail right after
                other.join(5)
                return parts
            if len(takes) == 2:  # and a writer's flush would take the text again
                writer = threading.Thread(target=capture.flush, kwargs={"force": True})
                writer.start()
                writer.join(0.5)
            return real_take(force)

        capture._take_pending = take
        capture.deliver_pending_now()
        capture._take_pending = real_take
        run_ended.set()
        assert "last line\n" in "".join(delivered)


def test_an_abrupt_ending_delivers_what_other_threads_print_while_it_delivers(clock):
    # They stand back from taking while it runs; the run ends right after it.
    delivered = []

    def slow_server(chunk):
        delivered.append(chunk)
        if len(delivered) == 1:
            printer = threading.Thread(target=sys.stdout.write, args=("printed meanwhile\n",))
            printer.start()
            printer.join(5)

    with RunLogCapture(slow_server, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("up to the signal\n")
        capture.deliver_pending_now()
        assert delivered == ["up to the signal\n", "printed meanwhile\n"]


def test_an_abrupt_ending_does_not_wait_for_the_logging_lock_the_interrupted_thread_holds(clock):
    delivered = []
    with RunLogCapture(delivered.append, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("last words\n")
        with logging._lock:  # the signal landed inside the logging module's own section
            worker = threading.Thread(target=capture.deliver_pending_now, daemon=True)
            worker.start()
            worker.join(2)
            assert not worker.is_alive(), "the delivery waited for the interrupted thread"
        assert delivered == ["last words\n"]


def test_an_abrupt_ending_sends_once_a_batch_whose_taker_puts_it_back_meanwhile(clock):
    # Another thread's delivery of its batch fails after the ending has seen that
    # batch held, and before the ending takes the queue, where the batch now is.
    delivered = []
    in_delivery, may_fail = threading.Event(), threading.Event()

    def failing_for_other_threads(chunk):
        if threading.current_thread().name == "taker":
            in_delivery.set()
            may_fail.wait(5)
            raise TimeoutError("server slow")
        delivered.append(chunk)

    with RunLogCapture(failing_for_other_threads, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("taken by another thread\n")
        taker = threading.Thread(target=capture.flush, kwargs={"force": True}, name="taker")
        taker.start()
        assert in_delivery.wait(5)
        real_take = capture._take_pending

        def take(force):
            capture._take_pending = real_take
            may_fail.set()
            taker.join(5)
            return real_take(force)

        capture._take_pending = take
        capture.deliver_pending_now()
        assert delivered == ["taken by another thread\n"]


def test_an_abrupt_ending_delivers_a_write_that_a_handler_interrupted_with_its_own():
    # The agent's own handler prints after the first line reached the terminal, and
    # the run's signal lands during that print: neither thread resumes its write.
    delivered = []

    class Terminal(io.StringIO):
        def write(self, text):
            written = super().write(text)
            if text == "last line\n":
                sys.stdout.write("agent's handler\n")
            elif text == "agent's handler\n":
                ending = threading.Thread(target=capture.deliver_pending_now)
                ending.start()
                ending.join(5)
                raise SystemExit(130)
            return written

    with pytest.raises(SystemExit):
        with RunLogCapture(delivered.append, target_stdout=Terminal(), target_stderr=terminal()) as capture:
            sys.stdout.write("last line\n")
    assert "".join(delivered) == "last line\nagent's handler\n"


@pytest.mark.parametrize("fails", [False, True], ids=["half a character", "write failed"])
def test_an_abrupt_ending_does_not_take_a_write_that_ended_meanwhile(clock, fails):
    # The ending saw the write in progress; by the time it takes the writes, that
    # one has ended with nothing to queue yet, or failed (not recorded), and its
    # buffer holds other bytes.
    delivered = []

    class SlowTerminal(io.RawIOBase):
        entered, go = threading.Event(), threading.Event()

        def writable(self):
            return True

        def write(self, data):
            if bytes(data) == b"\xc3":
                self.entered.set()
                self.go.wait(5)
                if fails:
                    raise BrokenPipeError(32, "Broken pipe")
            return len(data)

    raw = SlowTerminal()
    buffer = bytearray(b"\xc3")

    def write_half_a_character():
        try:
            sys.stdout.buffer.write(buffer)
        except BrokenPipeError:
            pass

    out = io.TextIOWrapper(raw, encoding="utf-8", write_through=True)
    with RunLogCapture(delivered.append, target_stdout=out, target_stderr=terminal()) as capture:
        sys.stdout.write("before the signal\n")
        writer = threading.Thread(target=write_half_a_character)
        writer.start()
        assert raw.entered.wait(5)
        real_take = capture._take_pending

        def take(force):
            capture._take_pending = real_take
            raw.go.set()
            writer.join(5)
            buffer[:] = b"XY"
            return real_take(force)

        capture._take_pending = take
        capture.deliver_pending_now()
        assert delivered == ["before the signal\n"]


def test_an_abrupt_ending_leaves_a_batch_to_the_live_thread_delivering_it(clock):
    delivered = []
    in_delivery, go_on = threading.Event(), threading.Event()

    def slow_for_other_threads(chunk):
        if threading.current_thread().name == "taker":
            in_delivery.set()
            go_on.wait(5)
        delivered.append(chunk)

    with RunLogCapture(slow_for_other_threads, target_stdout=terminal(), target_stderr=terminal()) as capture:
        sys.stdout.write("taken by another thread\n")
        taker = threading.Thread(target=capture.flush, kwargs={"force": True}, name="taker")
        taker.start()
        assert in_delivery.wait(5)
        threading.Timer(0.05, go_on.set).start()  # its delivery goes through while the ending runs
        capture.deliver_pending_now()
        taker.join(5)
        assert delivered == ["taken by another thread\n"]


def test_two_abrupt_endings_at_once_deliver_everything_once(clock):
    # A second ending meets the batch the first one is delivering.
    delivered, failures = [], []
    second_waits = threading.Event()

    def second():
        try:
            capture.deliver_pending_now()
        except Exception as exc:  # noqa: BLE001  (reported by the assertion below)
            failures.append(exc)
            second_waits.set()

    def second_ending_meanwhile(chunk):
        delivered.append(chunk)
        if len(delivered) == 1:
            threading.Thread(target=second, name="second").start()
            second_waits.wait(5)

    with RunLogCapture(second_ending_meanwhile, target_stdout=terminal(), target_stderr=terminal()) as capture:
        real_wait = capture._wait_for_live_takers

        def noting_the_wait(batches):
            if threading.current_thread().name == "second":
                second_waits.set()
            real_wait(batches)

        capture._wait_for_live_takers = noting_the_wait
        sys.stdout.write("last words\n")
        first = threading.Thread(target=capture.deliver_pending_now)  # as the runner's signal path does
        first.start()
        first.join(5)
        for thread in threading.enumerate():
            if thread.name == "second":
                thread.join(5)
        assert failures == []
        assert delivered == ["last words\n"]
