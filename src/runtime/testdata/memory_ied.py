#!/usr/bin/env python3
"""An in-memory IED simulator for the runtime's signal tests.

Attributes are kept by reference with a revision each. Ops:
  update_batch {"updates": [{"ref", "value"}]}   stores and answers {ref: value}
  update_guarded {"updates", "guard"}            the same when the guard's revision matches
  read {"ref"}                                   the value (answered after read_delay seconds)
  read_versioned {"ref"}                         {"value", "revision"}
  fake_config {...}                              attrs (initial values), fail_batch (the
                                                 n-th update_batch, 1-based, fails),
                                                 read_delay (seconds)
  fake_stats                                     {"batches": [sizes], "max_inflight": n,
                                                 "attrs": {...}, "reads": n}
  stop                                           ok, then exit
"""
import json
import struct
import sys
import threading
import time

lock = threading.Lock()
attrs = {}
revisions = {}
config = {"fail_batch": 0, "read_delay": 0.0}
batches = []
inflight = 0
max_inflight = 0
reads = 0


def write_frame(value):
    body = json.dumps(value, separators=(",", ":")).encode()
    with lock:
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


def ok(req, result):
    write_frame({"id": req["id"], "ok": True, "result": result})


def fail(req, message):
    write_frame({"id": req["id"], "ok": False, "error": message})


def store(updates):
    out = {}
    for u in updates:
        attrs[u["ref"]] = u["value"]
        revisions[u["ref"]] = revisions.get(u["ref"], 0) + 1
        out[u["ref"]] = u["value"]
    return out


def answer_read(req):
    global inflight, reads
    time.sleep(config["read_delay"])
    ref = req["ref"]
    with lock:
        inflight -= 1
        reads += 1
        known = ref in attrs
        value = attrs.get(ref)
    if known:
        ok(req, value)
    else:
        fail(req, "Unknown data attribute: " + ref)


def main():
    global inflight, max_inflight
    while True:
        (length,) = struct.unpack("<I", read_exactly(4))
        req = json.loads(read_exactly(length))
        op = req.get("op")
        if op == "stop":
            ok(req, None)
            sys.exit(0)
        elif op == "fake_config":
            with lock:
                for k, v in req.items():
                    if k == "attrs":
                        attrs.update(v)
                    elif k not in ("id", "op", "version"):
                        config[k] = v
            ok(req, None)
        elif op == "fake_stats":
            with lock:
                result = {"batches": list(batches), "max_inflight": max_inflight,
                          "attrs": dict(attrs), "reads": reads}
            ok(req, result)
        elif op == "update_batch":
            batches.append(len(req["updates"]))
            if len(batches) == config["fail_batch"]:
                fail(req, "scripted batch failure")
                continue
            ok(req, store(req["updates"]))
        elif op == "update_guarded":
            guard = req["guard"]
            if revisions.get(guard["ref"], 0) != guard["revision"]:
                fail(req, "Signal changed; stale pulse action cancelled")
                continue
            values = store(req["updates"])
            ok(req, {"values": values, "revision": revisions.get(guard["ref"], 0)})
        elif op == "read":
            with lock:
                inflight += 1
                max_inflight = max(max_inflight, inflight)
            threading.Thread(target=answer_read, args=(req,), daemon=True).start()
        elif op == "read_versioned":
            ok(req, {"value": attrs.get(req["ref"]), "revision": revisions.get(req["ref"], 0)})
        else:
            ok(req, None)


main()
