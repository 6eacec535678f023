#!/usr/bin/env python3
"""What hostile or careless clients cost the built-in web server, measured on a running
`quillmoor-desktop --headless` (on a fresh home and a free port) with raw sockets. Each scenario gets a
server of its own, so its peak resident size (VmHWM) is the scenario's:

  anonymous-bodies  40 connections without a cookie each announce and send a 32 MiB body to "/upload"
  tiny-values       one WebSocket message of 16 MiB made of empty objects
  unread-answers    a WebSocket client that asks for a run of 200 KB (its prompt) for 20 s and never reads
                    an answer
  silent-sockets    as many silent sockets from 127.0.0.1 as the server takes from one address, then a
                    signed-in browser's request; and how long a silent socket is kept
  whole-log         four browsers each read the whole log of a run of 100,000 events (20 MB) with
                    `get_bus_events`, two at once, then leave; and the resident size 3 s after they left

usage: tools/web-memory-check.py BINARY [SCENARIO...]
"""
import json
import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="qd-memory-")
        env = dict(os.environ, QUILLMOOR_HOME=self.home, HOME=self.home, CODEX_HOME=os.path.join(self.home, ".codex"),
                   RUST_LOG="warn", ALL_PROXY="http://127.0.0.1:9", NO_PROXY="127.0.0.1,localhost,::1")
        port = free_port()
        config = {"enabled": True, "port": port, "bind": "127.0.0.1", "allowed_origins": None, "tunnel_url": None}
        request = json.dumps({"id": 1, "cmd": "restart_web_server", "args": {"config": config}}) + "\n"
        subprocess.run([binary, "--stdio"], input=request.encode(), env=env, capture_output=True, timeout=60, check=True)
        self.proc = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode().strip()
        m = re.match(r"http://127\.0\.0\.1:(\d+)/login#token=(\w+)$", line)
        if not m:
            raise SystemExit(f"no login link: {line!r}")
        self.port, self.token = int(m.group(1)), m.group(2)

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) // 1024
        return 0

    def sign_in(self):
        body = json.dumps({"token": self.token})
        reply = raw_request(self.port, f"POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                       f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}")
        m = re.search(r"(?im)^set-cookie: (session=[^;]+)", reply)
        return m.group(1)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        subprocess.run(["rm", "-rf", self.home])


def raw_request(port, text, wait=10):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(text.encode())
        s.settimeout(wait)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except OSError:
            pass
        return out.decode(errors="replace")


class WebSocket:
    def __init__(self, port, cookie, receive_buffer=0):
        self.s = socket.socket()
        if receive_buffer:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.s.connect(("127.0.0.1", port))
        self.s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        f"Cookie: {cookie}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.s.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit(f"no upgrade: {head!r}")

    @staticmethod
    def frame(text):
        data = text.encode()
        n = len(data)
        # Masked with the key 0, which leaves the bytes as they are.
        if n < 126:
            head = bytes([0x81, 0x80 | n])
        elif n < 65536:
            head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
        return head + b"\0\0\0\0" + data

    def send(self, text):
        self.s.sendall(self.frame(text))

    def read_text(self, timeout=60):
        self.s.settimeout(timeout)

        def exact(n):
            out = b""
            while len(out) < n:
                chunk = self.s.recv(n - len(out))
                if not chunk:
                    raise EOFError
                out += chunk
            return out

        while True:
            b0, b1 = exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(exact(2), "big")
            elif n == 127:
                n = int.from_bytes(exact(8), "big")
            payload = exact(n)
            if b0 & 0x0F == 1:
                return payload.decode()
            if b0 & 0x0F == 8:
                raise EOFError


def anonymous_bodies(server):
    body_piece = b"A" * (1 << 20)

    def send_one():
        try:
            with socket.create_connection(("127.0.0.1", server.port)) as s:
                s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                          b"Content-Length: 33554432\r\n\r\n")
                for _ in range(32):
                    s.sendall(body_piece)
                s.settimeout(30)
                s.recv(4096)
        except OSError:
            pass

    threads = [threading.Thread(target=send_one) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {}


def tiny_values(server):
    ws = WebSocket(server.port, server.sign_in())
    text = '{"id":"tiny","method":"list_runs","params":{"v":[{}' + ",{}" * ((16 << 20) // 3 - 20) + "]}}"
    ws.send(text)
    reply = json.loads(ws.read_text())
    return {"reply": (reply.get("error") or "result")[:60]}


def unread_answers(server):
    project = os.path.join(server.home, "project")
    os.makedirs(project)
    ws = WebSocket(server.port, server.sign_in(), receive_buffer=4096)
    ws.send(json.dumps({"id": "run", "method": "start_run",
                        "params": {"prompt": "p" * 200000, "cwd": project, "agent": "claude"}}))
    run = json.loads(ws.read_text())["result"]["id"]
    ws.s.setblocking(False)
    request = WebSocket.frame(json.dumps({"id": "r", "method": "get_run", "params": {"id": run}}))
    sent = 0
    deadline = time.time() + 20
    pending = b""
    while time.time() < deadline:
        if not pending:
            pending = request * 256
        try:
            n = ws.s.send(pending)
            pending = pending[n:]
            sent += n
        except BlockingIOError:
            select.select([], [ws.s], [], 0.05)
        except OSError:
            break
    return {"request bytes taken": sent}


def silent_sockets(server):
    cookie = server.sign_in()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # As many as the server's per-address cap (a quarter of a quarter of its open-file limit), and more.
    with open(f"/proc/{server.proc.pid}/limits") as f:
        files = int(next(line for line in f if line.startswith("Max open files")).split()[3])
    per_address = max(min(files // 4, 4096) // 4, 4)
    held = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(per_address + 32)]
    time.sleep(0.5)
    poller = select.poll()
    for s in held:
        poller.register(s, select.POLLIN)
    taken = len(held) - len(poller.poll(0))
    reply = raw_request(server.port, f"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\nConnection: close\r\n\r\n", 5)
    first = select.poll()
    first.register(held[0], select.POLLIN)
    began = time.time()
    kept = time.time() - began if first.poll(150_000) else None
    for s in held:
        s.close()
    return {"silent sockets taken": taken, "signed-in request": reply.split("\r\n", 1)[0] or "no answer",
            "silent socket closed after s": None if kept is None else round(kept, 1)}


def whole_log(server):
    data = next(os.path.join(server.home, d) for d in (".da-deva-gui", ".vq-code-gui")
                if os.path.isdir(os.path.join(server.home, d)))
    run = "00000000-0000-4000-8000-000000000001"
    folder = os.path.join(data, "runs", run)
    os.makedirs(folder)
    with open(os.path.join(folder, "meta.json"), "w") as f:
        json.dump({"id": run, "prompt": "p", "cwd": "/tmp", "agent": "claude", "status": "completed",
                   "started_at": "2025-01-01T00:00:00.000Z"}, f)
    with open(os.path.join(folder, "events.jsonl"), "w") as f:
        for seq in range(1, 100001):
            event = {"run_id": run, "text": f"piece {seq} " + "x" * 100, "type": "message_delta"}
            f.write(json.dumps({"_bus": True, "event": event, "seq": seq, "ts": "2025-01-01T00:00:00.000Z"},
                               separators=(",", ":")) + "\n")
    cookie = server.sign_in()
    sizes = []

    def read_all():
        ws = WebSocket(server.port, cookie)
        ws.send(json.dumps({"id": "all", "method": "get_bus_events", "params": {"id": run}}))
        reply = ws.read_text(120)
        sizes.append(len(reply))
        ws.s.close()

    for _ in range(2):
        threads = [threading.Thread(target=read_all) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    time.sleep(3)
    return {"reply MB": round(max(sizes) / 1e6, 1), "replies": len(sizes), "rss after MB": server.status("VmRSS")}


SCENARIOS = {"anonymous-bodies": anonymous_bodies, "tiny-values": tiny_values, "unread-answers": unread_answers,
             "silent-sockets": silent_sockets, "whole-log": whole_log}


def main():
    binary = sys.argv[1]
    for name in sys.argv[2:] or SCENARIOS:
        server = Server(binary)
        try:
            time.sleep(1)
            start = server.status("VmRSS")
            began = time.time()
            facts = SCENARIOS[name](server)
            facts.update({"rss at start MB": start, "peak rss MB": server.status("VmHWM"),
                          "seconds": round(time.time() - began, 1)})
            print(name, json.dumps(facts), flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
