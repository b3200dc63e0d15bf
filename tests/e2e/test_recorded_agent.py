"""The whole road: a real agent using the openai SDK and requests, run under the record
entry point against the real server, with a fake LLM provider on loopback."""
import json
import time

from recording_agent import agent, recording_server, running_server, provider, stored_run  # noqa: F401  (fixtures)
from recording_agent import rows

AGENT = """
import os, sys
import openai, requests

base = os.environ["PROVIDER_URL"]
client = openai.OpenAI(base_url=base + "/v1", api_key="sk-test-key-123456")
first = client.chat.completions.create(model="gpt-4o-mini", messages=[{"role": "user", "content": "Say hi"}])
print("first:", first.choices[0].message.content)
answer = requests.post(base + "/v1/chat/completions", headers={"authorization": "Bearer sk-test-key-123456"},
                       json={"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Again"}]})
print("second:", answer.json()["choices"][0]["message"]["content"])
requests.get(base + "/not-an-llm-route")  # not whitelisted: passes through unrecorded
"""


def test_llm_calls_of_a_recorded_agent_become_nodes(agent, recording_server, provider):
    (agent.folder / "agent.py").write_text(AGENT)
    agent.env["PROVIDER_URL"] = provider.url
    done = agent.run("--project-name", "Demo", "--", "agent.py")
    assert done.returncode == 0, done.stderr
    assert "first: Hello from the fake provider." in done.stdout
    run_id = agent.run_file_content()["run_id"]

    calls = rows(recording_server, "SELECT * FROM llm_calls WHERE run_id = ? ORDER BY timestamp, rowid", run_id)
    assert [(row["api_type"], row["node_kind"], row["status"]) for row in calls] == [
        ("httpx.Client.send", "llm", "success"),
        ("requests.Session.send", "llm", "success"),
    ]
    for row in calls:
        assert row["latency_seconds"] > 0
        assert "sk-test-key-123456" not in row["input_json"] + row["output_json"]
        trace = row["stack_trace"]
        assert trace.startswith('  File "<frozen runpy>"') and "agent.py" in trace
        assert "agent_runner" not in trace and "target_execution" not in trace
    assert json.loads(calls[0]["input_json"])["raw"]["body"]["messages"][0]["content"] == "Say hi"
    assert "first: Hello from the fake provider." in stored_run(recording_server, run_id)["log"]


FORKING_AGENT = """
import atexit, multiprocessing, os, sys, threading, time
import httpx, openai

client = openai.OpenAI(base_url=os.environ["PROVIDER_URL"] + "/v1", api_key="sk-test-key-123456", max_retries=0)

def ask(text):
    return client.chat.completions.create(model="gpt-4o-mini", messages=[{"role": "user", "content": text}])

# Children forked by the agent are the agent's: ending them must not end the run.
with multiprocessing.get_context("fork").Pool(2) as pool:
    print("pool:", pool.map(abs, [-1, -2]), flush=True)
child = os.fork()
if child == 0:
    print("forked child line", flush=True)
    sys.exit(0)
os.waitpid(child, 0)
ask("after the children")
print("parent went on", flush=True)

# The program is over when its last non-daemon thread is, as for the interpreter:
# such a thread still working after the script returned is recorded.
def late():
    time.sleep(0.5)
    ask("late thread")
    print("late thread ok", flush=True)

threading.Thread(target=late).start()
# Exit handlers run after the run: unrecorded, but not broken.
atexit.register(lambda: (ask("at exit"), print("at exit ok", flush=True)))

# A daemon thread's call still streaming when the run ends: it keeps its answer.
httpx.post(os.environ["PROVIDER_URL"] + "/script", json={"delay": 2.0})
def straddling():
    stream = client.chat.completions.create(model="gpt-4o-mini", stream=True,
                                            messages=[{"role": "user", "content": "straddling"}])
    text = "".join(chunk.choices[0].delta.content or "" for chunk in stream if chunk.choices)
    print("straddling call ok:", text, flush=True)

straddler = threading.Thread(target=straddling, daemon=True)
straddler.start()
atexit.register(straddler.join)
time.sleep(0.2)
"""


def test_forked_children_and_code_after_the_program_leave_the_run_alone(agent, recording_server, provider):
    (agent.folder / "agent.py").write_text(FORKING_AGENT)
    agent.env["PROVIDER_URL"] = provider.url
    done = agent.run("--project-name", "Demo", "--", "agent.py")
    assert done.returncode == 0, done.stderr
    assert "parent went on" in done.stdout
    assert "late thread ok" in done.stdout and "at exit ok" in done.stdout
    assert "straddling call ok: Hello from the fake provider." in done.stdout
    run_id = agent.run_file_content()["run_id"]
    calls = rows(recording_server, "SELECT status FROM llm_calls WHERE run_id = ?", run_id)
    # The call the run ended during stays as it was when the run ended.
    assert sorted(row["status"] for row in calls) == ["in_flight", "success", "success"]
    log = stored_run(recording_server, run_id)["log"]
    assert "forked child line" in log and "parent went on" in log and "late thread ok" in log
    assert "at exit ok" not in log
    assert log.count("pool: [1, 2]") == 1


LATE_THREADS_AGENT = """
import multiprocessing, threading, time

def square(x):
    return x * x

def after_main():
    threading.main_thread().join()  # returns once the interpreter is on its way out
    print("after main", flush=True)

def pooled():
    time.sleep(0.3)
    with multiprocessing.get_context("fork").Pool(2) as pool:  # pickles a function of __main__
        print("squares:", pool.map(square, [1, 2, 3]), flush=True)

def late_executor():
    time.sleep(0.6)
    try:
        from concurrent.futures import ThreadPoolExecutor
        ThreadPoolExecutor(1).submit(print, "executor ran")
    except RuntimeError:
        print("executor refused at exit", flush=True)

for work in (after_main, pooled, late_executor):
    threading.Thread(target=work).start()
print("main returns", flush=True)
"""


def test_threads_left_running_behave_as_in_the_plain_interpreter(agent, recording_server, tmp_path):
    import subprocess
    import sys
    (agent.folder / "agent.py").write_text(LATE_THREADS_AGENT)
    plain = subprocess.run([sys.executable, "agent.py"], cwd=agent.folder, capture_output=True, text=True, timeout=60)
    expected = ["main returns", "after main", "squares: [1, 4, 9]", "executor refused at exit"]
    assert plain.stdout.splitlines() == expected, plain.stderr
    done = agent.run("--project-name", "Demo", "--", "agent.py", timeout=60)
    assert (done.returncode, done.stdout.splitlines()) == (0, expected), done.stderr
    log = stored_run(recording_server, agent.run_file_content()["run_id"])["log"]
    assert all(line in log for line in expected), log


INTERRUPTED_AGENT = """
import os
import httpx, openai

base = os.environ["PROVIDER_URL"]
httpx.post(base + "/script", json={"delay": 1.0})
client = openai.OpenAI(base_url=base + "/v1", api_key="sk-test-key-123456", max_retries=0)
print("calling", flush=True)
for _ in client.chat.completions.create(model="gpt-4o-mini", stream=True, messages=[{"role": "user", "content": "hi"}]):
    pass
"""


def test_an_interrupt_during_a_call_exits_130(agent, recording_server, provider):
    import signal
    import time
    (agent.folder / "agent.py").write_text(INTERRUPTED_AGENT)
    agent.env["PROVIDER_URL"] = provider.url
    process = agent.start("--project-name", "Demo", "--", "agent.py")
    try:
        assert process.stdout.readline().strip() == "calling"
        time.sleep(0.5)  # inside the call's read of the stream
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=15) == 130
        stderr = process.stderr.read()
    finally:
        process.kill()
        process.communicate()
    assert "409" not in stderr and "Traceback" not in stderr, stderr


WAITING_AGENT = """
import atexit, pathlib, threading, time
atexit.register(lambda: pathlib.Path("saved-at-exit").write_text("saved"))
threading.Thread(target=time.sleep, args=(30,)).start()
print("main returns", flush=True)
"""


def test_an_interrupt_while_the_program_waits_for_its_threads_exits_130_after_its_exit_handlers(
        agent, recording_server):
    import signal
    (agent.folder / "agent.py").write_text(WAITING_AGENT)
    process = agent.start("--project-name", "Demo", "--", "agent.py")
    try:
        assert process.stdout.readline().strip() == "main returns"
        time.sleep(0.5)  # the interpreter waits for the sleeping thread; the run is still open
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=15) == 130
    finally:
        process.kill()
        process.communicate()
    assert (agent.folder / "saved-at-exit").read_text() == "saved"
    run = stored_run(recording_server, agent.run_file_content()["run_id"])
    assert run["runtime_seconds"] is not None and "main returns" in run["log"]  # deregistered, not interrupted
