#!/usr/bin/env python3
"""Prepares a fresh home for the page checks (tools/ui-pages-check.mjs): a project that is a git
repository with a committed, then changed file, a 2 MB log, a Markdown file with a project image and a
memory file; a Claude transcript and a Codex rollout of the real CLIs (tests/fixtures/cli_import) moved
into the project, imported through `quillmoor-desktop --stdio` as runs of both agents; a usage corpus
of both agents (tests/fixtures/usage) for the global usage scan; 55 stored runs more, so that the
history page has a second page; and one agent team with members, tasks and inbox messages.

  ui-pages-home.py <quillmoor-desktop> <home> <codex home>     prints the project folder
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import uuid
from datetime import datetime, timedelta, timezone

from qd_stdio import stdio_replies

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
# A one-pixel PNG.
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def git(project, *args):
    subprocess.run(["git", "-c", "user.name=Test", "-c", "user.email=test@example.test", *args], cwd=project,
                   check=True, capture_output=True, timeout=60)


def make_project(home):
    project = os.path.join(home, "project")
    os.makedirs(project)
    write(os.path.join(project, "src", "main.py"), "def main():\n    print('hello')\n\n\nmain()\n")
    write(os.path.join(project, "README.md"), "# Demo project\n\nA picture: ![pixel](docs/pixel.png)\n")
    write(os.path.join(project, "docs", "pixel.png"), PIXEL, "wb")
    write(os.path.join(project, "CLAUDE.md"), "# Project memory\n\nUse tabs.\n")
    git(project, "init", "-q")
    git(project, "add", "-A")
    git(project, "commit", "-q", "-m", "start")
    # The change the diff view shows, and a log too large to load.
    write(os.path.join(project, "src", "main.py"), "def main():\n    print('hello, world')\n\n\nmain()\n")
    write(os.path.join(project, "build.log"), ("x" * 99 + "\n") * 20_000)
    return project


def place_transcripts(home, codex_home, project):
    claude_dir = os.path.join(home, ".claude", "projects", project.replace("/", "-"))
    for name in os.listdir(os.path.join(FIXTURES, "cli_import", "claude")):
        text = open(os.path.join(FIXTURES, "cli_import", "claude", name)).read().replace("/WORK", project)
        write(os.path.join(claude_dir, name), text)
    for name in os.listdir(os.path.join(FIXTURES, "cli_import", "codex")):
        text = open(os.path.join(FIXTURES, "cli_import", "codex", name)).read().replace("/WORK", project)
        write(os.path.join(codex_home, "sessions", "2026", "12", "15", name), text)
    # More days of both agents' usage.
    shutil.copytree(os.path.join(FIXTURES, "usage", "claude", "projects"), os.path.join(home, ".claude", "projects"),
                    dirs_exist_ok=True)
    shutil.copytree(os.path.join(FIXTURES, "usage", "codex", "sessions"), os.path.join(codex_home, "sessions"),
                    dirs_exist_ok=True)


def desktop(binary, calls):
    result = []
    for (cmd, _), reply in zip(calls, stdio_replies(binary, calls)):
        if "ok" not in reply:
            sys.exit(f"{cmd}: {reply.get('err')}")
        result.append(reply["ok"])
    return result


def import_sessions(binary, project):
    # A user who finished the first-start setup: the setup wizard stays closed.
    desktop(binary, [("update_user_settings", {"patch": {"onboarding_completed": True}})])
    for agent in ("claude", "codex"):
        found = desktop(binary, [("discover_cli_sessions", {"cwd": project, "agent": agent})])[0]
        sessions = found["sessions"]
        if len(sessions) != 1:
            sys.exit(f"{agent}: expected one session to import, found {found}")
        desktop(binary, [("import_cli_session", {"sessionId": sessions[0]["sessionId"], "cwd": project, "agent": agent})])


def stored_runs(home, project, count):
    runs = os.path.join(home, ".da-deva-gui", "runs")
    start = datetime(2026, 11, 1, 9, 0, tzinfo=timezone.utc)
    for i in range(count):
        run_id = str(uuid.UUID(int=0x5000 + i, version=4))
        at = start + timedelta(hours=i)
        meta = {
            "id": run_id,
            "prompt": f"Stored task number {i}",
            "cwd": project,
            "agent": "claude" if i % 2 else "codex",
            "status": "failed" if i == 0 else "completed",
            "started_at": at.isoformat().replace("+00:00", "Z"),
            "ended_at": (at + timedelta(minutes=3)).isoformat().replace("+00:00", "Z"),
        }
        write(os.path.join(runs, run_id, "meta.json"), json.dumps(meta))
        write(os.path.join(runs, run_id, "events.jsonl"), "".join(json.dumps(line) + "\n" for line in turns_of(i, run_id, at)))


def turns_of(i, run_id, at):
    """The history page's cases among the stored runs: the first failed, the second (a Claude run on the
    agent's default model) failed a turn and went on well."""
    def bus(seq, event):
        ts = (at + timedelta(seconds=seq)).isoformat().replace("+00:00", "Z")
        return {"_bus": True, "seq": seq, "ts": ts, "event": {"run_id": run_id, **event}}
    state = lambda s, error=None: {"type": "run_state", "state": s, **({"error": error} if error else {})}
    usage = lambda cost: {"type": "usage_update", "input_tokens": 10, "output_tokens": 2, "total_cost_usd": cost,
                          "cost_available": True}
    if i == 0:
        events = [state("running"), usage(0.4), state("failed", "model overloaded")]
    elif i == 1:
        events = [{"type": "session_init", "session_id": "s1", "model": "claude-sonnet-4-6", "tools": [], "cwd": "/"},
                  state("running"), state("idle", "stream dropped"), state("running"), usage(0.25), state("idle")]
    else:
        events = []
    return [bus(n + 1, e) for n, e in enumerate(events)]


def make_team(home):
    team = os.path.join(home, ".claude", "teams", "alpha")
    tasks = os.path.join(home, ".claude", "tasks", "alpha")
    config = {
        "name": "alpha",
        "description": "Ships the parser",
        "createdAt": 1797300000000,
        "leadAgentId": "lead@alpha",
        "members": [
            {"agentId": "lead@alpha", "name": "team-lead", "model": "claude-opus-4", "joinedAt": 1797300000000,
             "cwd": "/work/alpha", "backendType": "in-process", "isActive": True},
            {"agentId": "parser@alpha", "name": "parser", "model": "claude-sonnet-4", "joinedAt": 1797300100000,
             "cwd": "/work/alpha", "backendType": "tmux", "planModeRequired": True, "prompt": "Write the parser"},
        ],
    }
    write(os.path.join(team, "config.json"), json.dumps(config))
    write(os.path.join(team, "inboxes", "team-lead.json"), json.dumps([
        {"from": "parser", "text": json.dumps({"type": "task_completed", "taskId": "1"}), "timestamp": "2026-12-15T06:00:00Z"},
        {"from": "parser", "text": "The tokenizer is done.", "timestamp": "2026-12-15T05:00:00Z"},
    ]))
    write(os.path.join(team, "inboxes", "parser.json"), json.dumps([
        {"from": "team-lead", "text": json.dumps({"type": "task_assignment", "taskId": "2"}), "timestamp": "2026-12-15T05:30:00Z"},
    ]))
    write(os.path.join(tasks, "1.json"), json.dumps({"id": "1", "subject": "Tokenizer", "description": "Split the input",
                                                     "status": "completed", "owner": "parser", "blocks": ["2"]}))
    write(os.path.join(tasks, "2.json"), json.dumps({"id": "2", "subject": "Grammar", "description": "Write the grammar rules",
                                                     "status": "in_progress", "owner": "parser", "blockedBy": ["1"],
                                                     "activeForm": "Writing the grammar"}))
    write(os.path.join(tasks, "3.json"), json.dumps({"id": "3", "subject": "Docs", "status": "pending"}))


def main():
    binary, home, codex_home = sys.argv[1:4]
    project = make_project(home)
    place_transcripts(home, codex_home, project)
    import_sessions(binary, project)
    stored_runs(home, project, 55)
    make_team(home)
    print(project)


main()
