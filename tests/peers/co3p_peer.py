#!/usr/bin/python3
"""CO3P device simulator of the tests, written from the protocol's frame layout.

Request (8 bytes): DB a1 a2 a3 a4 CS 00 DD, where a1..a5 bytes 1 to 5 sum to 0 modulo 256.
Reply: a start byte, 0x55, the data bytes, a check byte that makes bytes 1 to the last but one sum
to 0 modulo 256, and an end byte.

Environment:
  PEER_PORT    port on 127.0.0.1 (required)
  PEER_SCRIPT  JSON file, read again for every request:
               {"a1.a2.a3.a4": {"data": [byte, ...], "mode": MODE, "skip": N}, ...}
               "data" are the reply bytes from byte 2 on; MODE one of
                 "reply" (default), "silent" (no answer), "badsum" (wrong check byte),
                 "notexec" (byte 1 is 0x45), "double" (the reply twice in one segment),
                 "close" (the connection is closed instead of an answer),
                 "reset" (the connection is reset, a close with SO_LINGER 0, instead of an answer);
               "skip": the next N requests of the address get no answer (counted per run);
               "pieces": [n, ...] sends the reply in pieces of these sizes (the rest, if
               any, byte by byte), "gap": seconds between the pieces (default 0.2).
               An address missing from the script gets no answer.
               A top-level "reset_after": S makes the peer reset the first connection it
               accepts while the key is there, S seconds after the accept and without waiting
               for a request (once a run).
  PEER_LOG     file that receives one line per event: "accept", "request a1.a2.a3.a4",
               "bad-request <hex>", "reset" (a connection was reset), "closed" (a connection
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
SKIPPED = {}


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


def reply_bytes(data, bad_sum=False, executed=True):
    body = [0x55 if executed else 0x45] + [b & 0xFF for b in data]
    check = (-sum(body)) & 0xFF
    if bad_sum:
        check = (check + 1) & 0xFF
    return bytes([0xDB] + body + [check, 0xDD])


def valid_request(frame):
    return (len(frame) == 8 and frame[0] == 0xDB and frame[7] == 0xDD and frame[6] == 0
            and sum(frame[1:6]) & 0xFF == 0)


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
            while len(pending) >= 8:
                start = pending.find(b"\xdb")
                if start < 0:
                    pending = b""
                    break
                pending = pending[start:]
                if len(pending) < 8:
                    break
                frame = pending[:8]
                if not valid_request(frame):
                    log("bad-request " + frame.hex())
                    pending = pending[1:]
                    continue
                pending = pending[8:]
                key = "%d.%d.%d.%d" % (frame[1], frame[2], frame[3], frame[4])
                log("request " + key)
                if not self.answer(key):
                    return

    def answer(self, key):
        entry = script().get(key)
        if entry is None:
            return True
        with LOCK:
            skipped = SKIPPED.get(key, 0)
            if skipped < entry.get("skip", 0):
                SKIPPED[key] = skipped + 1
                return True
        mode = entry.get("mode", "reply")
        data = entry.get("data", [])
        if mode == "silent":
            return True
        if mode == "close":
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        if mode == "reset":
            self.reset()
            return False
        frame = reply_bytes(data, bad_sum=mode == "badsum", executed=mode != "notexec")
        if mode == "double":
            frame = frame + frame
        pieces = entry.get("pieces")
        if not pieces:
            self.request.sendall(frame)
            return True
        sizes = list(pieces) + [1] * len(frame)
        at = 0
        for size in sizes:
            if at >= len(frame):
                break
            if at > 0:
                time.sleep(entry.get("gap", 0.2))
            self.request.sendall(frame[at:at + size])
            at += size
        return True


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    port = int(os.environ["PEER_PORT"])
    with Server(("127.0.0.1", port), Handler) as server:
        print("co3p peer on 127.0.0.1:%d" % port, flush=True)
        server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
