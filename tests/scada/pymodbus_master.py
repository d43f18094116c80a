"""An independent Modbus/TCP master (pymodbus) against tavrin_gateway.

Usage: pymodbus_master.py PORT. Prints one line per check, "PASS name" or "FAIL name: detail",
and exits 0. The gateway serves the points that scada_peer_test.cpp starts it with; the test
answers every forwarded command with ok, except for the point "blocked".
"""
import socket
import struct
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

port = int(sys.argv[1])
client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
client.connect()


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)


def exception_code(response):
    return response.exception_code if isinstance(response, ExceptionResponse) else None


r = client.read_holding_registers(100, 2, slave=1)
check("fc3 float", not r.isError() and r.registers == [0x3FC0, 0x0000], r)
r = client.read_input_registers(102, 1, slave=1)
check("fc4 step position", not r.isError() and r.registers == [7], r)
r = client.read_discrete_inputs(3, 1, slave=1)
check("fc2 single", not r.isError() and r.bits[0], r)
r = client.read_coils(5, 1, slave=1)
check("fc1 before write", not r.isError() and not r.bits[0], r)
r = client.write_coil(5, True, slave=1)
check("fc5 operated", not r.isError(), r)
r = client.read_coils(5, 1, slave=1)
check("fc1 after write", not r.isError() and r.bits[0], r)
r = client.write_coils(5, [False, True], slave=1)
check("fc15 refused by the main program", exception_code(r) == 4, r)
r = client.write_register(200, 0xFFFF, slave=1)
check("fc6 operated", not r.isError(), r)
r = client.write_registers(202, [0x4148, 0x0000], slave=1)
check("fc16 operated", not r.isError(), r)
r = client.read_holding_registers(200, 1, slave=1)
check("fc3 reads back the set point", not r.isError() and r.registers == [0xFFFF], r)
r = client.read_holding_registers(300, 1, slave=1)
check("exception 2", exception_code(r) == 2, r)
r = client.read_holding_registers(0, 126, slave=1)
check("exception 3", exception_code(r) == 3, r)
r = client.write_register(202, 1, slave=1)
check("exception 3 on half a two-register set point", exception_code(r) == 3, r)
r = client.write_coil(7, True, slave=1)
check("exception 1 on a monitor-only point", exception_code(r) == 1, r)
r = client.read_holding_registers(100, 1, slave=7)
check("exception 11 for another unit", exception_code(r) == 11, r)
r = client.read_holding_registers(100, 1, slave=0)
check("unit 0 is served", not r.isError(), r)
client.close()

# The transaction id of a raw request comes back unchanged.
with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
    s.sendall(struct.pack(">HHHBBHH", 0xBEEF, 0, 6, 1, 3, 100, 1))
    answer = s.recv(64)
    check("transaction echo", answer[:2] == b"\xbe\xef" and answer[7] == 3, answer.hex())

# Four masters are served; the fifth is closed without an answer.
import time
time.sleep(0.3)  # the earlier connections end on the server side first
held = [ModbusTcpClient("127.0.0.1", port=port, timeout=2) for _ in range(4)]
for c in held:
    c.connect()
ok = all(not c.read_holding_registers(100, 1, slave=1).isError() for c in held)
check("four masters at once", ok)
with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
    s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 100, 1))
    try:
        data = s.recv(64)
    except ConnectionResetError:
        data = b""
    check("the fifth master is refused", data == b"", data.hex())
for c in held:
    c.close()
