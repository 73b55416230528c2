#!/usr/bin/python3
"""A controller that misbehaves on ISO-on-TCP: it accepts every connection on host:port and then

  silent   reads what comes and never answers, keeping the connection open;
  trickle  sends the start of a TPKT frame of 65535 bytes, then one zero byte a second, for ever.

Prints "listening" when ready. Runs until killed.

    s7_hostile_peer.py silent|trickle host [port]
"""
import asyncio
import sys

# TPKT version 3, reserved, length 0xFFFF: a frame that never ends at a byte a second.
TRICKLE_HEADER = bytes([0x03, 0x00, 0xFF, 0xFF])
TRICKLE_PAUSE_S = 1.0
READ_CHUNK = 4096


async def serve(mode, reader, writer):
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
        else:
            while await reader.read(READ_CHUNK):
                pass
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("silent", "trickle"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    mode, host = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 102
    server = await asyncio.start_server(lambda r, w: serve(mode, r, w), host, port)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
