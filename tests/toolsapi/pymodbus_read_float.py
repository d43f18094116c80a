"""Reads a float32 (two holding registers, high word first) from the gateway with pymodbus.

Usage: pymodbus_read_float.py PORT ADDRESS WANT. Prints "PASS" once the value equals WANT, else
"FAIL" with the last value read; the gateway takes typed-in values within its syncer's pacing,
so the read is retried for a few seconds.
"""
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient

port, address, want = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
if not client.connect():
    print("FAIL no connection", flush=True)
    sys.exit(1)
got = None
for _ in range(50):
    r = client.read_holding_registers(address, 2, slave=1)
    if not r.isError():
        got = struct.unpack(">f", struct.pack(">HH", *r.registers))[0]
        if got == want:
            break
    time.sleep(0.1)
client.close()
print("PASS" if got == want else "FAIL " + str(got), flush=True)
