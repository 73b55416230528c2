#!/usr/bin/env python3
"""IEC 60870-5-104 controlled station (slave) for the master tests; stdlib only.

Written from the standard: APCI in I, S and U format with 15-bit sequence numbers, STARTDT/STOPDT/
TESTFR, the station interrogation C_IC_NA_1 (activation confirmation, the measured values with
cause 20, activation termination) and spontaneous M_ME_NC_1 (cause 3). Strict by default: I-frames
before STARTDT are ignored, at most k I-frames are sent unacknowledged, a wrong N(R) or a TESTFR
act unanswered within t1 closes the link, and after t3 of silence a TESTFR act is sent.

Usage: iec104_station.py [--address 127.0.0.1] [--port 0] [--k 12] [--w 8] [--t1 15] [--t3 20]
                         [--per-frame 4] [--sequence 0|1] [--points 100:21.5,101:3]
Prints "LISTENING <port>" when ready, then one report line per event. Commands on standard input:
  SET <ioa> <value>      the value of a measured point (created when new)
  SPONT <ioa> <value>    set it and send it spontaneously (one object, SQ = 0)
  FORM <per-frame> <sq>  how the interrogation answer is cut into I-frames
  RAW <hex>              send these bytes as they are (split frames, noise)
  TESTFR                 send a TESTFR act now
  SILENT                 the connections go silent, the current ones and new ones: open, but nothing
                         is answered or sent (a station that died without closing)
  SPEAK                  new connections are served again (silent ones stay silent)
  CLOSE                  close the current connection
  RESET                  reset it (RST) instead
  DOWN / UP              stop listening (and close) / listen again on the same address and port
  QUIT
"""
import argparse
import asyncio
import socket
import struct
import sys

M_ME_NC_1 = 13
C_IC_NA_1 = 100
MOD = 32768


def report(*words):
    try:
        print(" ".join(str(w) for w in words), flush=True)
    except (BrokenPipeError, ValueError):
        pass  # the test has gone


class Link:
    def __init__(self, station, reader, writer):
        self.st, self.r, self.w = station, reader, writer
        self.ns = self.nr = 0
        self.acked = 0            # our N(S) acknowledged up to here (exclusive)
        self.started = False
        self.queue = []           # ASDUs waiting for the window
        self.unacked_rx = 0
        self.last_rx = asyncio.get_running_loop().time()
        self.testfr_sent_at = None
        self.closed = False
        self.silent = station.silent
        self.oldest_unacked_at = None

    def outstanding(self):
        return (self.ns - self.acked) % MOD

    def write(self, data):
        if not self.closed and not self.silent:
            self.w.write(data)

    def send_u(self, func):
        self.write(bytes([0x68, 4, func, 0, 0, 0]))

    def send_s(self):
        self.write(b"\x68\x04\x01\x00" + struct.pack("<H", self.nr << 1))
        self.unacked_rx = 0

    def queue_asdu(self, asdu):
        self.queue.append(asdu)
        self.pump()

    def pump(self):
        while self.queue and self.started and not self.closed and self.outstanding() < self.st.k:
            asdu = self.queue.pop(0)
            self.write(bytes([0x68, 4 + len(asdu)]) + struct.pack("<HH", self.ns << 1, self.nr << 1) + asdu)
            if self.outstanding() == 0:
                self.oldest_unacked_at = asyncio.get_running_loop().time()
            self.ns = (self.ns + 1) % MOD
            self.unacked_rx = 0
            report("SENT", self.ns)
        if self.queue and self.outstanding() >= self.st.k:
            report("WINDOW_FULL", self.outstanding())

    def close(self, reason):
        if self.closed:
            return
        self.closed = True
        report("CLOSED", reason)
        try:
            self.w.close()
        except Exception:
            pass

    def take_ack(self, nr):
        # N(R) must lie between what was acknowledged and what was sent.
        if (nr - self.acked) % MOD > self.outstanding():
            self.close("wrong-nr")
            return False
        self.acked = nr
        self.oldest_unacked_at = None if self.outstanding() == 0 else asyncio.get_running_loop().time()
        self.pump()
        return True

    def interrogation_answer(self, oa):
        st = self.st
        items = sorted(st.points.items())
        per = max(1, min(st.per_frame, 30))
        frames = [items[i:i + per] for i in range(0, len(items), per)]
        for chunk in frames:
            consecutive = all(chunk[j][0] == chunk[0][0] + j for j in range(len(chunk)))
            if st.sequence and consecutive:
                body = struct.pack("<I", chunk[0][0])[:3] + b"".join(struct.pack("<fB", v, 0) for _, v in chunk)
                vsq = 0x80 | len(chunk)
            else:
                body = b"".join(struct.pack("<I", a)[:3] + struct.pack("<fB", v, 0) for a, v in chunk)
                vsq = len(chunk)
            self.queue_asdu(struct.pack("<BBBBH", M_ME_NC_1, vsq, 20, 0, st.ca) + body)
        report("GI_ANSWER", len(frames))

    async def run(self):
        report("CONNECTED")
        try:
            while not self.closed:
                hdr = await self.r.readexactly(2)
                if hdr[0] != 0x68 or not 4 <= hdr[1] <= 253:
                    self.close("framing")
                    break
                body = await self.r.readexactly(hdr[1])
                if self.silent:
                    continue
                self.last_rx = asyncio.get_running_loop().time()
                c0 = body[0]
                if c0 & 3 == 3:
                    if c0 == 0x07:
                        self.started = True
                        self.send_u(0x0B)
                        report("STARTDT")
                        self.pump()
                    elif c0 == 0x13:
                        self.started = False
                        self.send_u(0x23)
                        report("STOPDT")
                    elif c0 == 0x43:
                        self.send_u(0x83)
                    elif c0 == 0x83:
                        self.testfr_sent_at = None
                        report("TESTFR_CON")
                elif c0 & 3 == 1:
                    nr = struct.unpack("<H", body[2:4])[0] >> 1
                    if self.take_ack(nr):
                        report("ACK", nr)
                else:
                    ns = struct.unpack("<H", body[0:2])[0] >> 1
                    nr = struct.unpack("<H", body[2:4])[0] >> 1
                    if not self.started:
                        report("IGNORED_BEFORE_STARTDT")
                        continue
                    if ns != self.nr:
                        self.close("wrong-ns")
                        break
                    self.nr = (self.nr + 1) % MOD
                    if not self.take_ack(nr):
                        break
                    tid, vsq, cot, oa, ca = struct.unpack("<BBBBH", body[4:10])
                    if tid == C_IC_NA_1 and cot == 6:
                        report("GI", ns, nr)
                        self.queue_asdu(body[4:6] + bytes([7, oa]) + body[8:])
                        self.interrogation_answer(oa)
                        self.queue_asdu(body[4:6] + bytes([10, oa]) + body[8:])
                    else:
                        self.queue_asdu(body[4:6] + bytes([44 | 0x40, oa]) + body[8:])
                    if self.outstanding() == 0 or not self.queue:
                        self.unacked_rx += 1
                        if self.unacked_rx >= self.st.w:
                            self.send_s()
                await self.w.drain()
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        self.close("peer")

    async def timers(self):
        loop = asyncio.get_running_loop()
        while not self.closed:
            await asyncio.sleep(0.05)
            if self.silent:
                continue
            now = loop.time()
            if self.testfr_sent_at is not None and now - self.testfr_sent_at > self.st.t1:
                self.close("testfr-unanswered")
            elif self.oldest_unacked_at is not None and self.outstanding() and now - self.oldest_unacked_at > self.st.t1:
                self.close("t1-unacknowledged")
            elif self.testfr_sent_at is None and now - self.last_rx > self.st.t3:
                self.testfr()

    def testfr(self):
        self.testfr_sent_at = asyncio.get_running_loop().time()
        self.send_u(0x43)
        report("TESTFR_ACT")


class Station:
    def __init__(self, args):
        self.address, self.port = args.address, args.port
        self.k, self.w, self.t1, self.t3 = args.k, args.w, args.t1, args.t3
        self.per_frame, self.sequence, self.ca = args.per_frame, args.sequence, 1
        self.points = {}
        for item in filter(None, args.points.split(",")):
            a, v = item.split(":")
            self.points[int(a)] = float(v)
        self.server = None
        self.links = []
        self.silent = False

    async def listen(self):
        self.server = await asyncio.start_server(self.accept, self.address, self.port, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]

    async def accept(self, reader, writer):
        link = Link(self, reader, writer)
        self.links.append(link)
        timers = asyncio.create_task(link.timers())
        await link.run()
        timers.cancel()
        self.links.remove(link)

    async def command(self, line):
        words = line.split()
        if not words:
            return True
        op = words[0].upper()
        if op == "SET":
            self.points[int(words[1])] = float(words[2])
        elif op == "SPONT":
            a, v = int(words[1]), float(words[2])
            self.points[a] = v
            asdu = struct.pack("<BBBBH", M_ME_NC_1, 1, 3, 0, self.ca) + struct.pack("<I", a)[:3] + struct.pack("<fB", v, 0)
            for link in self.links:
                link.queue_asdu(asdu)
        elif op == "FORM":
            self.per_frame, self.sequence = int(words[1]), int(words[2])
        elif op == "RAW":
            for link in self.links:
                link.write(bytes.fromhex(words[1]))
        elif op == "TESTFR":
            for link in self.links:
                link.testfr()
        elif op == "SILENT":
            for link in self.links:
                link.silent = True
            self.silent = True
            report("SILENT", len(self.links))
        elif op == "SPEAK":
            self.silent = False
            report("SPEAK")
        elif op == "CLOSE":
            for link in list(self.links):
                link.close("command")
        elif op == "RESET":
            for link in list(self.links):
                sock = link.w.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                link.closed = True
                link.w.transport.abort()
                report("CLOSED", "reset")
        elif op == "DOWN":
            self.server.close()
            await self.server.wait_closed()
            for link in list(self.links):
                link.close("down")
            report("DOWN")
        elif op == "UP":
            await self.listen()
            report("UP", self.port)
        elif op == "QUIT":
            return False
        for link in self.links:
            try:
                await link.w.drain()
            except (ConnectionError, OSError):
                pass
        return True


async def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--k", type=int, default=12)
    p.add_argument("--w", type=int, default=8)
    p.add_argument("--t1", type=float, default=15)
    p.add_argument("--t3", type=float, default=20)
    p.add_argument("--per-frame", type=int, default=4)
    p.add_argument("--sequence", type=int, default=0)
    p.add_argument("--points", default="")
    station = Station(p.parse_args())
    await station.listen()
    report("LISTENING", station.port)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line or not await station.command(line.decode()):
            break


if __name__ == "__main__":
    asyncio.run(main())
