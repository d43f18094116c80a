"""A pymodbus master upstream of the station gateway in the converter role.

Usage: pymodbus_converter.py GATEWAY_PORT DEVICE_PORT. Prints "PASS name" or "FAIL name: detail"
per check. The device is pymodbus_device.py: holding registers 10..19 hold 1000 + the address,
coils 0..9 alternate ON/OFF. Upstream the gateway serves the device's registers at their own
addresses where they are free (a register as an int32 over two), its coils as discrete inputs, and a route from upstream coil 20 to device coil 3.
Values follow within the master's poll and the syncer's pacing, so checks retry for a while.
"""
import sys
import time

from pymodbus.client import ModbusTcpClient

gateway_port, device_port = int(sys.argv[1]), int(sys.argv[2])
upstream = ModbusTcpClient("127.0.0.1", port=gateway_port, timeout=5)
device = ModbusTcpClient("127.0.0.1", port=device_port, timeout=5)
upstream.connect()
device.connect()


def bits(r, n):
    return r.bits[:n]


def check(name, read, want):
    got = None
    for _ in range(100):
        r = read()
        got = r if r.isError() else (r.registers if hasattr(r, "registers") else bits(r, len(want)))
        if got == want:
            break
        time.sleep(0.1)
    print(("PASS " if got == want else "FAIL ") + name + ("" if got == want else ": " + str(got)),
          flush=True)


# An integer point is served as an int32 in two registers, high word first.
check("device register upstream", lambda: upstream.read_holding_registers(10, 2, slave=1),
      [0, 1010])
check("device coils upstream", lambda: upstream.read_discrete_inputs(0, 4, slave=1),
      [True, False, True, False])
check("device coil 3 starts off", lambda: device.read_coils(3, 1, slave=1), [False])
r = upstream.write_coil(20, True, slave=1)
print(("FAIL routed coil write: " + str(r)) if r.isError() else "PASS routed coil write",
      flush=True)
check("the route reached the device", lambda: device.read_coils(3, 1, slave=1), [True])
check("the device's new state upstream", lambda: upstream.read_discrete_inputs(3, 1, slave=1),
      [True])
upstream.close()
device.close()
