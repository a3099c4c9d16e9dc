"""A Modbus TCP server on 127.0.0.1 with known values, for end-to-end tests.

Binds an ephemeral port and prints "PORT <n>" once it listens. Known values:
holding register i = 1000 + i, input register i = 2000 + i (i = 0..99),
coil i is on when i % 3 == 0, discrete input i is on when i % 2 == 1; the
identification of pymodbus_peer; report server id answers id 42, running, then the
bytes 01 02 FF. Runs until terminated. With --rtu-framer it speaks RTU
frames (unit, PDU, CRC) over the TCP connection instead of MBAP, as a serial-to-Ethernet
converter passes them; with --ascii-framer Modbus ASCII frames. With --udp it serves MBAP
over UDP instead, one datagram per request and per reply.
"""
import asyncio
import sys

from pymodbus_peer import (ModbusAsciiFramer, ModbusRtuFramer, ModbusTcpServer, ModbusUdpServer, identity,
                           known_values, until_stopped)


async def main():
    # pymodbus' sequential blocks are addressed from 1 for protocol address 0
    context = known_values(100, lambda i: 1000 + i, lambda i: 2000 + i, first_block_address=1)
    flags = sys.argv[1:]
    options = {}
    if "--rtu-framer" in flags:
        options["framer"] = ModbusRtuFramer
    if "--ascii-framer" in flags:
        options["framer"] = ModbusAsciiFramer
    udp = "--udp" in flags
    # pymodbus answers report server id with this identifier and then the run indicator: an
    # identifier that starts with an id byte and a run indicator gives the usual layout.
    context[0].reportSlaveIdData = b"\x2a\xff\x01\x02"
    kind = ModbusUdpServer if udp else ModbusTcpServer
    server = kind(context, identity=identity(), address=("127.0.0.1", 0), **options)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    if udp:  # the UDP server keeps its datagram transport under the name "protocol"
        port = server.protocol.get_extra_info("sockname")[1]
    else:
        port = server.server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await until_stopped()
    await server.shutdown()
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
