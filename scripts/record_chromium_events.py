#!/usr/bin/env python3
# Records the console and network events a real headless chromium sends while it loads a small
# local page that logs, throws and fetches, as JSON lines {"method", "params"} in arrival order.
# Used to refresh tests/tools/fixtures/chromium_events.jsonl:
#   scripts/record_chromium_events.py > tests/tools/fixtures/chromium_events.jsonl
import http.server, json, os, shutil, subprocess, sys, tempfile, threading, time

PAGE = b"""<!doctype html><html><head><script src="/app.js"></script></head>
<body><p>capture</p><img src="/missing.png"></body></html>"""
SCRIPT = b"""console.log("hello", 42, {a: 1});
console.warn("careful");
fetch("/data.json").then(r => r.json()).then(d => console.info("data", d.n));
setTimeout(() => { throw new Error("boom"); }, 10);"""

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body, kind, status = {"/": (PAGE, "text/html", 200), "/app.js": (SCRIPT, "text/javascript", 200),
                              "/data.json": (b'{"n": 7}', "application/json", 200)}.get(
            self.path, (b"not found", "text/plain", 404))
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/" % server.server_address[1]

to_r, to_w = os.pipe()
from_r, from_w = os.pipe()
profile = tempfile.mkdtemp()
args = ["chromium", "--headless", "--remote-debugging-pipe", "--disable-gpu", "--no-first-run",
        "--user-data-dir=" + profile]
if os.geteuid() == 0:
    args.append("--no-sandbox")
proc = subprocess.Popen(args, pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        preexec_fn=lambda: (os.dup2(to_r, 3), os.dup2(from_w, 4), os.setpgrp()))
os.close(to_r)
os.close(from_w)
buf = b""
next_id = 0

def send(method, params=None, session=None):
    global next_id
    next_id += 1
    msg = {"id": next_id, "method": method, "params": params or {}}
    if session:
        msg["sessionId"] = session
    os.write(to_w, json.dumps(msg).encode() + b"\0")
    return next_id

def read(deadline):
    global buf
    while b"\0" not in buf:
        if time.time() > deadline:
            return None
        chunk = os.read(from_r, 65536)
        if not chunk:
            return None
        buf += chunk
    msg, buf = buf.split(b"\0", 1)
    return json.loads(msg)

def reply(i, deadline):
    while True:
        m = read(deadline)
        if m is None or m.get("id") == i:
            return m

deadline = time.time() + 20
target = reply(send("Target.createTarget", {"url": "about:blank"}), deadline)["result"]["targetId"]
session = reply(send("Target.attachToTarget", {"targetId": target, "flatten": True}), deadline)["result"]["sessionId"]
reply(send("Runtime.enable", session=session), deadline)
reply(send("Network.enable", session=session), deadline)
send("Page.navigate", {"url": url}, session)
wanted = {"Runtime.consoleAPICalled", "Runtime.exceptionThrown", "Network.requestWillBeSent",
          "Network.responseReceived", "Network.loadingFinished", "Network.loadingFailed"}
end = time.time() + 3
while time.time() < end:
    m = read(end)
    if m is None:
        break
    if m.get("sessionId") == session and m.get("method") in wanted:
        print(json.dumps({"method": m["method"], "params": m["params"]}, sort_keys=True))
os.killpg(proc.pid, 9)
proc.wait()
shutil.rmtree(profile, ignore_errors=True)
server.shutdown()
