"""A Modbus RTU device served by pymodbus on a serial port (the far end of a pty pair).

Usage: pymodbus_rtu_server.py <port>. Prints "READY" once the port is open and runs until
terminated. Known values, protocol addresses 0..199: holding register a = 0x1000 + a,
input register a = 0x2000 + a, coil a is on when a % 3 == 0, discrete input a is on when
a % 2 == 1. It answers every unit identifier.
"""
import asyncio
import signal
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusSerialServer
from pymodbus.transaction import ModbusRtuFramer


def make_context():
    size = 200
    slave = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, [0x1000 + a for a in range(size)]),
        ir=ModbusSequentialDataBlock(0, [0x2000 + a for a in range(size)]),
        co=ModbusSequentialDataBlock(0, [a % 3 == 0 for a in range(size)]),
        di=ModbusSequentialDataBlock(0, [a % 2 == 1 for a in range(size)]),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=slave, single=True)


async def main(port):
    # The RTU framer is named explicitly: this pymodbus release does not default to it
    # everywhere.
    server = ModbusSerialServer(make_context(), framer=ModbusRtuFramer, port=port,
                                baudrate=9600, bytesize=8, parity="N", stopbits=1,
                                timeout=0.05)
    await server.start()
    print("READY", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
    sys.exit(0)
