"""The agent of the recording-overhead benchmark: N non-streamed chat calls through one
client library against the fake provider, each call timed as the agent sees it.

    python overhead_agent.py LIBRARY CALLS OUT.json [same-url|distinct-urls]

Run plain, every call goes straight to the provider. Run under the record entry point,
the calls alternate between recorded and unrecorded (inside `disable_tracing()`), in
turn first, so both see the same machine at the same moment; the recorded ones are
calls 1..N of the run. Writes {"recorded": [...], "unrecorded": [...]} in milliseconds.

With "distinct-urls" each call carries its number in the query string ("?call=N"), so
no call's URL equals an earlier call's: the URL alone then links no two calls in the
run's graph, and the run grows by a node per call and no edges.
"""
from __future__ import annotations

import asyncio
import json
import os
import sys
import time

from tarnel.runner.context import disable_tracing, in_tarnel_run

LIBRARY, CALLS, OUT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
DISTINCT_URLS = len(sys.argv) > 4 and sys.argv[4] == "distinct-urls"
BASE = os.environ["PROVIDER_URL"]
KEY = "sk-bench-key-123456"


def body(number: int) -> dict:
    return {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": f"Question {number}: say hi."}]}


def query(number: int) -> dict:
    return {"call": str(number)} if DISTINCT_URLS else {}


def sync_caller():
    if LIBRARY == "openai":
        import openai

        client = openai.OpenAI(base_url=BASE + "/v1", api_key=KEY, max_retries=0)
        return lambda n: client.chat.completions.create(**body(n), extra_query=query(n)).choices[0].message.content
    if LIBRARY == "httpx":
        import httpx

        client = httpx.Client(headers={"authorization": f"Bearer {KEY}"})
        return lambda n: client.post(BASE + "/v1/chat/completions", json=body(n), params=query(n)).json()
    if LIBRARY == "requests":
        import requests

        session = requests.Session()
        session.headers["authorization"] = f"Bearer {KEY}"
        return lambda n: session.post(BASE + "/v1/chat/completions", json=body(n), params=query(n)).json()
    raise SystemExit(f"unknown library {LIBRARY}")


def timed(call, number: int) -> float:
    began = time.perf_counter()
    call(number)
    return (time.perf_counter() - began) * 1000.0


def run_sync() -> dict:
    call = sync_caller()
    with disable_tracing():
        call(-1)  # warm-up, not measured: connection and first-use costs of the library
    recorded, unrecorded = [], []
    for number in range(CALLS):
        if not in_tarnel_run():
            unrecorded.append(timed(call, number))
            continue

        def plain(n=number):
            with disable_tracing():
                unrecorded.append(timed(call, n))

        def traced(n=number):
            recorded.append(timed(call, n))

        for step in ((plain, traced) if number % 2 == 0 else (traced, plain)):
            step()
    return {"recorded": recorded, "unrecorded": unrecorded}


async def run_aiohttp() -> dict:
    import aiohttp

    recorded, unrecorded = [], []
    async with aiohttp.ClientSession(headers={"authorization": f"Bearer {KEY}"}) as session:

        async def timed_call(number: int) -> float:
            began = time.perf_counter()
            async with session.post(BASE + "/v1/chat/completions", json=body(number), params=query(number)) as answer:
                await answer.json()
            return (time.perf_counter() - began) * 1000.0

        async def plain(number: int) -> None:
            with disable_tracing():
                unrecorded.append(await timed_call(number))

        async def traced(number: int) -> None:
            recorded.append(await timed_call(number))

        with disable_tracing():
            await timed_call(-1)  # warm-up, not measured
        for number in range(CALLS):
            if not in_tarnel_run():
                unrecorded.append(await timed_call(number))
                continue
            for step in ((plain, traced) if number % 2 == 0 else (traced, plain)):
                await step(number)
    return {"recorded": recorded, "unrecorded": unrecorded}


result = asyncio.run(run_aiohttp()) if LIBRARY == "aiohttp" else run_sync()
with open(OUT, "w") as out:
    json.dump(result, out)
