"""pymodbus's own client against a Modbus device: writes, reads back, and asks for what the
device must refuse. Prints one JSON object of what it saw, then exits.

    pymodbus_client.py PORT [tcp|udp] [mbap|rtu|ascii]
    pymodbus_client.py SERIAL_PORT serial [rtu|ascii]     (9600 8N1)
"""
import json
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient, ModbusUdpClient
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer

FRAMERS = {"mbap": ModbusSocketFramer, "rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}


def main():
    transport = sys.argv[2] if len(sys.argv) > 2 else "tcp"
    framer = FRAMERS[sys.argv[3] if len(sys.argv) > 3 else "mbap"]
    if transport == "serial":
        client = ModbusSerialClient(sys.argv[1], framer=framer, baudrate=9600, timeout=3, retries=0)
    else:
        kind = ModbusUdpClient if transport == "udp" else ModbusTcpClient
        client = kind("127.0.0.1", port=int(sys.argv[1]), framer=framer, timeout=3, retries=0)
    if not client.connect():
        sys.exit("cannot connect")
    seen = {}
    client.write_registers(10, [111, 222, 333], slave=1)
    seen["holding"] = client.read_holding_registers(10, 3, slave=1).registers
    client.write_coils(5, [True, False, True], slave=1)
    seen["coils"] = client.read_coils(5, 3, slave=1).bits[:3]
    client.write_register(20, 4660, slave=2)
    seen["unit 2"] = client.read_holding_registers(20, 1, slave=2).registers
    seen["unit 1 untouched"] = client.read_holding_registers(20, 1, slave=1).registers
    seen["input"] = client.read_input_registers(0, 2, slave=1).registers
    seen["discrete"] = client.read_discrete_inputs(0, 2, slave=1).bits[:2]
    past_end = client.read_holding_registers(65535, 2, slave=1)
    seen["past the end"] = past_end.exception_code if past_end.isError() else "answered"
    too_many = client.read_holding_registers(0, 126, slave=1)
    seen["too many"] = too_many.exception_code if too_many.isError() else "answered"
    client.close()
    print(json.dumps(seen))


if __name__ == "__main__":
    main()
