#!/usr/bin/python3
"""Modbus TCP peer of the tests and the demo, on Debian's python3-pymodbus 3.0.

Environment:
  MODBUS_PEER_PORT     port on 127.0.0.1 (required unless MODBUS_PEER_SERIAL is set)
  MODBUS_PEER_SERIAL   a serial device (e.g. one end of a socat pty pair): the same map is served
                       there as Modbus RTU (9600 baud, 8N1), and over TCP as well when
                       MODBUS_PEER_PORT is set
  MODBUS_PEER_MODE     "serve" (default), "demo" (serve with moving registers) or "read"
  MODBUS_PEER_READ     for "read": TABLE ADDRESS COUNT, TABLE one of hr, ir, co, di; prints the
                       values read with pymodbus's own client, space-separated, and exits 0

Unit 1 only (other unit ids get no answer). Addresses are zero-based on the wire: the master's
configured address N is index N - 1 here. Each table has 100 entries, so a read past index 99
gets exception 2.

Holding registers (index: words): 0: FFFF; 1: 0008; 2-3: FFFE FFFF; 4-5: FFFF FFFE;
6-7: 0000 3F80; 8-9: 4148 0000; 10-13: 3FF0 0 0 0; 14-17: 0 0 0 3FF0; 18-19: 4241 0043;
20-21: 4142 4300; 22-23: FFFE FFFF; 24-25: FFFE FFFF; 26-27: FFFF FFFE; the rest 0.
Input registers 200 + index; coils alternate 0, 1, 0, ...; discrete inputs all 1.

Demo registers (mode "demo"): holding 50 a counter (+1 a second), 51 a temperature in tenths of a
degree moving slowly around 21.5 (between 20 and 23, a full swing in about six minutes), holding 60 a
set-point of 21.5 (tenths; only writes change it), coil 0 a switch that turns every 10 seconds; coil
1 is left to the master (the demo's thermostat switches it).
"""
import logging
import math
import os
import sys
import threading
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext

SIZE = 100


def holding_registers():
    words = [0] * SIZE
    layout = {
        0: [0xFFFF], 1: [0x0008], 2: [0xFFFE, 0xFFFF], 4: [0xFFFF, 0xFFFE], 6: [0x0000, 0x3F80],
        8: [0x4148, 0x0000], 10: [0x3FF0, 0, 0, 0], 14: [0, 0, 0, 0x3FF0], 18: [0x4241, 0x0043],
        20: [0x4142, 0x4300], 22: [0xFFFE, 0xFFFF], 24: [0xFFFE, 0xFFFF], 26: [0xFFFF, 0xFFFE],
    }
    for index, values in layout.items():
        words[index:index + len(values)] = values
    return words


def move_demo_registers(unit):
    unit.setValues(3, 60, [215])
    counter = 0
    started = time.monotonic()
    while True:
        elapsed = time.monotonic() - started
        counter = (counter + 1) & 0xFFFF
        temperature = int(round(215 + 15 * math.sin(elapsed / 60.0)))
        unit.setValues(3, 50, [counter, temperature])
        unit.setValues(1, 0, [int(elapsed // 10) % 2])
        time.sleep(1.0)


def serve(port, demo, serial_device=None):
    from pymodbus.server import StartSerialServer, StartTcpServer
    from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer
    unit = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, holding_registers()),
        ir=ModbusSequentialDataBlock(0, [200 + i for i in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [i % 2 for i in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [1] * SIZE), zero_mode=True)
    context = ModbusServerContext(slaves={1: unit}, single=False)
    if demo:
        threading.Thread(target=move_demo_registers, args=(unit,), daemon=True).start()
    if serial_device:
        if port:
            threading.Thread(target=StartTcpServer, daemon=True,
                             kwargs=dict(context=context, address=("127.0.0.1", port),
                                         framer=ModbusSocketFramer, allow_reuse_address=True)).start()
        print("modbus peer on %s" % serial_device, flush=True)
        StartSerialServer(context=context, framer=ModbusRtuFramer, port=serial_device, baudrate=9600,
                          bytesize=8, parity="N", stopbits=1, timeout=0.05)
        return
    print("modbus peer on 127.0.0.1:%d" % port, flush=True)
    # A restarted peer takes its port back while connections of the last run linger.
    StartTcpServer(context=context, address=("127.0.0.1", port), framer=ModbusSocketFramer,
                   allow_reuse_address=True)


def read(port, table, address, count):
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
    if not client.connect():
        print("cannot connect", file=sys.stderr)
        return 1
    calls = {"hr": client.read_holding_registers, "ir": client.read_input_registers,
             "co": client.read_coils, "di": client.read_discrete_inputs}
    result = calls[table](address, count, slave=1)
    client.close()
    if result.isError():
        print("error: %s" % result, file=sys.stderr)
        return 1
    values = result.registers if table in ("hr", "ir") else [int(b) for b in result.bits[:count]]
    print(" ".join(str(v) for v in values), flush=True)
    return 0


def main():
    logging.basicConfig(level=logging.CRITICAL)
    port = int(os.environ.get("MODBUS_PEER_PORT", "0"))
    mode = os.environ.get("MODBUS_PEER_MODE", "serve")
    if mode == "read":
        table, address, count = os.environ["MODBUS_PEER_READ"].split()
        return read(port, table, int(address), int(count))
    serve(port, mode == "demo", os.environ.get("MODBUS_PEER_SERIAL"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
