"""Calls `quillmoor-desktop --stdio` from the test scripts: one run of the shell for a list of commands."""
import json
import subprocess


def stdio_replies(binary, calls, timeout=120):
    """Runs the --stdio shell once for a list of (cmd, args); returns the replies in order, each
    {"ok": value} or {"err": text} (a missing reply carries the end of the shell's error output)."""
    lines = "".join(json.dumps({"id": i, "cmd": c, "args": a}) + "\n" for i, (c, a) in enumerate(calls))
    out = subprocess.run([binary, "--stdio"], input=lines, capture_output=True, text=True, timeout=timeout)
    replies = {}
    for line in out.stdout.splitlines():
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if "id" in msg:
            replies[msg["id"]] = msg
    return [replies.get(i, {"err": "no reply: " + out.stderr[-2000:]}) for i in range(len(calls))]
