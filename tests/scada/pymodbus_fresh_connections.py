"""A Modbus/TCP master (pymodbus) that, like one which retries, opens fresh connections.

Usage: pymodbus_fresh_connections.py PORT COUNT. Each connection reads holding register 102 of
unit 1 once, with a time-out of 2 s; prints "PASS n" or "FAIL n: detail" per connection and exits 0.
"""
import sys

from pymodbus.client import ModbusTcpClient

port = int(sys.argv[1])
for n in range(int(sys.argv[2])):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=2, retries=0)
    ok = client.connect()
    r = client.read_holding_registers(102, 1, slave=1) if ok else "no connection"
    good = ok and not r.isError() and r.registers == [7]
    print(("PASS %d" % n) if good else ("FAIL %d: %s" % (n, r)), flush=True)
    client.close()
