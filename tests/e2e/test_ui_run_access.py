"""Who may read and change runs when users sign in (test-jwt mode), and the
server-wide clear in local mode."""

from ui_client import JWT_SECRET, Ui, keep_event_stream, serve, user_token, wait_for  # noqa: F401  (fixture)


def register(ui, project_id, name="road"):
    run_id = ui.ok("POST", "/runner/register", {"cwd": "/w", "command": "python a.py", "name": name,
                                                 "project_id": project_id})["run_id"]
    return run_id


def test_viewers_read_runs_and_editors_change_them(serve):
    port = serve(TARNEL_AUTH_MODE="test-jwt", TARNEL_TEST_JWT_SECRET=JWT_SECRET)
    alice, bob, carol = (Ui(port, user_token(name)) for name in ("alice", "bob", "carol"))
    for user in (bob, carol):
        user.ok("GET", "/ui/projects")
    project_id = alice.ok("POST", "/ui/create-project", {"name": "Team", "location": ""})["project_id"]
    alice.ok("POST", f"/ui/projects/{project_id}/members", {"user_id": "bob", "role": "viewer"})
    token = alice.ok("POST", f"/ui/projects/{project_id}/agents", {"name": "ci"})["agent"]["token"]
    runner = Ui(port, agent_token=token)
    run_id = register(runner, project_id)
    runner.ok("POST", "/runner/deregister", {"run_id": run_id})

    assert bob.ok("GET", f"/ui/run/{run_id}")["status"] == "finished"
    assert [r["run_id"] for r in bob.ok("GET", f"/ui/projects/{project_id}/runs")["finished"]] == [run_id]
    assert bob.get(f"/ui/run/{run_id[:8]}/log") == (404, {"error": f"Run not found: {run_id[:8]}"})
    assert carol.get(f"/ui/run/{run_id}") == (404, {"detail": "Project not found."})
    assert carol.get(f"/ui/projects/{project_id}/runs") == (404, {"detail": "Project not found."})
    assert alice.get("/ui/run/no-such-run") == (404, {"error": "Run not found: no-such-run"})

    writes = [("/ui/update-run-name", {"run_id": run_id, "name": "x"}),
              ("/ui/update-thumb-label", {"run_id": run_id, "thumb_label": True}),
              ("/ui/update-notes", {"run_id": run_id, "notes": "n"}),
              ("/ui/update-run-tags", {"run_id": run_id, "tag_ids": []}),
              ("/ui/delete-runs", {"run_ids": [run_id]})]
    for path, body in writes:
        assert bob.post(path, body) == (403, {"detail": "Project role is not sufficient."}), path
        assert carol.post(path, body) == (404, {"detail": "Project not found."}), path
    assert alice.post("/ui/update-run-tags", {"run_id": "no-such-run", "tag_ids": []}) == (
        404, {"error": "Run not found: no-such-run"})

    alice.ok("POST", f"/ui/projects/{project_id}/members", {"user_id": "bob", "role": "editor"})
    bob.ok("POST", "/ui/update-run-name", {"run_id": run_id, "name": "by bob"})
    assert alice.ok("GET", f"/ui/run/{run_id}")["name"] == "by bob"
    assert bob.ok("POST", "/ui/delete-runs", {"run_ids": [run_id]}) == {"ok": True, "deleted": 1}
    assert wait_for(lambda: alice.get(f"/ui/run/{run_id}") == (404, {"error": f"Run not found: {run_id}"}))


def test_clear_ends_live_runs_and_empties_the_store(serve):
    port = serve()
    ui = Ui(port)
    project_id = ui.ok("POST", "/ui/create-project", {"name": "Clear", "location": ""})["project_id"]
    run_id = register(ui, project_id)
    keep_event_stream(port, run_id)
    assert run_id in [r["run_id"] for r in ui.ok("GET", "/ui/runs")["runs"]]
    assert ui.ok("POST", "/ui/clear") == {"ok": True}
    assert ui.ok("GET", "/ui/runs") == {"type": "run_list", "runs": [], "has_more": False}
    # The live run ended with the clear: its later reports are refused, and nothing comes back.
    status, answer = ui.post("/runner/update-log", {"run_id": run_id, "log_text": "late"})
    assert (status, answer) == (409, {"detail": f"Run is not active: {run_id}"})
    assert ui.ok("GET", "/ui/runs")["runs"] == []
    assert ui.ok("GET", f"/ui/run/{run_id}")["name"] == ""
