#!/usr/bin/env python3
"""A stand-in worker for the engine side's tests.

Workers get no arguments, so the behaviour comes from the JSON file named by the environment
variable TRV_FAKE_WORKER: {"start": [action...], "ops": {"<op>" or "*": [action...]}}.
Actions (objects, run in order for each request of that op):
  {"reply": {...}}        the object with the request's id set (unless it has "id" itself)
  {"reply_later": {...}, "after": s}  the same from a thread after s seconds
  {"echo": true}          ok, with the request's body text as result
  {"echo_request": true}  ok, with the request object as result
  {"result_with_request": {...}}  ok, with the object plus "request": the request as result
  {"echo_updates": true}  ok, with {ref: value} of the request's "updates" as result
  {"event": {...}}        an event frame
  {"flood": {...}, "count": n, "pad": k}  n event frames at once, each the object with "n": its
                          number (1..n) and "pad": k spaces
  {"raw": "hex"}          bytes on standard output as they are
  {"stderr": "hex"}       bytes on standard error
  {"sleep": s}            pause
  {"exit": code}          end at once with the code
  {"hang": true}          sleep for ever
  {"grow": mib}           hold mib MiB more of touched memory, 1 MiB every 5 ms
  {"close_stdin": true}   close standard input and sleep for ever (never read again)
When TRV_FAKE_LOG names a file, every request is appended to it as one JSON line.
Without a rule, "stop" replies ok and exits 0 and any other op replies ok without result.
"""
import json
import os
import struct
import sys
import threading
import time

out_lock = threading.Lock()
held = []


def write_frame(value):
    body = json.dumps(value, separators=(",", ":")).encode()
    with out_lock:
        sys.stdout.buffer.write(struct.pack("<I", len(body)) + body)
        sys.stdout.buffer.flush()


def write_raw(data):
    with out_lock:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


def read_exactly(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def with_id(reply, req):
    reply = dict(reply)
    reply.setdefault("id", req.get("id"))
    return reply


def run(actions, req, body):
    for a in actions:
        if "reply" in a:
            write_frame(with_id(a["reply"], req))
        elif "reply_later" in a:
            r = with_id(a["reply_later"], req)
            t = threading.Timer(a.get("after", 0), write_frame, (r,))
            t.daemon = True
            t.start()
        elif "echo" in a:
            write_frame({"id": req.get("id"), "ok": True, "result": body.decode()})
        elif "echo_request" in a:
            write_frame({"id": req.get("id"), "ok": True, "result": req})
        elif "echo_updates" in a:
            result = {u["ref"]: u.get("value") for u in req.get("updates", [])}
            write_frame({"id": req.get("id"), "ok": True, "result": result})
        elif "result_with_request" in a:
            result = dict(a["result_with_request"])
            result["request"] = req
            write_frame({"id": req.get("id"), "ok": True, "result": result})
        elif "event" in a:
            write_frame(a["event"])
        elif "flood" in a:
            pad = " " * a.get("pad", 0)
            for n in range(1, a["count"] + 1):
                write_frame(dict(a["flood"], n=n, pad=pad))
        elif "raw" in a:
            write_raw(bytes.fromhex(a["raw"]))
        elif "stderr" in a:
            sys.stderr.buffer.write(bytes.fromhex(a["stderr"]))
            sys.stderr.buffer.flush()
        elif "sleep" in a:
            time.sleep(a["sleep"])
        elif "exit" in a:
            sys.stdout.flush()
            os._exit(a["exit"])
        elif "close_stdin" in a:
            os.close(0)
            while True:
                time.sleep(3600)
        elif "grow" in a:
            for _ in range(a["grow"]):
                held.append(b"\x01" * (1 << 20))
                time.sleep(0.005)
        elif "hang" in a:
            while True:
                time.sleep(3600)


def main():
    script = {}
    if os.environ.get("TRV_FAKE_WORKER"):
        with open(os.environ["TRV_FAKE_WORKER"]) as f:
            script = json.load(f)
    ops = script.get("ops", {})
    run(script.get("start", []), {}, b"")
    while True:
        (length,) = struct.unpack("<I", read_exactly(4))
        body = read_exactly(length)
        req = json.loads(body)
        if os.environ.get("TRV_FAKE_LOG"):
            with open(os.environ["TRV_FAKE_LOG"], "a") as log:
                log.write(json.dumps(req) + "\n")
        op = req.get("op")
        actions = ops.get(op, ops.get("*"))
        if actions is None:
            if op == "stop":
                write_frame({"id": req.get("id"), "ok": True})
                sys.exit(0)
            actions = [{"reply": {"ok": True}}]
        run(actions, req, body)


main()
