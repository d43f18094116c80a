#!/usr/bin/env python3
"""A stand-in IED simulator for the runtime's run tests.

Its behaviour comes from the model file that the start request names, read as JSON:
  {"refuse": "text"}        the start fails with that text
  {"values": {ref: value}}  the attributes it holds (reads of others fail as the worker does)
  {"read_error": "text"}    every read fails with that text
  {"reply": {...}}          keys merged into the start reply ("ip": null removes a key)
An empty or non-JSON model file is refused like the real parser does. Every request is
appended as one JSON line {"pid", "op", "body"} to the file named by TRV_FAKE_IED_LOG when set.
"""
import json
import os
import struct
import sys
import time

CAPS = ["versioned_updates", "atomic_control_feedback", "control_selection_events",
        "standard_controls", "goose_aware", "goose_bus", "typed_controls"]


def write(value):
    body = json.dumps(value, separators=(",", ":")).encode()
    sys.stdout.buffer.write(struct.pack("<I", len(body)) + body)
    sys.stdout.buffer.flush()


def read_exactly(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def log(req):
    path = os.environ.get("TRV_FAKE_IED_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "op": req.get("op"), "body": req}) + "\n")


def main():
    model = None
    values = {}
    while True:
        (length,) = struct.unpack("<I", read_exactly(4))
        req = json.loads(read_exactly(length))
        log(req)
        rid, op = req.get("id"), req.get("op")

        def ok(result=None):
            reply = {"id": rid, "ok": True}
            if result is not None:
                reply["result"] = result
            write(reply)

        def fail(text):
            write({"id": rid, "ok": False, "error": text})

        if op == "hello":
            ok({"ready": True})
        elif op == "start":
            try:
                with open(req["cfg"]) as f:
                    model = json.load(f)
            except Exception:
                fail("Native model parser rejected configuration")
                continue
            if req.get("edition") is None:
                fail("Invalid edition")
                continue
            if model.get("refuse"):
                fail(model["refuse"])
                continue
            values = dict(model.get("values", {}))
            reply = {"running": True, "ip": req["ip"], "port": req["port"], "goose": {"fake": True},
                     "capabilities": CAPS, "started_at": int(time.time() * 1000)}
            for k, v in model.get("reply", {}).items():
                if v is None:
                    reply.pop(k, None)
                else:
                    reply[k] = v
            ok(reply)
        elif op == "update_batch":
            out = {}
            for u in req["updates"]:
                values[u["ref"]] = u["value"]
                out[u["ref"]] = u["value"]
            ok(out)
        elif op == "read":
            if model and model.get("read_error"):
                fail(model["read_error"])
            elif req["ref"] in values:
                ok(values[req["ref"]])
            else:
                fail("Unknown data attribute: " + req["ref"])
        elif op == "stop":
            ok()
            sys.exit(0)
        else:
            ok()


main()
