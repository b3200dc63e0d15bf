"""A small agent written with the official openai SDK: it drafts a plan, critiques it,
then revises it, so each call's input carries an earlier call's output.

It talks to whatever endpoint OPENAI_BASE_URL names (the demo starts a scripted local
one); with a real key and no base URL it talks to the provider itself.
"""
import os
import sys

from openai import OpenAI

MODEL = os.environ.get("TRIP_PLANNER_MODEL", "gpt-4o-mini")


def ask(client: OpenAI, messages: list[dict]) -> str:
    response = client.chat.completions.create(model=MODEL, messages=messages)
    return response.choices[0].message.content or ""


def main() -> int:
    client = OpenAI(api_key=os.environ.get("OPENAI_API_KEY", "demo-key"))
    request = " ".join(sys.argv[1:]) or "Plan a two-day walking trip in Lisbon."

    plan = ask(client, [
        {"role": "system", "content": "You plan short trips. Answer with a numbered plan."},
        {"role": "user", "content": request},
    ])
    print("Draft plan:\n" + plan)

    critique = ask(client, [
        {"role": "system", "content": "You review trip plans and list their weak points."},
        {"role": "user", "content": "Review this plan:\n" + plan},
    ])
    print("\nCritique:\n" + critique)

    final = ask(client, [
        {"role": "system", "content": "You plan short trips. Answer with a numbered plan."},
        {"role": "user", "content": request},
        {"role": "assistant", "content": plan},
        {"role": "user", "content": "Revise the plan to address this critique:\n" + critique},
    ])
    print("\nFinal plan:\n" + final)
    return 0


if __name__ == "__main__":
    sys.exit(main())
