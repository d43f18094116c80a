"""A Modbus/TCP device (pymodbus) that writes down every coil write, for the master service's
end-to-end test.

Usage: pymodbus_recording_device.py PORT LOG. Holding registers 10..19 hold 1000 + the address
and coils 0..9 alternate ON/OFF; every other address is refused with exception 2. Each coil
write appends "coil ADDRESS VALUE" to LOG. Serves until killed.
"""
import sys

from pymodbus.datastore import (ModbusServerContext, ModbusSlaveContext,
                                ModbusSparseDataBlock)
from pymodbus.server import StartTcpServer

port, log = int(sys.argv[1]), sys.argv[2]


class RecordingCoils(ModbusSparseDataBlock):
    def setValues(self, address, values, use_as_default=False):
        super().setValues(address, values, use_as_default)
        if use_as_default:
            return
        with open(log, "a", encoding="ascii") as out:
            for offset, value in enumerate(values if isinstance(values, list) else [values]):
                out.write(f"coil {address + offset} {int(bool(value))}\n")


holding = {a: 1000 + a for a in range(10, 20)}
coils = RecordingCoils({a: a % 2 == 0 for a in range(10)})
device = ModbusSlaveContext(
    di=ModbusSparseDataBlock({0: 0}),
    co=coils,
    hr=ModbusSparseDataBlock(holding),
    ir=ModbusSparseDataBlock({0: 0}),
    zero_mode=True,
)
StartTcpServer(context=ModbusServerContext(slaves=device, single=True),
               address=("127.0.0.1", port))
