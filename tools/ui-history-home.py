#!/usr/bin/env python3
# Writes one finished claude run of N stored events into a data folder, the way the program records
# runs: turns of a prompt ("turn {n}"), streamed text completed by the whole message (as the agents
# send it), a tool call, every tenth turn a sub-agent; the newest turn's tool output is 200 KiB (the
# history store keeps its head), and its sub-agent said "sub-agent step {n}". Prints the run's id.
#   ui-history-home.py <data folder> <events>
import json, sys, uuid

data, events = sys.argv[1], int(sys.argv[2])
run = str(uuid.uuid4())
folder = f"{data}/runs/{run}"
import os
os.makedirs(folder, mode=0o700)
with open(f"{folder}/meta.json", "w") as f:
    json.dump({"id": run, "prompt": "turn 1", "cwd": "/tmp", "agent": "claude", "status": "completed",
               "started_at": "2026-03-01T09:15:27.123Z"}, f)
TS = "2026-03-01T09:15:27.123Z"
per_turn = 20
turns = events // per_turn
big = "".join(f"line {i:06d} of the long output\n" for i in range(7000))
seq = 0
with open(f"{folder}/events.jsonl", "w") as out:
    def emit(event):
        global seq
        seq += 1
        out.write(json.dumps({"_bus": True, "event": event, "seq": seq, "ts": TS}, separators=(",", ":")) + "\n")
    for turn in range(1, turns + 1):
        last = turn == turns
        emit({"type": "user_message", "run_id": run, "text": f"turn {turn}", "uuid": f"u{turn}"})
        emit({"type": "run_state", "run_id": run, "state": "running"})
        parts = [f"answer {turn} part {k}. " for k in range(6)]
        for part in parts:
            emit({"type": "message_delta", "run_id": run, "text": part})
        emit({"type": "message_complete", "run_id": run, "message_id": f"m{turn}", "text": "".join(parts)})
        tool = f"t{turn}"
        emit({"type": "tool_start", "run_id": run, "tool_name": "Read", "tool_use_id": tool, "input": {"file_path": f"/src/f{turn}.py"}})
        emit({"type": "tool_end", "run_id": run, "tool_use_id": tool, "status": "success", "output": big if last else f"read {turn}"})
        if turn % 10 == 0 or last:
            task = f"task{turn}"
            emit({"type": "tool_start", "run_id": run, "tool_name": "Task", "tool_use_id": task, "input": {"prompt": f"look {turn}"}})
            steps = [f"sub-agent step {turn}"] * 2
            for step in steps:
                emit({"type": "message_delta", "run_id": run, "parent_tool_use_id": task, "text": step})
            emit({"type": "message_complete", "run_id": run, "parent_tool_use_id": task, "text": "".join(steps)})
            emit({"type": "tool_end", "run_id": run, "tool_use_id": task, "status": "success", "output": "done"})
        while seq < turn * per_turn - 2:
            emit({"type": "raw", "run_id": run, "source": "claude_system", "data": {"type": "system", "subtype": "status"}})
        emit({"type": "usage_update", "run_id": run, "input_tokens": 10, "output_tokens": 5})
        emit({"type": "run_state", "run_id": run, "state": "idle"})
print(json.dumps({"run": run, "turns": turns, "events": seq, "bigOutput": len(big)}))
