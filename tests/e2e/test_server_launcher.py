"""tarnel-server commands against the real binary, a temporary HOME and a free loopback port."""
import json
import os
import signal
import subprocess
import time


def test_start_stop_and_a_second_start_that_leaves_the_server_alone(server_home):
    started = server_home.command("start")
    assert started.returncode == 0, started.stderr
    body = server_home.wait_healthy()
    assert body["status"] == "ok" and body["service"] == "tarnel"
    assert body["python_executable"] == str(server_home.server_bin)
    assert not (server_home.data / "server.starting.lock").exists()

    again = server_home.command("start")
    assert again.returncode == 0
    assert server_home.health() is not None
    assert not (server_home.data / "server.starting.lock").exists()

    # A launcher that takes the lock while this server stops (a restart) keeps it.
    lock = server_home.data / "server.starting.lock"
    lock.write_text(json.dumps({"pid": os.getpid(), "created_at": time.time(), "python_executable": "x"}))
    stopped = server_home.command("stop")
    assert stopped.returncode == 0
    server_home.wait_gone()
    assert lock.exists(), "the stopping server removed the next launcher's lock"
    lock.unlink()
    assert server_home.command("stop").returncode == 1
    assert server_home.command("clear").returncode == 1
    assert "Shutdown requested via API" in server_home.main_log()
    assert server_home.data.joinpath("config.yaml").read_text().startswith("python_executable: ")
    # The data folder holds every recording: only its owner may enter it.
    assert server_home.data.stat().st_mode & 0o777 == 0o700


def test_a_data_folder_open_to_others_is_made_private(server_home):
    server_home.data.mkdir(mode=0o755)
    server_home.data.chmod(0o755)  # as an earlier version, or a loose umask, left it
    assert server_home.command("logs").returncode in (0, 1)
    assert server_home.data.stat().st_mode & 0o777 == 0o700


def test_lock_of_a_dead_process_is_taken_over_but_a_fresh_unreadable_one_blocks(server_home):
    lock = server_home.data / "server.starting.lock"
    server_home.data.mkdir(parents=True)
    dead = subprocess.Popen(["true"])
    dead.wait()
    lock.write_text(json.dumps({"pid": dead.pid, "created_at": time.time(), "python_executable": "x"}))
    assert server_home.command("start").returncode == 0
    server_home.wait_healthy()
    assert server_home.command("stop").returncode == 0
    server_home.wait_gone()

    lock.write_text("not json")
    assert server_home.command("start").returncode == 0
    time.sleep(1.0)
    assert server_home.health() is None, "a fresh lock must keep a second launch out"
    assert lock.exists()


def test_serve_emits_lifecycle_lines_in_order_and_stops_on_sigterm(server_home):
    env = dict(server_home.env, TARNEL_LIFECYCLE_STDIO="1")
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        first = process.stdout.readline()
        second = process.stdout.readline()
        server_home.wait_healthy()
        process.send_signal(signal.SIGTERM)
        rest = process.stdout.read()
        assert process.wait(timeout=15) == 0
    finally:
        if process.poll() is None:
            process.kill()
    states = [json.loads(line[len("TARNEL_EVENT "):])["state"] for line in [first, second, *rest.splitlines()]]
    assert states == ["starting", "ready", "stopped"]
    event = json.loads(first[len("TARNEL_EVENT "):])
    assert event["component"] == "backend" and event["port"] == server_home.port and event["pid"] == process.pid


def test_a_signal_while_the_store_is_prepared_stops_the_server_before_it_is_ready(server_home):
    import sqlite3

    env = dict(server_home.env, TARNEL_LIFECYCLE_STDIO="1")
    first_run = subprocess.Popen([str(server_home.server_bin), "_serve"], env=env, stdout=subprocess.DEVNULL)
    server_home.wait_healthy()
    first_run.send_signal(signal.SIGTERM)
    assert first_run.wait(timeout=15) == 0

    store = sqlite3.connect(server_home.data / "db" / "runs.sqlite", isolation_level=None)
    store.execute("BEGIN EXCLUSIVE")  # the next start waits in preparing the store
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        first = process.stdout.readline()
        deadline = time.monotonic() + 15
        while "Application created" not in server_home.main_log().split("Server program loaded")[-1]:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(0.5)
        process.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        store.execute("ROLLBACK")
        rest = process.stdout.read()
        assert process.wait(timeout=30) == 0
    finally:
        store.close()
        if process.poll() is None:
            process.kill()
    states = [json.loads(line[len("TARNEL_EVENT "):])["state"] for line in [first, *rest.splitlines()]]
    assert states == ["starting", "stopped"]


def test_second_serve_on_a_taken_port_fails_without_touching_the_first(server_home):
    assert server_home.command("start").returncode == 0
    server_home.wait_healthy()
    env = dict(server_home.env, TARNEL_LIFECYCLE_STDIO="1")
    second = subprocess.run([str(server_home.server_bin), "_serve"], env=env, capture_output=True, text=True,
                            timeout=30)
    assert second.returncode == 1
    states = [json.loads(line[len("TARNEL_EVENT "):])["state"] for line in second.stdout.splitlines()]
    assert states == ["starting", "failed", "stopped"]
    assert server_home.health() is not None


def test_log_commands(server_home):
    assert server_home.command("logs").stdout == ""
    logs = server_home.data / "logs"
    logs.mkdir(parents=True)
    (logs / "priors_server.log").write_text("line one\nline two\n")
    assert server_home.command("priors-logs").stdout == "line one\nline two\n"
    assert server_home.command("clear-logs").returncode == 0
    for name in ("main_server.log", "inference_server.log", "priors_server.log"):
        assert (logs / name).read_text() == ""


def test_a_launch_that_cannot_take_its_lock_fails(server_home):
    server_home.data.parent.mkdir(parents=True, exist_ok=True)
    server_home.data.write_text("a file where the home folder belongs")
    started = server_home.command("start")
    assert started.returncode == 1
    assert "Could not create startup lock" in started.stderr
    assert server_home.health() is None


def test_serve_refuses_a_port_it_cannot_listen_on(server_home):
    env = dict(server_home.env, TARNEL_LIFECYCLE_STDIO="1")
    for port in ("70000", "-1"):
        result = subprocess.run([str(server_home.server_bin), "_serve", "--port", port], env=env,
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 1, port
        events = [json.loads(line[len("TARNEL_EVENT "):]) for line in result.stdout.splitlines()]
        assert [event["state"] for event in events] == ["starting", "failed", "stopped"]
        assert events[1]["message"] == f"Port {port} is out of range (0-65535)"


def test_usage_errors(server_home):
    for args in (["frobnicate"], [], ["start", "--prt", "1"], ["_serve", "--port", "0x1F90"],
                 ["_serve", "--port", "80.0"]):
        result = server_home.command(*args)
        assert result.returncode == 2
        assert result.stderr.startswith("usage: tarnel-server {start, stop, restart,")


def test_restart_of_a_server_that_does_not_stop_leaves_it_and_its_log_alone(server_home):
    # Outside local mode the server refuses the shut-down request: the restart
    # must neither wipe the running server's log nor report success.
    env = dict(server_home.env, TARNEL_AUTH_MODE="test-jwt", TARNEL_TEST_JWT_SECRET="restart-secret-0123456789abcdef")
    process = subprocess.Popen([str(server_home.server_bin), "_serve"], env=env, stdout=subprocess.DEVNULL)
    try:
        server_home.wait_healthy()
        before = server_home.main_log()
        assert "Server ready" in before
        restarted = subprocess.run([str(server_home.server_bin), "restart"], env=env, capture_output=True,
                                   text=True, timeout=90)
        assert restarted.returncode == 1, restarted.stderr
        assert server_home.health() is not None and process.poll() is None
        assert server_home.main_log().startswith(before)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
