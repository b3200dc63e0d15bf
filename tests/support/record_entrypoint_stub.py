#!/usr/bin/env python3
"""Stands in for the Python interpreter that `tarnel record` starts on the
record entry point, for tests of the command's own process handling (run file,
exit codes, time-outs, interrupts) without a run server.

Called as: stub [interpreter options] -m tarnel.runner.record_entrypoint
[entry-point options] -- target [args]. It records its command line and the
inherited run variables in $STUB_REPORT, then, like the real entry point once
its run is registered, writes {"run_id", "pid"} to $TARNEL_RUN_FILE and runs
the target script. The target "exit-before-registration N" exits with N
before the run file is written.
"""
import json
import os
import runpy
import sys

args = sys.argv[1:]
target = args[args.index("--") + 1:]
if os.environ.get("STUB_REPORT"):
    with open(os.environ["STUB_REPORT"], "w") as report:
        json.dump({"argv": args, "inherited": {name: os.environ.get(name) for name in
                                               ("TARNEL_ACTIVE_RUN", "TARNEL_RUN_ID")},
                   "stdin_is_null": os.path.samefile("/dev/stdin", "/dev/null")}, report)
if target[0] == "exit-before-registration":
    sys.exit(int(target[1]))

run_file = os.environ["TARNEL_RUN_FILE"]
with open(run_file + ".part", "w") as out:
    json.dump({"run_id": "stub-run", "pid": os.getpid()}, out)
os.replace(run_file + ".part", run_file)
sys.argv = target
runpy.run_path(target[0], run_name="__main__")
