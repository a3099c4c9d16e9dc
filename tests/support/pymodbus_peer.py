"""What the pymodbus peers of the end-to-end tests share: a device of known values, and
serving it until SIGTERM or SIGINT. Also the one place that imports every pymodbus part
the peers use, so `import pymodbus_peer` tells whether they can start at all.

Known values, protocol addresses from 0: coil a is on when a % 3 == 0, discrete input a is
on when a % 2 == 1; the register values are the peer's own. Identification (IDENTITY): the
seven named objects, the product and model names long enough that the regular category takes
two replies.
"""
import asyncio
import signal

from pymodbus.device import ModbusDeviceIdentification
from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer, ModbusUdpServer  # noqa: F401
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer  # noqa: F401


def known_values(size, holding, inputs, first_block_address=0, **slave_options):
    """A single-device context; holding(a) and inputs(a) give the register values."""
    slave = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(first_block_address, [holding(a) for a in range(size)]),
        ir=ModbusSequentialDataBlock(first_block_address, [inputs(a) for a in range(size)]),
        co=ModbusSequentialDataBlock(first_block_address, [a % 3 == 0 for a in range(size)]),
        di=ModbusSequentialDataBlock(first_block_address, [a % 2 == 1 for a in range(size)]),
        **slave_options,
    )
    return ModbusServerContext(slaves=slave, single=True)


IDENTITY_VALUES = {
    "VendorName": "Korvane Test Works",
    "ProductCode": "KT-1",
    "MajorMinorRevision": "3.0",
    "VendorUrl": "http://127.0.0.1/",
    "ProductName": "P" * 120,
    "ModelName": "M" * 120,
    "UserApplicationName": "peer",
}


def identity():
    """The device identification the peers serve."""
    return ModbusDeviceIdentification(info_name=IDENTITY_VALUES)


async def until_stopped():
    """Returns once SIGTERM or SIGINT has come."""
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
