"""Project routes of the real server: projects, their folders, tags, members and
agent tokens, in local mode and with signed-in users (test-jwt mode)."""
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from ui_client import JWT_SECRET, Ui, serve, user_token  # noqa: F401  (fixture)

MARKER = (".tarnel", ".project_id")


def marker(folder):
    return folder.joinpath(*MARKER)


@pytest.fixture
def local(serve):
    return Ui(serve())


def test_a_percent_sign_in_a_project_id_is_its_own(local):
    for project_id, name in (("p%41x", "Percent"), ("pAx", "Plain")):
        local.ok("POST", "/ui/create-project", {"project_id": project_id, "name": name, "location": ""})
    assert local.ok("GET", "/ui/projects/p%2541x")["name"] == "Percent"


def test_a_registration_without_a_project_name_keeps_the_stored_one(local):
    def register(**project):
        local.ok("POST", "/runner/register", {"cwd": "/w", "command": "python a.py", "project_id": "pn", **project})
        stored = local.ok("GET", "/ui/projects/pn")
        return stored["name"], stored["description"]

    assert register(project_name="Alpha", project_description="About alpha") == ("Alpha", "About alpha")
    assert register() == ("Alpha", "About alpha")
    assert register(project_name=" ", project_description="") == ("Alpha", "About alpha")
    assert register(project_name="", project_description="New words") == ("Alpha", "About alpha")
    assert register(project_name="Beta", project_description="") == ("Beta", "")

    # Nor when it comes at the moment another registration creates the project.
    def register_at_once(project_id):
        start = threading.Barrier(2)

        def send(project):
            start.wait()
            local.ok("POST", "/runner/register", {"cwd": "/w", "command": "python a.py", "project_id": project_id, **project})
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(send, ({}, {"project_name": "Named"})))
        return local.ok("GET", f"/ui/projects/{project_id}")["name"]
    assert {register_at_once(f"race-{round_}") for round_ in range(30)} == {"Named"}


def test_deleting_a_project_ends_its_live_runs(local):
    from ui_client import keep_event_stream

    local.ok("POST", "/ui/create-project", {"project_id": "pa", "name": "A", "location": ""})
    run_id = local.ok("POST", "/runner/register", {"cwd": "/w", "command": "python a.py", "project_id": "pa",
                                                   "project_name": "A"})["run_id"]
    keep_event_stream(local.port, run_id)
    local.ok("POST", "/runner/update-log", {"run_id": run_id, "log_text": "secret"})
    local.ok("POST", "/ui/delete-project", {"project_id": "pa", "confirmation_name": "A"})
    # The same id created anew starts empty: the old live run is neither listed nor writable.
    local.ok("POST", "/ui/create-project", {"project_id": "pa", "name": "B", "location": ""})
    listed = local.ok("GET", "/ui/projects/pa/runs")
    assert run_id not in [row["run_id"] for key in ("runs", "running") for row in listed.get(key, [])]
    assert local.post("/runner/update-log", {"run_id": run_id, "log_text": "more"})[0] in (404, 409)


def test_creating_naming_and_deleting_projects(local, tmp_path):
    folder = tmp_path / "alpha"
    folder.mkdir()
    created = local.ok("POST", "/ui/create-project", {"name": "  Alpha  ", "location": str(folder)})
    project_id = created["project_id"]
    assert created == {"project_id": project_id, "name": "Alpha"}
    assert marker(folder).read_text().strip() == project_id

    # Name conflicts suggest the next free name; the project's own name is no conflict.
    assert local.post("/ui/create-project", {"name": "Alpha", "location": ""}) == (
        409, {"error": "A project named 'Alpha' already exists.", "suggested_name": "Alpha-2"})
    local.ok("POST", "/ui/create-project", {"name": "Alpha-2", "location": ""})
    assert local.post("/ui/create-project", {"name": "Alpha", "location": ""})[1]["suggested_name"] == "Alpha-3"
    local.ok("POST", "/ui/create-project", {"project_id": project_id, "name": "Alpha", "description": " new ",
                                            "location": ""})
    assert local.ok("GET", f"/ui/projects/{project_id}") == {
        "project_id": project_id, "name": "Alpha", "description": "new", "priors_latency_tier": "MEDIUM",
        "prior_injection_disabled": False}

    refusals = [
        ("/ui/create-project", {"name": "   ", "location": ""}, 400, {"error": "Project name is required."}),
        ("/ui/create-project", {"name": "B", "location": str(tmp_path / "nowhere")}, 400,
         {"error": f"Directory does not exist: {tmp_path / 'nowhere'}"}),
        ("/ui/update-project", {"project_id": project_id, "name": "Alpha", "priors_latency_tier": "HIGH"}, 400,
         {"error": "Invalid priors latency tier."}),
        ("/ui/update-project", {"project_id": project_id, "name": "Alpha-2"}, 409,
         {"error": "A project named 'Alpha-2' already exists.", "suggested_name": "Alpha-2-2"}),
        ("/ui/update-project", {"project_id": "missing", "name": "X"}, 404, {"error": "Project not found."}),
        ("/ui/delete-project", {"project_id": project_id, "confirmation_name": "alpha"}, 400,
         {"error": "Name does not match."}),
    ]
    for path, body, status, answer in refusals:
        assert local.post(path, body) == (status, answer), (path, body)
    status, answer = local.post("/ui/create-project", {"location": ""})
    assert status == 422 and answer["detail"][0]["loc"] == ["body", "name"]

    updated = local.ok("POST", "/ui/update-project", {"project_id": project_id, "name": "Alpha", "priors_latency_tier": "low",
                                                      "prior_injection_disabled": True})
    assert updated["project"]["priors_latency_tier"] == "LOW" and updated["project"]["prior_injection_disabled"] is True

    listed = {p["project_id"]: p for p in local.ok("GET", "/ui/projects")["projects"]}
    assert listed[project_id]["locations"] == [{"path": str(folder), "valid": None}]
    assert listed[project_id]["num_runs"] == 0 and listed[project_id]["role"] is None

    assert local.ok("POST", "/ui/delete-project", {"project_id": project_id, "confirmation_name": "Alpha"}) == {"ok": True}
    assert not marker(folder).exists() and folder.exists()
    assert project_id not in {p["project_id"] for p in local.ok("GET", "/ui/projects")["projects"]}


def test_folders_resolve_to_projects_and_unlink_only_their_markers(local, tmp_path):
    root = tmp_path / "repo"
    (root / "src" / "deep").mkdir(parents=True)
    # A folder below a marked root answers the root.
    project_id = local.ok("POST", "/ui/create-project", {"name": "Repo", "location": str(root)})["project_id"]
    resolved = local.ok("POST", "/ui/projects/resolve-location", {"location": str(root / "src" / "deep")})
    assert (resolved["status"], resolved["project"]["project_id"], resolved["project_root"]) == (
        "existing", project_id, str(root))

    # A marker whose project the store lacks brings the project in under that id.
    foreign = tmp_path / "cloned"
    foreign.mkdir()
    marker(foreign).parent.mkdir()
    marker(foreign).write_text("0b5e2f7a-1111-4222-8333-944445555666\n")
    resolved = local.ok("POST", "/ui/projects/resolve-location", {"location": str(foreign)})
    assert resolved["project"] == {"project_id": "0b5e2f7a-1111-4222-8333-944445555666", "name": "cloned",
                                   "description": "", "priors_latency_tier": "MEDIUM",
                                   "prior_injection_disabled": False}

    plain = tmp_path / "plain"
    plain.mkdir()
    assert local.ok("POST", "/ui/projects/resolve-location", {"location": str(plain)}) == {
        "status": "missing", "location": str(plain), "suggested_name": "plain"}
    assert local.post("/ui/projects/resolve-location", {"location": str(tmp_path / "gone")}) == (
        400, {"error": f"Directory does not exist: {tmp_path / 'gone'}"})

    # Moving a location writes the marker into the new folder.
    moved = tmp_path / "moved"
    moved.mkdir()
    local.ok("POST", "/ui/update-project-location", {"project_id": project_id, "old_location": str(root),
                                                     "new_location": str(moved)})
    assert marker(moved).read_text().strip() == project_id
    assert local.ok("GET", f"/ui/projects/{project_id}/validate-locations") == {
        "locations": [{"path": str(moved), "valid": True}], "location_warning": False}

    # A path that is not one of the project's stored locations loses no marker.
    assert local.ok("POST", "/ui/delete-project-location", {"project_id": project_id, "location": str(root)}) == {"ok": True}
    assert marker(root).exists()
    # The last location of a project stays.
    assert local.post("/ui/delete-project-locations", {"project_id": project_id, "locations": [str(moved)]}) == (
        400, {"error": "Cannot remove all locations from a project. Delete the project instead."})
    local.ok("POST", "/ui/update-project-location", {"project_id": project_id, "old_location": "", "new_location": str(root)})
    assert local.ok("POST", "/ui/delete-project-locations", {"project_id": project_id, "locations": [str(moved), str(moved)]}) == {
        "ok": True, "deleted_count": 1}
    assert not marker(moved).exists() and marker(root).exists()
    assert local.ok("GET", f"/ui/projects/{project_id}/validate-locations")["location_warning"] is False
    marker(root).unlink()
    assert local.ok("GET", f"/ui/projects/{project_id}/validate-locations") == {
        "locations": [{"path": str(root), "valid": False}], "location_warning": True}


def test_a_folder_resolved_while_its_project_is_created_keeps_the_created_name(local, tmp_path):
    def resolve_while_creating(round_):
        folder = tmp_path / f"race-{round_}"
        marker(folder).parent.mkdir(parents=True)
        marker(folder).write_text(f"race-{round_}\n")
        start = threading.Barrier(2)

        def send(call):
            start.wait()
            call()
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(send, (
                lambda: local.ok("POST", "/ui/projects/resolve-location", {"location": str(folder)}),
                lambda: local.ok("POST", "/ui/create-project", {"project_id": f"race-{round_}", "name": f"Created {round_}",
                                                                "description": "Desc", "location": ""}))))
        stored = local.ok("GET", f"/ui/projects/race-{round_}")
        return stored["name"] == f"Created {round_}" and stored["description"] == "Desc"
    assert all(resolve_while_creating(round_) for round_ in range(40))


def test_tags_and_agent_tokens(local):
    project_id = local.ok("POST", "/ui/create-project", {"name": "Tags", "location": ""})["project_id"]
    tags = f"/ui/projects/{project_id}/tags"
    tag = local.ok("POST", tags, {"name": " slow ", "color": "#cf222e"})["tag"]
    assert (tag["name"], tag["color"]) == ("slow", "#cf222e")
    assert local.post(tags, {"name": "x", "color": "#ffffff"}) == (400, {"error": "Invalid tag color."})
    assert local.post(tags, {"name": "SLOW", "color": "#0969da"})[0] == 409
    assert local.post("/ui/projects/missing/tags", {"name": "x", "color": "#0969da"}) == (404, {"error": "Project not found."})
    assert local.ok("GET", tags) == {"tags": [tag]}
    assert local.post(tags + "/delete", {"tag_id": "nope"}) == (404, {"error": "Tag not found."})
    assert local.ok("POST", tags + "/delete", {"tag_id": tag["tag_id"]}) == {"ok": True}
    assert local.ok("GET", tags) == {"tags": []}

    agents = f"/ui/projects/{project_id}/agents"
    agent = local.ok("POST", agents, {"name": "  "})["agent"]
    assert agent["name"] == "Agent" and agent["token"].startswith("tarnel_") and agent["created_by_user_id"] is None
    listed = local.ok("GET", agents)["agents"]
    assert [a["agent_id"] for a in listed] == [agent["agent_id"]] and "token" not in listed[0]
    revoked = local.ok("POST", f"{agents}/{agent['agent_id']}/revoke")
    assert revoked["ok"] is True and revoked["agents"][0]["revoked_at"]


@pytest.fixture
def signed_in(serve):
    port = serve(TARNEL_AUTH_MODE="test-jwt", TARNEL_TEST_JWT_SECRET=JWT_SECRET)
    return {name: Ui(port, user_token(name)) for name in ("alice", "bob", "carol")} | {"anonymous": Ui(port)}


def test_signed_in_users_reach_only_their_projects(signed_in, tmp_path):
    alice, bob, carol = signed_in["alice"], signed_in["bob"], signed_in["carol"]
    for user in (alice, bob, carol):
        user.ok("GET", "/ui/projects")  # signs the user in, so the store knows it
    folder = tmp_path / "shared"
    folder.mkdir()
    project_id = alice.ok("POST", "/ui/create-project", {"name": "Shared", "location": str(folder)})["project_id"]
    # Outside local mode no marker is written into folders on the server's machine.
    assert not marker(folder).exists()
    assert alice.ok("GET", f"/ui/projects/{project_id}")["role"] == "admin"
    [entry] = alice.ok("GET", "/ui/projects")["projects"]
    assert (entry["role"], entry["locations"]) == ("admin", [{"path": str(folder), "valid": None}])

    # An id that names somebody else's project is no way into it.
    assert bob.post("/ui/create-project", {"project_id": project_id, "name": "Mine", "location": ""}) == (
        409, {"error": "A project with this id already exists."})
    assert bob.get(f"/ui/projects/{project_id}") == (404, {"detail": "Project not found."})
    assert bob.ok("GET", "/ui/projects") == {"projects": []}
    assert signed_in["anonymous"].get("/ui/projects") == (401, {"detail": "Missing bearer token."})
    # Names are unique only among the projects a user can see.
    bob.ok("POST", "/ui/create-project", {"name": "Shared", "location": ""})

    members = f"/ui/projects/{project_id}/members"
    assert alice.post(members, {"user_id": "nobody@example.com", "role": "viewer"}) == (404, {"error": "User not found."})
    assert alice.post(members, {"user_id": "bob@example.com", "role": "owner"}) == (400, {"error": "Invalid project role: 'owner'"})
    listed = alice.ok("POST", members, {"user_id": "bob@example.com", "role": "viewer"})["members"]
    assert {(m["user_id"], m["role"]) for m in listed} == {("alice", "admin"), ("bob", "viewer")}
    assert bob.ok("GET", f"/ui/projects/{project_id}")["role"] == "viewer"

    # Two users creating one id at the same moment: one gets it, the other is refused.
    for round_ in range(20):
        race_id = f"race-{round_}"
        start = threading.Barrier(2)

        def create(user):
            start.wait()
            return user.post("/ui/create-project", {"project_id": race_id, "name": race_id, "location": ""})[0], user
        with ThreadPoolExecutor(2) as pool:
            outcomes = sorted(pool.map(create, (carol, bob)), key=lambda outcome: outcome[0])
        assert [status for status, _ in outcomes] == [200, 409]
        race_members = outcomes[0][1].ok("GET", f"/ui/projects/{race_id}/members")["members"]
        assert [m["role"] for m in race_members] == ["admin"], race_members

    # A viewer reads but does not write or administer.
    assert bob.post(f"/ui/projects/{project_id}/tags", {"name": "x", "color": "#0969da"}) == (
        403, {"detail": "Project role is not sufficient."})
    assert bob.post(members, {"user_id": "carol", "role": "viewer"})[0] == 403
    assert bob.get(f"/ui/projects/{project_id}/agents")[0] == 403
    assert bob.post("/ui/update-project", {"project_id": project_id, "name": "Taken over"})[0] == 403

    # The last admin stays an admin; with a second admin the first may step down.
    assert alice.post(members, {"user_id": "alice", "role": "editor"}) == (400, {"error": "A project must have at least one admin."})
    assert alice.post(members + "/delete", {"user_id": "alice"}) == (400, {"error": "A project must have at least one admin."})
    alice.ok("POST", members, {"user_id": "bob", "role": "ADMIN"})
    alice.ok("POST", members, {"user_id": "alice", "role": "editor"})
    assert bob.ok("POST", members + "/delete", {"user_id": "alice"})["members"] == [
        m for m in bob.ok("GET", members)["members"]]
    assert alice.get(f"/ui/projects/{project_id}") == (404, {"detail": "Project not found."})

    agent = bob.ok("POST", f"/ui/projects/{project_id}/agents", {"name": "ci"})["agent"]
    assert agent["created_by_user_id"] == "bob"

    # Server-wide commands (a dialog on the server's desktop among them) are refused outside local mode.
    for path in ("/ui/clear", "/ui/shutdown", "/ui/pick-directory"):
        assert alice.post(path) == (403, {"detail": "Server-wide operations are disabled outside local mode."})
    assert alice.get("/ui/runs") == (400, {"error": "Enterprise mode requires project-scoped run queries."})


def test_signed_in_users_folders_are_theirs_not_the_servers(signed_in, tmp_path):
    alice, bob = signed_in["alice"], signed_in["bob"]
    bob.ok("GET", "/ui/projects")
    resolve = "/ui/projects/resolve-location"
    project_id = alice.ok("POST", "/ui/create-project", {"name": "Remote", "location": "/home/alice/remote"})["project_id"]

    # A folder below one of the caller's stored locations names its project.
    resolved = alice.ok("POST", resolve, {"location": "/home/alice/remote/src"})
    assert (resolved["status"], resolved["project"]["project_id"], resolved["project_root"]) == (
        "existing", project_id, "/home/alice/remote")

    # Whether a folder exists on the server, or holds a marker there, changes nothing.
    (tmp_path / "here").mkdir()
    marker(tmp_path / "marked").parent.mkdir(parents=True)
    marker(tmp_path / "marked").write_text("7d1f0c2e-aaaa-4bbb-8ccc-0123456789ab\n")
    for location, name in [(str(tmp_path / "here"), "here"), (str(tmp_path / "gone"), "gone"),
                           (str(tmp_path / "marked"), "marked"), ("work/agent", "agent"),
                           ("C:\\Users\\alice\\Agent\\", "Agent")]:
        assert alice.ok("POST", resolve, {"location": location}) == {
            "status": "missing", "location": location, "suggested_name": name}
    assert alice.get("/ui/projects/7d1f0c2e-aaaa-4bbb-8ccc-0123456789ab") == (404, {"detail": "Project not found."})

    # Moving a location records the new path as text: no disk check, no marker.
    move = {"project_id": project_id, "old_location": "/home/alice/remote"}
    for new_location in (str(tmp_path / "gone"), str(tmp_path / "here")):
        assert alice.ok("POST", "/ui/update-project-location", dict(move, new_location=new_location)) == {"ok": True}
        move["old_location"] = new_location
    assert not marker(tmp_path / "here").exists()
    assert alice.ok("GET", f"/ui/projects/{project_id}/validate-locations") == {
        "locations": [{"path": str(tmp_path / "here"), "valid": None}], "location_warning": False}

    # A stored location of a project the caller may no longer read gives no access to it.
    members = f"/ui/projects/{project_id}/members"
    alice.ok("POST", members, {"user_id": "bob", "role": "viewer"})
    bob.ok("POST", "/ui/update-project-location", {"project_id": project_id, "old_location": "",
                                                   "new_location": "/home/bob/remote"})
    assert bob.ok("POST", resolve, {"location": "/home/bob/remote"})["status"] == "existing"
    alice.ok("POST", members + "/delete", {"user_id": "bob"})
    assert bob.post(resolve, {"location": "/home/bob/remote"}) == (404, {"detail": "Project not found."})


def test_an_empty_marker_names_no_project(local, tmp_path):
    stored = tmp_path / "stored"
    (stored / "sub").mkdir(parents=True)
    project_id = local.ok("POST", "/ui/create-project", {"name": "Stored", "location": str(stored)})["project_id"]
    plain = tmp_path / "plain"
    plain.mkdir()
    for folder in (stored / "sub", plain):
        marker(folder).parent.mkdir()
        marker(folder).write_text("  \n")
    listed = {p["project_id"] for p in local.ok("GET", "/ui/projects")["projects"]}

    # It counts as no marker: the stored locations answer, then "missing".
    resolved = local.ok("POST", "/ui/projects/resolve-location", {"location": str(stored / "sub")})
    assert (resolved["status"], resolved["project"]["project_id"], resolved["project_root"]) == (
        "existing", project_id, str(stored))
    assert local.ok("POST", "/ui/projects/resolve-location", {"location": str(plain)}) == {
        "status": "missing", "location": str(plain), "suggested_name": "plain"}
    assert {p["project_id"] for p in local.ok("GET", "/ui/projects")["projects"]} == listed


@pytest.mark.parametrize("script, path", [
    ('echo "$@" > "$0.args"; echo "/picked/folder"', "/picked/folder"),
    ("exit 1", None),  # cancelled
    ("true", None),    # nothing chosen
])
def test_the_folder_picker_answers_what_the_desktop_dialog_chose(serve, tmp_path, script, path):
    tools = tmp_path / "bin"
    tools.mkdir()
    dialog = tools / "zenity"
    dialog.write_text(f"#!/bin/sh\n{script}\n")
    dialog.chmod(0o755)
    ui = Ui(serve(PATH=f"{tools}:/usr/bin:/bin"))
    assert ui.ok("POST", "/ui/pick-directory") == {"path": path}
    if path:
        assert (tools / "zenity.args").read_text().split() == ["--file-selection", "--directory",
                                                              "--title=Select", "Project", "Location"]


def test_without_a_desktop_dialog_the_folder_picker_answers_none(serve, tmp_path):
    ui = Ui(serve(PATH=str(tmp_path)))
    assert ui.ok("POST", "/ui/pick-directory") == {"path": None}
