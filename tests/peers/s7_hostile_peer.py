#!/usr/bin/python3
"""A controller that misbehaves on ISO-on-TCP: it accepts every connection on host:port and then

  silent     reads what comes and never answers, keeping the connection open;
  trickle    sends the start of a TPKT frame of 65535 bytes, then one zero byte a second, for ever;
  badlength  answers the COTP connect request as a controller would, and until SIGUSR1 comes also
             the setup communication and reads (every byte 0x2A); from then on every S7 job
             (reads, writes, and the setup of every later connection) gets, after `delay` seconds,
             an answer whose S7 data length does not match the bytes sent (the TPKT length is
             true, so the stream stays in step).

Prints "listening" when ready. Runs until killed.

    s7_hostile_peer.py silent|trickle|badlength host [port] [delay]
"""
import asyncio
import signal
import sys

# TPKT version 3, reserved, length 0xFFFF: a frame that never ends at a byte a second.
TRICKLE_HEADER = bytes([0x03, 0x00, 0xFF, 0xFF])
TRICKLE_PAUSE_S = 1.0
READ_CHUNK = 4096

COTP_CONNECT_REQUEST = 0xE0
COTP_DATA = 0xF0
S7_SETUP = 0xF0
S7_READ = 0x04
TRANSPORT_BIT = 0x01
PDU_SIZE = 480
ITEM_SIZE = 12
VALUE_BYTE = 0x2A

faulty = False


def tpkt(payload):
    return bytes([0x03, 0x00]) + (4 + len(payload)).to_bytes(2, "big") + payload


def connect_confirm():
    # LI 6: type, destination and source reference, class 0.
    return tpkt(bytes([0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00]))


def ack_data(ref, params, data, claimed_data_length=None):
    length = len(data) if claimed_data_length is None else claimed_data_length
    header = bytes([0x32, 0x03, 0x00, 0x00]) + ref + len(params).to_bytes(2, "big") + \
        length.to_bytes(2, "big") + bytes([0x00, 0x00])
    return tpkt(bytes([0x02, COTP_DATA, 0x80]) + header + params + data)


def setup_reply(ref):
    return ack_data(ref, bytes([S7_SETUP, 0x00, 0x00, 0x01, 0x00, 0x01]) + PDU_SIZE.to_bytes(2, "big"), b"")


def read_reply(ref, pdu):
    """Every item of the read job (S7 PDU from its header on) answered with bytes VALUE_BYTE."""
    count = pdu[11]
    data = b""
    for i in range(count):
        item = pdu[12 + i * ITEM_SIZE:12 + (i + 1) * ITEM_SIZE]
        if item[3] == TRANSPORT_BIT:
            data += bytes([0xFF, 0x03, 0x00, 0x01, 0x01])
            size = 1
        else:
            size = int.from_bytes(item[4:6], "big")
            data += bytes([0xFF, 0x04]) + (size * 8).to_bytes(2, "big") + bytes([VALUE_BYTE] * size)
        if size % 2 and i + 1 < count:
            data += b"\x00"
    return ack_data(ref, bytes([S7_READ, count]), data)


def bad_length_reply(ref, function):
    # One good-looking byte item, its S7 data length claimed four bytes longer than sent.
    data = bytes([0xFF, 0x04, 0x00, 0x08, VALUE_BYTE])
    return ack_data(ref, bytes([function, 0x01]), data, len(data) + 4)


async def read_frame(reader):
    header = await reader.readexactly(4)
    length = int.from_bytes(header[2:4], "big")
    return header + await reader.readexactly(max(length - 4, 0))


async def serve_bad_length(reader, writer, delay):
    while True:
        frame = await read_frame(reader)
        if len(frame) < 6:
            continue
        if frame[5] & 0xF0 == COTP_CONNECT_REQUEST:
            writer.write(connect_confirm())
        elif frame[5] & 0xF0 == COTP_DATA and len(frame) >= 18 and frame[7] == 0x32:
            pdu = frame[7:]
            ref = pdu[4:6]
            function = pdu[10]
            if not faulty and function == S7_SETUP:
                writer.write(setup_reply(ref))
            elif not faulty and function == S7_READ:
                writer.write(read_reply(ref, pdu))
            else:
                await asyncio.sleep(delay)
                writer.write(bad_length_reply(ref, function))
        await writer.drain()


async def serve(mode, delay, reader, writer):
    try:
        if mode == "trickle":
            writer.write(TRICKLE_HEADER[:1])
            await writer.drain()
            rest = TRICKLE_HEADER[1:]
            while True:
                await asyncio.sleep(TRICKLE_PAUSE_S)
                writer.write(rest[:1] if rest else b"\x00")
                rest = rest[1:]
                await writer.drain()
        elif mode == "badlength":
            await serve_bad_length(reader, writer, delay)
        else:
            while await reader.read(READ_CHUNK):
                pass
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


def start_fault():
    global faulty
    faulty = True
    print("faulty", flush=True)


async def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("silent", "trickle", "badlength"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    mode, host = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 102
    delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, start_fault)
    server = await asyncio.start_server(lambda r, w: serve(mode, delay, r, w), host, port)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
