#!/usr/bin/python3
"""A Modbus TCP client built on pymodbus, run by the gateway's Modbus tests.

    modbus_client.py PORT UNIT read-input ADDRESS COUNT
    modbus_client.py PORT UNIT read-holding ADDRESS COUNT
    modbus_client.py PORT UNIT read-bits ADDRESS COUNT
    modbus_client.py PORT UNIT write ADDRESS VALUE...

Prints the values read on one line ("ok 235 200 250"), "ok" after a write
taken, or "exception CODE"; exits 3 when pymodbus is not installed, 1 when
the server cannot be reached.
"""
import sys

try:
    from pymodbus.client import ModbusTcpClient
    from pymodbus.pdu import ExceptionResponse
except ImportError:
    print("pymodbus is not installed (apt install python3-pymodbus)")
    sys.exit(3)


def main():
    port, unit, action, address = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    rest = [int(v) for v in sys.argv[5:]]
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not client.connect():
        print("cannot connect")
        return 1
    try:
        if action == "read-input":
            reply = client.read_input_registers(address, rest[0], slave=unit)
        elif action == "read-holding":
            reply = client.read_holding_registers(address, rest[0], slave=unit)
        elif action == "read-bits":
            reply = client.read_discrete_inputs(address, rest[0], slave=unit)
        elif action == "write":
            reply = client.write_registers(address, rest, slave=unit)
        else:
            print("unknown action " + action)
            return 2
    finally:
        client.close()
    if isinstance(reply, ExceptionResponse):
        print("exception %d" % reply.exception_code)
    elif reply.isError():
        print("error %s" % reply)
    elif action in ("read-input", "read-holding"):
        print("ok " + " ".join(str(v) for v in reply.registers))
    elif action == "read-bits":
        print("ok " + " ".join(str(int(v)) for v in reply.bits[: rest[0]]))
    else:
        print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
