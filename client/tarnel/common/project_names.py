"""Project name rules: a name is non-empty once trimmed, and names are compared
exactly (case and inner blanks count) against a caller's list of projects,
each a mapping with at least "project_id" and "name"."""
from __future__ import annotations

import os
from typing import Any, Iterable, Mapping, Optional, Set

from tarnel.common.project_marker import PathLike

DEFAULT_PROJECT_NAME = "Project"

Projects = Optional[Iterable[Mapping[str, Any]]]


def normalize_project_name(name: Optional[str]) -> str:
    normalized = (name or "").strip()
    if not normalized:
        raise ValueError("Project name is required.")
    return normalized


def _taken_names(exclude_project_id: Optional[str], projects: Projects) -> Set[str]:
    if projects is None:
        return set()
    return {
        project["name"]
        for project in projects
        if isinstance(project.get("name"), str)
        and not (exclude_project_id is not None and project.get("project_id") == exclude_project_id)
    }


def is_project_name_available(
    name: Optional[str], exclude_project_id: Optional[str] = None, projects: Projects = None
) -> bool:
    """Whether no listed project other than the excluded one has this name.
    Without a list every name is available; an empty name raises ValueError."""
    return normalize_project_name(name) not in _taken_names(exclude_project_id, projects)


def suggest_available_project_name(
    base_name: Optional[str], exclude_project_id: Optional[str] = None, projects: Projects = None
) -> str:
    """The trimmed base (or "Project"), else the first free of base-2, base-3, ..."""
    base = (base_name or "").strip() or DEFAULT_PROJECT_NAME
    taken = _taken_names(exclude_project_id, projects)
    if base not in taken:
        return base
    suffix = 2
    while f"{base}-{suffix}" in taken:
        suffix += 1
    return f"{base}-{suffix}"


def suggest_project_name_for_root(
    project_root: PathLike, exclude_project_id: Optional[str] = None, projects: Projects = None
) -> str:
    """A free name from the root folder's own name ("Project" for the file-system root)."""
    folder_name = os.path.basename(os.path.abspath(os.fspath(project_root)).rstrip(os.sep))
    return suggest_available_project_name(folder_name, exclude_project_id, projects)
