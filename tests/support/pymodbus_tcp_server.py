"""A Modbus TCP server on 127.0.0.1 with known values, for end-to-end tests.

Binds an ephemeral port and prints "PORT <n>" once it listens. Known values:
holding register i = 1000 + i, input register i = 2000 + i (i = 0..99),
coil i is on when i % 3 == 0, discrete input i is on when i % 2 == 1.
Runs until terminated.
"""
import asyncio
import signal
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer


def make_context():
    # pymodbus' sequential blocks are addressed from 1 for protocol address 0
    size = 100
    slave = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(1, [1000 + i for i in range(size)]),
        ir=ModbusSequentialDataBlock(1, [2000 + i for i in range(size)]),
        co=ModbusSequentialDataBlock(1, [i % 3 == 0 for i in range(size)]),
        di=ModbusSequentialDataBlock(1, [i % 2 == 1 for i in range(size)]),
    )
    return ModbusServerContext(slaves=slave, single=True)


async def main():
    server = ModbusTcpServer(make_context(), address=("127.0.0.1", 0))
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    await server.shutdown()
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
