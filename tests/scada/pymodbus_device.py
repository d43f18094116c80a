"""A Modbus/TCP device (pymodbus) with a sparse register map, for tavrin_master's tests.

Usage: pymodbus_device.py PORT. Holding registers 10..19 hold 1000 + the address, 100..101 hold
the float 12.5 high word first; coils 0..9 alternate ON/OFF; every other address is refused
with exception 2. Serves until killed.
"""
import sys

from pymodbus.datastore import (ModbusServerContext, ModbusSlaveContext,
                                ModbusSparseDataBlock)
from pymodbus.server import StartTcpServer

port = int(sys.argv[1])
holding = {a: 1000 + a for a in range(10, 20)}
holding.update({100: 0x4148, 101: 0x0000})
coils = {a: a % 2 == 0 for a in range(10)}
device = ModbusSlaveContext(
    di=ModbusSparseDataBlock({0: 0}),
    co=ModbusSparseDataBlock(coils),
    hr=ModbusSparseDataBlock(holding),
    ir=ModbusSparseDataBlock({0: 0}),
    zero_mode=True,
)
StartTcpServer(context=ModbusServerContext(slaves=device, single=True),
               address=("127.0.0.1", port))
