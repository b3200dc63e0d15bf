#!/usr/bin/env python3
"""Prints a run's graph (the JSON of GET /ui/graph/{run_id} on standard input) as
one line per step and one per dataflow edge."""
import json
import sys

graph = json.load(sys.stdin)["payload"]
steps = {node["uuid"]: node["step_id"] for node in graph["nodes"]}
for node in graph["nodes"]:
    print(f"  step {node['step_id']}: {node['label']} ({node['node_kind']}, {node['status']})")
for edge in graph["edges"]:
    source, target = steps[edge["source_uuid"]], steps[edge["target_uuid"]]
    print(f"  step {source} -> step {target}: step {source}'s output is in step {target}'s input")
