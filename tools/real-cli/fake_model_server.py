#!/usr/bin/env python3
"""A small stand-in for the model APIs behind the agent CLIs, on 127.0.0.1 only.

Answers, as server-sent event streams:
  POST /v1/messages   (Anthropic Messages API; the real `claude` CLI)
  POST /v1/responses  (OpenAI Responses API; the Codex CLI)
and GET/HEAD /v1/models with an empty list.

What the model says depends on the last user text:
  "[[bash]]"  -> a Bash / exec_command tool call running `echo hello-from-bash`; once the tool's result
                 comes back, "Done. The tool said: <result>"
  "[[compound]]"
              -> (Messages API) a Bash tool call running `echo hello-from-compound > compound.txt && cat
                 compound.txt`, which writes a file; once the tool's result comes back, "Done. The tool
                 said: <result>"
  "[[write:PATH]]"
              -> (Messages API) "I will write a file.", then a Write tool call creating PATH with
                 "written by the fake model\n"; once the tool's result comes back, "Done. The tool
                 said: <result>"
  "[[long]]"  -> (Messages API) one message of two long text blocks, streamed a word at a time: block
                 B (1 and 2) is "blockB-word1 blockB-word2 ... blockB-word300"; (Responses API) one
                 message of block 1's words, streamed a word at a time
  "[[escalate]]"
              -> (Responses API) an exec_command call running `echo hello-from-escalation` outside the
                 sandbox ("require_escalated"), which the app server puts to the user for approval; once
                 the tool's result comes back, "Done. The tool said: <result>"
  "[[ask]]"   -> (Responses API) a request_user_input call with one question (id "colour", options
                 "Red" and "Blue"); once the answer comes back, "Done. The tool said: <answer>"
  "[[patch:PATH]]"
              -> (Responses API) an apply_patch call adding the file PATH with "written by the fake model";
                 once the tool's result comes back, "Done. The tool said: <result>"
  "[[refuse]]"
              -> (Responses API) HTTP 400 with the JSON error body
                 {"error": {"message": "fake: this request is refused on purpose", ...}}
  "[[overloaded:N]]"
              -> the first N requests that carry this text are answered HTTP 529 "Overloaded" (Messages
                 API) or HTTP 503 (Responses API), which the CLIs retry; then the usual answer
  "[[drop:N]]"
              -> the first N requests that carry this text stream "Hello from the" and then close the
                 connection without ending the stream, which the CLIs retry; then the usual answer
  otherwise   -> "Hello from the fake model."
Messages API text is streamed a word at a time (each delta a word with the space before it).

Usage: fake_model_server.py --port-file FILE [--log REQUESTS.jsonl] [--port N] [--text-delay-ms N]
The chosen port is written to FILE once the server listens. --text-delay-ms paces streamed text: each
text delta goes out that long after the event before it (default 0), so that a reply is seen arriving.
Each request is appended to the log as one JSON line (method, path, model, roles, last user text,
whether a tool result came back, and for the Messages API the key it carried).
"""
import argparse
import itertools
import json
import os
import re
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_ids = itertools.count(1)
_log_lock = threading.Lock()
LOG_PATH = None
TEXT_DELAY = 0.0

TEXT_ANSWER = "Hello from the fake model."
BASH_COMMAND = "echo hello-from-bash"
COMPOUND_COMMAND = "echo hello-from-compound > compound.txt && cat compound.txt"
WRITE_CONTENT = "written by the fake model\n"
WRITE_MARK = re.compile(r"\[\[write:([^\]]+)\]\]")
PATCH_MARK = re.compile(r"\[\[patch:([^\]]+)\]\]")
LONG_WORDS = 300
ESCALATED_COMMAND = "echo hello-from-escalation"
REFUSAL = "fake: this request is refused on purpose"
OVERLOADED_MARK = re.compile(r"\[\[overloaded:(\d+)\]\]")
DROP_MARK = re.compile(r"\[\[drop:(\d+)\]\]")
DROPPED_TEXT = "Hello from the"
_failures_lock = threading.Lock()
_failures = {}  # (api, mark kind, last user text) -> failures served so far
QUESTION = {"id": "colour", "header": "Colour", "question": "Which colour should the test use?",
            "options": [{"label": "Red", "description": "The warm one."},
                        {"label": "Blue", "description": "The cool one."}]}


def long_reply_blocks():
    return [" ".join("block%d-word%d" % (b, n) for n in range(1, LONG_WORDS + 1)) for b in (1, 2)]


def text_block(index, text):
    """The stream events of one text block, a word (with the space before it) per delta."""
    events = [("content_block_start", {"type": "content_block_start", "index": index,
                                       "content_block": {"type": "text", "text": ""}})]
    for word in re.findall(r"\s*\S+", text):
        events.append(("content_block_delta", {"type": "content_block_delta", "index": index,
                                               "delta": {"type": "text_delta", "text": word}}))
    events.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
    return events


def tool_block(index, name, tool_input):
    encoded = json.dumps(tool_input)
    half = len(encoded) // 2
    return [
        ("content_block_start", {"type": "content_block_start", "index": index, "content_block": {
            "type": "tool_use", "id": next_id("toolu"), "name": name, "input": {}}}),
        ("content_block_delta", {"type": "content_block_delta", "index": index,
                                 "delta": {"type": "input_json_delta", "partial_json": encoded[:half]}}),
        ("content_block_delta", {"type": "content_block_delta", "index": index,
                                 "delta": {"type": "input_json_delta", "partial_json": encoded[half:]}}),
        ("content_block_stop", {"type": "content_block_stop", "index": index}),
    ]


def is_text_delta(name, data):
    if name == "response.output_text.delta":
        return True
    return name == "content_block_delta" and data.get("delta", {}).get("type") == "text_delta"


def next_id(prefix):
    return "%s_%024d" % (prefix, next(_ids))


def text_of(content):
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict):
            if block.get("type") in ("text", "input_text", "output_text"):
                out.append(block.get("text", ""))
            elif block.get("type") == "tool_result":
                out.append(text_of(block.get("content")))
    return "\n".join(out)


def failure_due(api, kind, mark, text):
    """True while fewer than the mark's count of failures of this kind were served for this text."""
    match = mark.search(text)
    if not match:
        return False
    key = (api, kind, text)
    with _failures_lock:
        served = _failures.get(key, 0)
        if served >= int(match.group(1)):
            return False
        _failures[key] = served + 1
        return True


def log_request(record):
    if not LOG_PATH:
        return
    with _log_lock:
        with open(LOG_PATH, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, sort_keys=True) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    # The key a request carries (tests check which key reached the provider).
    def _key(self):
        bearer = self.headers.get("authorization") or ""
        return self.headers.get("x-api-key") or (bearer[7:] if bearer.lower().startswith("bearer ") else None)

    def _body(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def _json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _sse(self, events, cut=False, request_id=None):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        if request_id:
            # The real API names each request; the CLI keeps it beside the message in its transcript.
            self.send_header("request-id", request_id)
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        for name, data in events:
            if TEXT_DELAY and is_text_delta(name, data):
                time.sleep(TEXT_DELAY)
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
            self.wfile.flush()
        if cut:
            # The stream ends mid-answer: the connection is reset rather than closed in order.
            time.sleep(0.2)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self.path.split("?")[0].rstrip("/").endswith("/v1/models"):
            self._json(200, {"data": [], "object": "list"})
        else:
            self._json(404, {"error": {"type": "not_found", "message": self.path}})

    def do_POST(self):
        path = self.path.split("?")[0]
        body = self._body()
        if path.endswith("/v1/messages"):
            self._messages(body)
        elif path.endswith("/v1/responses"):
            self._responses(body)
        elif path.endswith("/count_tokens"):
            self._json(200, {"input_tokens": 1})
        else:
            self._json(404, {"error": {"type": "not_found", "message": self.path}})

    # ---- Anthropic Messages ----

    def _messages(self, body):
        messages = body.get("messages") or []
        users = [m for m in messages if m.get("role") == "user"]
        last_user = users[-1] if users else {}
        content = last_user.get("content")
        has_tool_result = isinstance(content, list) and any(
            isinstance(b, dict) and b.get("type") == "tool_result" for b in content)
        last_text = text_of(content)
        log_request({"method": "POST", "path": self.path, "model": body.get("model"),
                     "roles": [m.get("role") for m in messages], "last_user_text": last_text[-2000:],
                     "user_texts": [text_of(m.get("content"))[-500:] for m in users],
                     "has_tool_result": has_tool_result, "key": self._key()})
        if not has_tool_result and failure_due("messages", "overloaded", OVERLOADED_MARK, last_text):
            self._json(529, {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})
            return
        model = body.get("model") or "claude-fake"
        if not body.get("stream"):
            # A request that does not ask for a stream (the settings page's connection test) gets one
            # JSON message, as the real API answers it.
            self._json(200, {"id": next_id("msg"), "type": "message", "role": "assistant", "model": model,
                             "content": [{"type": "text", "text": TEXT_ANSWER}], "stop_reason": "end_turn",
                             "stop_sequence": None, "usage": {"input_tokens": 8, "output_tokens": 4}})
            return
        start = {"type": "message_start", "message": {
            "id": next_id("msg"), "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 120, "output_tokens": 1, "cache_creation_input_tokens": 0,
                      "cache_read_input_tokens": 0}}}
        events = [("message_start", start)]
        if not has_tool_result and failure_due("messages", "drop", DROP_MARK, last_text):
            self._sse(events + text_block(0, DROPPED_TEXT)[:-1], cut=True)
            return
        write_mark = WRITE_MARK.search(last_text)
        if "[[bash]]" in last_text and not has_tool_result:
            events += tool_block(0, "Bash", {"command": BASH_COMMAND, "description": "Print a greeting"})
            stop = "tool_use"
        elif "[[compound]]" in last_text and not has_tool_result:
            events += tool_block(0, "Bash", {"command": COMPOUND_COMMAND, "description": "Write and print a greeting"})
            stop = "tool_use"
        elif write_mark and not has_tool_result:
            events += text_block(0, "I will write a file.")
            events += tool_block(1, "Write", {"file_path": write_mark.group(1), "content": WRITE_CONTENT})
            stop = "tool_use"
        elif "[[long]]" in last_text and not has_tool_result:
            for index, block in enumerate(long_reply_blocks()):
                events += text_block(index, block)
            stop = "end_turn"
        else:
            answer = ("Done. The tool said: " + last_text.strip()) if has_tool_result else TEXT_ANSWER
            events += text_block(0, answer)
            stop = "end_turn"
        events += [
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                               "usage": {"output_tokens": 12}}),
            ("message_stop", {"type": "message_stop"}),
        ]
        self._sse(events, request_id=next_id("req"))

    # ---- OpenAI Responses ----

    def _responses(self, body):
        items = body.get("input") or []
        last_user_text = ""
        has_tool_result = False
        for item in items:
            if item.get("type") in ("function_call_output", "custom_tool_call_output"):
                has_tool_result = True
                last_user_text = str(item.get("output", ""))
            elif item.get("role") == "user":
                has_tool_result = False
                last_user_text = text_of(item.get("content"))
        log_request({"method": "POST", "path": self.path, "model": body.get("model"),
                     "roles": [i.get("role") or i.get("type") for i in items],
                     "last_user_text": last_user_text[-2000:], "has_tool_result": has_tool_result,
                     "user_texts": [text_of(i.get("content"))[-500:] for i in items if i.get("role") == "user"],
                     "key": self._key()})
        if not has_tool_result and failure_due("responses", "overloaded", OVERLOADED_MARK, last_user_text):
            self._json(503, {"error": {"message": "Overloaded", "type": "server_error", "param": None,
                                       "code": "overloaded"}})
            return
        rid = next_id("resp")
        events = [("response.created", {"type": "response.created",
                                        "response": {"id": rid, "object": "response", "status": "in_progress"}})]
        call = None
        if not has_tool_result and failure_due("responses", "drop", DROP_MARK, last_user_text):
            mid = next_id("msg")
            partial = {"type": "message", "id": mid, "role": "assistant", "status": "in_progress", "content": []}
            events += [
                ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                "item": partial}),
                ("response.output_text.delta", {"type": "response.output_text.delta", "item_id": mid,
                                                "output_index": 0, "content_index": 0, "delta": DROPPED_TEXT}),
            ]
            self._sse(events, cut=True)
            return
        if "[[refuse]]" in last_user_text and not has_tool_result:
            self._json(400, {"error": {"message": REFUSAL, "type": "invalid_request_error", "param": None,
                                       "code": "refused_on_purpose"}})
            return
        if "[[bash]]" in last_user_text and not has_tool_result:
            call = ("exec_command", {"cmd": BASH_COMMAND})
        elif "[[escalate]]" in last_user_text and not has_tool_result:
            call = ("exec_command", {"cmd": ESCALATED_COMMAND, "sandbox_permissions": "require_escalated",
                                     "justification": "The test wants to see an approval request."})
        elif "[[ask]]" in last_user_text and not has_tool_result:
            call = ("request_user_input", {"questions": [QUESTION]})
        patch_mark = PATCH_MARK.search(last_user_text)
        if patch_mark and not has_tool_result:
            # apply_patch is a free-form tool: its input is the patch text itself.
            patch = "*** Begin Patch\n*** Add File: %s\n+%s*** End Patch\n" % (patch_mark.group(1), WRITE_CONTENT)
            item = {"type": "custom_tool_call", "id": next_id("ctc"), "call_id": next_id("call"),
                    "name": "apply_patch", "input": patch}
            events += [
                ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                "item": dict(item, input="")}),
                ("response.custom_tool_call_input.delta", {
                    "type": "response.custom_tool_call_input.delta", "item_id": item["id"], "output_index": 0,
                    "delta": patch}),
                ("response.custom_tool_call_input.done", {
                    "type": "response.custom_tool_call_input.done", "item_id": item["id"], "output_index": 0,
                    "input": patch}),
                ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                               "item": item}),
            ]
        elif call:
            name, arguments = call
            call = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"),
                    "name": name, "arguments": json.dumps(arguments)}
            events += [
                ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                "item": dict(call, arguments="")}),
                ("response.function_call_arguments.delta", {
                    "type": "response.function_call_arguments.delta", "item_id": call["id"], "output_index": 0,
                    "delta": call["arguments"]}),
                ("response.function_call_arguments.done", {
                    "type": "response.function_call_arguments.done", "item_id": call["id"], "output_index": 0,
                    "arguments": call["arguments"]}),
                ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                               "item": call}),
            ]
        else:
            answer = ("Done. The tool said: " + last_user_text.strip()) if has_tool_result else TEXT_ANSWER
            mid = next_id("msg")
            done_item = {"type": "message", "id": mid, "role": "assistant", "status": "completed",
                         "content": [{"type": "output_text", "text": answer, "annotations": []}]}
            pieces = [answer]
            if "[[long]]" in last_user_text and not has_tool_result:
                answer = long_reply_blocks()[0]
                done_item["content"][0]["text"] = answer
                pieces = re.findall(r"\s*\S+", answer)
            events.append(("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                          "item": dict(done_item, content=[], status="in_progress")}))
            for word in pieces:
                events.append(("response.output_text.delta", {"type": "response.output_text.delta", "item_id": mid,
                                                              "output_index": 0, "content_index": 0, "delta": word}))
            events.append(("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                                         "item": done_item}))
        events.append(("response.completed", {"type": "response.completed", "response": {
            "id": rid, "object": "response", "status": "completed",
            "usage": {"input_tokens": 120, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 12,
                      "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 132}}}))
        self._sse(events)


def main():
    global LOG_PATH, TEXT_DELAY
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--text-delay-ms", type=int, default=0)
    args = parser.parse_args()
    LOG_PATH = args.log
    TEXT_DELAY = args.text_delay_ms / 1000.0
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
