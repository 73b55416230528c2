#!/usr/bin/python3
"""FC-protocol drive simulator of the tests, written from the protocol's telegram layout.

Telegram: STX (0x02), LGE (bytes that follow: 0x06 or 0x0E), ADR, [PKE (2), IND (2), PWE (4)],
PCD1 (2), PCD2 (2), BCC (XOR of every byte before it); multi-byte fields high byte first.
A 16-byte telegram reads a parameter (the reply carries the process data in PCD1/PCD2); an 8-byte
telegram sends process data (a write) and gets no answer here.

Environment:
  PEER_PORT    port on 127.0.0.1 (required)
  PEER_SCRIPT  JSON file, read again for every telegram:
               {"ADR": {"value": N, "mode": MODE, "form": "long"|"short"}, ...}
               N is the 32-bit process data of the reply (status word high, actual value low);
               MODE one of "reply" (default), "silent", "badbcc" (wrong BCC), "double" (the reply
               twice in one segment), "split" (the reply in two segments 50 ms apart),
               "close" (the connection is closed instead of an answer), "reset" (the connection
               is reset, a close with SO_LINGER 0, instead of an answer).
               An address missing from the script gets no answer.
               A top-level "reset_after": S makes the peer reset the first connection it
               accepts while the key is there, S seconds after the accept and without waiting
               for a request (once a run).
  PEER_LOG     file that receives one line per event: "accept", "read ADR", "write ADR VALUE",
               "bad-telegram <hex>", "reset" (a connection was reset), "closed" (a connection
               ended).
"""
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

LOCK = threading.Lock()
# The timed reset ("reset_after") is done once per run.
TIMED_RESET = {"done": False}


def log(line):
    with LOCK:
        with open(os.environ["PEER_LOG"], "a") as f:
            f.write(line + "\n")


def script():
    try:
        with open(os.environ["PEER_SCRIPT"]) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def bcc(data):
    value = 0
    for b in data:
        value ^= b
    return value


def telegram(address, value, long_form=True, bad_bcc=False):
    pcd = [(value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF]
    if long_form:
        # Response type 1 (parameter value, 16 bit) for parameter 1613; PWE carries a dummy value.
        body = [0x02, 0x0E, address, 0x16, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A] + pcd
    else:
        body = [0x02, 0x06, address] + pcd
    check = bcc(body)
    if bad_bcc:
        check ^= 0xFF
    return bytes(body + [check])


class Handler(socketserver.BaseRequestHandler):
    def finish(self):
        log("closed")

    def reset(self):
        # RST instead of FIN, as a converter or a rebooting device ends its link.
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()
        log("reset")

    def handle(self):
        log("accept")
        reset_at = None
        delay = script().get("reset_after")
        with LOCK:
            if delay is not None and not TIMED_RESET["done"]:
                TIMED_RESET["done"] = True
                reset_at = time.monotonic() + float(delay)
                self.request.settimeout(0.05)
        pending = b""
        while True:
            if reset_at is not None and time.monotonic() >= reset_at:
                self.reset()
                return
            try:
                chunk = self.request.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            while pending:
                if pending[0] != 0x02:
                    pending = pending[1:]
                    continue
                if len(pending) < 2:
                    break
                length = {0x06: 8, 0x0E: 16}.get(pending[1])
                if length is None:
                    log("bad-telegram " + pending[:2].hex())
                    pending = pending[1:]
                    continue
                if len(pending) < length:
                    break
                frame, rest = pending[:length], pending[length:]
                if bcc(frame[:-1]) != frame[-1]:
                    log("bad-telegram " + frame.hex())
                    pending = pending[1:]
                    continue
                pending = rest
                address = frame[2]
                if length == 8:
                    value = int.from_bytes(frame[3:7], "big")
                    log("write %d %d" % (address, value))
                    continue
                log("read %d" % address)
                if not self.answer(address):
                    return

    def answer(self, address):
        entry = script().get(str(address))
        if entry is None:
            return True
        mode = entry.get("mode", "reply")
        if mode == "silent":
            return True
        if mode == "close":
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        if mode == "reset":
            self.reset()
            return False
        frame = telegram(address, int(entry.get("value", 0)) & 0xFFFFFFFF,
                         long_form=entry.get("form", "long") == "long", bad_bcc=mode == "badbcc")
        if mode == "double":
            self.request.sendall(frame + frame)
        elif mode == "split":
            self.request.sendall(frame[:5])
            time.sleep(0.05)
            self.request.sendall(frame[5:])
        else:
            self.request.sendall(frame)
        return True


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    port = int(os.environ["PEER_PORT"])
    with Server(("127.0.0.1", port), Handler) as server:
        print("fcbus peer on 127.0.0.1:%d" % port, flush=True)
        server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
