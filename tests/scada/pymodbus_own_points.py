"""A pymodbus master against the station gateway serving own points.

Usage: pymodbus_own_points.py PORT STEP. Prints "PASS name" or "FAIL name: detail" per check.
STEP "before": the saved values are served and the coil is written (own:3 drives own:1).
STEP "after": the written coil and the status it drives are served, and the value typed in on
the page (own:2 = 2.5) reaches the master. Values follow within the syncer's pacing, so each
check retries for a few seconds.
"""
import sys
import time

from pymodbus.client import ModbusTcpClient

port, step = int(sys.argv[1]), sys.argv[2]
client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
client.connect()


def check(name, read, want):
    got = None
    for _ in range(50):
        r = read()
        got = r if r.isError() else (r.registers if hasattr(r, "registers") else r.bits[:1])
        if got == want:
            break
        time.sleep(0.1)
    print(("PASS " if got == want else "FAIL ") + name + ("" if got == want else ": " + str(got)),
          flush=True)


if step == "before":
    check("own status off", lambda: client.read_discrete_inputs(3, 1, slave=1), [False])
    check("own float", lambda: client.read_holding_registers(100, 2, slave=1), [0x3FC0, 0])
    check("own command off", lambda: client.read_coils(5, 1, slave=1), [False])
    r = client.write_coil(5, True, slave=1)
    print(("FAIL coil write: " + str(r)) if r.isError() else "PASS coil write", flush=True)
else:
    check("own command on", lambda: client.read_coils(5, 1, slave=1), [True])
    check("own status driven on", lambda: client.read_discrete_inputs(3, 1, slave=1), [True])
    check("typed-in float", lambda: client.read_holding_registers(100, 2, slave=1), [0x4020, 0])
client.close()
