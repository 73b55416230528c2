#!/usr/bin/python3
"""A misbehaving TCP peer for the tests: it takes connections like a device, station, database,
web service or bridge would, and then does not answer as one.

Usage: hostile_peer.py MODE [--listen ADDRESS:PORT] [--frame HEX] [--fill HEX] [--on-request]

MODE
  blackhole        accepts, reads and drops whatever comes, and never sends a byte
  trickle          sends the frame one byte a second, then the fill bytes (default: the frame
                   again) one a second, for as long as the connection lasts
  close-mid-frame  sends the first half of the frame and closes the connection
--listen   address and port to listen on; port 0 (the default 127.0.0.1:0) takes a free one
--frame    the bytes the mode sends, in hex (default "00")
--on-request  send only once the client has sent something (a request/response protocol);
           without it the peer speaks first, as a server that greets does

Standard output (flushed line by line):
  "LISTENING <address> <port>" once it takes connections, then per connection n (from 1)
  "ACCEPT <n>", "RECEIVED <n> <bytes>" (one line per read), "SENT <n> <bytes>" (total so far),
  "CLOSED <n>" when it ends. SIGTERM ends the peer.
"""
import argparse
import signal
import socket
import sys
import threading
import time

LOCK = threading.Lock()
TRICKLE_PERIOD_S = 1.0
# The client's first bytes are waited for at most this long before a peer that answers requests
# sends anyway.
REQUEST_WAIT_S = 30.0


def say(line):
    with LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def drain(conn, number, stop):
    """Reads and drops what the client sends until it closes; sets stop then."""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            say("RECEIVED %d %d" % (number, len(data)))
            stop["request"].set()
    except OSError:
        pass
    stop["closed"].set()
    stop["request"].set()


def serve(conn, number, args):
    say("ACCEPT %d" % number)
    stop = {"request": threading.Event(), "closed": threading.Event()}
    reader = threading.Thread(target=drain, args=(conn, number, stop), daemon=True)
    reader.start()
    sent = 0
    try:
        if args.mode != "blackhole" and args.on_request:
            stop["request"].wait(REQUEST_WAIT_S)
        if args.mode == "close-mid-frame":
            half = args.frame[: max(1, len(args.frame) // 2)]
            if not stop["closed"].is_set():
                conn.sendall(half)
                sent += len(half)
                say("SENT %d %d" % (number, sent))
            conn.shutdown(socket.SHUT_RDWR)
        elif args.mode == "trickle":
            data = args.frame
            index = 0
            while not stop["closed"].is_set():
                if index == len(data):
                    data, index = args.fill, 0
                conn.sendall(data[index : index + 1])
                index += 1
                sent += 1
                say("SENT %d %d" % (number, sent))
                stop["closed"].wait(TRICKLE_PERIOD_S)
        else:
            stop["closed"].wait()
    except OSError:
        pass
    reader.join(timeout=REQUEST_WAIT_S)
    try:
        conn.close()
    except OSError:
        pass
    say("CLOSED %d" % number)


def main():
    parser = argparse.ArgumentParser(description="misbehaving TCP peer")
    parser.add_argument("mode", choices=["blackhole", "trickle", "close-mid-frame"])
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--frame", default="00")
    parser.add_argument("--fill", default=None)
    parser.add_argument("--on-request", action="store_true")
    args = parser.parse_args()
    args.frame = bytes.fromhex(args.frame)
    args.fill = bytes.fromhex(args.fill) if args.fill else args.frame
    if not args.frame or not args.fill:
        parser.error("--frame and --fill need at least one byte")
    address, _, port = args.listen.rpartition(":")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, int(port)))
    listener.listen(16)
    say("LISTENING %s %d" % listener.getsockname())
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, number, args), daemon=True).start()


if __name__ == "__main__":
    main()
