"""Internal entry point that `tarnel record` starts: python -m tarnel.runner.record_entrypoint."""
from __future__ import annotations

import argparse
from typing import NoReturn, Optional, Sequence

USAGE = "python -m tarnel.runner.record_entrypoint [options] -- <script.py|module> [args...]"
DESCRIPTION = "Internal Tarnel recording entrypoint. Use `tarnel record -- python ...`."
MISSING_TARGET = "missing target script or module after --"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(usage=USAGE, description=DESCRIPTION, allow_abbrev=False)
    parser.add_argument("--run-name", default=None, help="name of the run")
    parser.add_argument("-m", "--module", action="store_true", help="the target is a module name")
    parser.add_argument("-u", "--unbuffered", action="store_true", help="unbuffered standard output and error")
    parser.add_argument("--project-root", default=None, help="project root to resolve or create")
    parser.add_argument("--project-name", default=None, help="project name to use or create")
    parser.add_argument("--project-description", default=None, help="project description to use or create")
    parser.add_argument("target", nargs=argparse.REMAINDER, help="script path or module name, then its arguments")
    return parser


def parse_arguments(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = build_parser()
    options = parser.parse_args(argv)
    target = list(options.target)
    if target and target[0] == "--":
        target = target[1:]
    if not target:
        parser.error(MISSING_TARGET)
    options.target = target
    return options


def main(argv: Optional[Sequence[str]] = None) -> NoReturn:
    options = parse_arguments(argv)
    # Imported after parsing: a usage error must not install signal handlers or patches.
    from tarnel.runner.agent_runner import AgentRunner

    runner = AgentRunner(
        script_path=options.target[0],
        script_args=options.target[1:],
        is_module_execution=options.module,
        unbuffered=options.unbuffered,
        run_name=options.run_name,
        project_root=options.project_root,
        project_name=options.project_name,
        project_description=options.project_description,
    )
    runner.run()


if __name__ == "__main__":
    main()
