"""A Modbus RTU device served by pymodbus on a serial port (the far end of a pty pair).

Usage: pymodbus_rtu_server.py <port> [rtu|ascii] (the framing; RTU unless told). Prints
"READY" once the port is open and runs until terminated. Known values, protocol addresses
0..199: holding register a = 0x1000 + a, input register a = 0x2000 + a, coil a is on when
a % 3 == 0, discrete input a is on when a % 2 == 1; the identification of pymodbus_peer. It answers every unit identifier.
"""
import asyncio
import sys

from pymodbus_peer import ModbusAsciiFramer, ModbusRtuFramer, ModbusSerialServer, identity, known_values, until_stopped


async def main(port, framing):
    context = known_values(200, lambda a: 0x1000 + a, lambda a: 0x2000 + a, zero_mode=True)
    # The framer is named explicitly: this pymodbus release does not default to RTU
    # everywhere.
    framer = ModbusAsciiFramer if framing == "ascii" else ModbusRtuFramer
    server = ModbusSerialServer(context, framer=framer, identity=identity(), port=port,
                                baudrate=9600, bytesize=8, parity="N", stopbits=1,
                                timeout=0.05)
    await server.start()
    print("READY", flush=True)
    await until_stopped()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "rtu"))
    sys.exit(0)
