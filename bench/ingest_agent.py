"""The agent of the ingest benchmark: CALLS recorded chat calls through httpx, one after
the other, each to its own URL ("?call=N", so the URL alone links no two calls).

    python ingest_agent.py CALLS OUT.json

Writes {"began": t, "ended": t, "latencies": [...ms]} (wall-clock seconds, milliseconds).
"""
import json
import os
import sys
import time

import httpx

CALLS, OUT = int(sys.argv[1]), sys.argv[2]
BASE = os.environ["PROVIDER_URL"]

client = httpx.Client(headers={"authorization": "Bearer sk-bench-key-123456"})
latencies = []
began = time.time()
for number in range(CALLS):
    start = time.perf_counter()
    client.post(BASE + "/v1/chat/completions", params={"call": str(number)},
                json={"model": "gpt-4o-mini", "messages": [{"role": "user", "content": f"Question {number}"}]}).json()
    latencies.append((time.perf_counter() - start) * 1000.0)
ended = time.time()
with open(OUT, "w") as out:
    json.dump({"began": began, "ended": ended, "latencies": latencies}, out)
