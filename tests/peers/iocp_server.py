#!/usr/bin/python3
"""Test server of the upper-machine link (IOCP package protocol), Python standard library only.

A package is a 32-bit little-endian length (the bytes after it), a type byte and the payload.
Text packages carry the text and a zero byte; a file header (type 1) carries a 32-bit size, the
name and a zero byte; after the receiver answers 2 the sender sends the file's bytes.

Usage: iocp_server.py [port]   (port 0 or none: a free port on 127.0.0.1)

Reports on standard output, one line each:
  LISTENING <port>
  CONNECTED <id>
  CLOSED <id>
  PACKAGE <id> <type> <payload hex>
  FILE <id> <name hex> <size> <content hex>     a file the client sent, received whole
  MODE <mode>                         a FILEMODE command has taken effect
Commands on standard input, one line each:
  SEND <id> <type> <payload hex>      a package with that payload (empty hex: a bare package)
  TEXT <id> <type> <text hex>         a text package (the zero byte is added)
  RAW <id> <bytes hex>                bytes as they are
  OFFER <id> <name hex> <content hex> a file header; the content follows when the client answers 2
  FILEMODE accept|nodone|refuse|silent   the answer to the client's file headers: accept (2, then 4
                                      once the content is in), nodone (2, no 4), refuse (3), silent
  CLOSE <id>
  QUIT
"""
import socket
import struct
import sys
import threading

out_lock = threading.Lock()
connections = {}
connections_lock = threading.Lock()
state = {"filemode": "accept", "next_id": 1}


def report(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def package(ptype, payload=b""):
    return struct.pack("<IB", len(payload) + 1, ptype) + payload


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(min(65536, count - len(data)))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class Connection:
    def __init__(self, ident, sock):
        self.ident = ident
        self.sock = sock
        self.send_lock = threading.Lock()
        self.offer = None  # content of a file offered to the client

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def serve(self):
        try:
            while True:
                length = struct.unpack("<I", read_exact(self.sock, 4))[0]
                body = read_exact(self.sock, length) if length else b""
                if not body:
                    continue
                ptype, payload = body[0], body[1:]
                # A refusal drops its offer before it is reported: a test that offers the next
                # file on seeing the refusal must not lose that one.
                if ptype == 3:
                    self.offer = None
                report("PACKAGE %d %d %s" % (self.ident, ptype, payload.hex()))
                if ptype == 1:
                    self.receive_file(payload)
                elif ptype == 2 and self.offer is not None:
                    content, self.offer = self.offer, None
                    self.send(content)
        except (EOFError, OSError):
            pass
        finally:
            with connections_lock:
                connections.pop(self.ident, None)
            try:
                self.sock.close()
            except OSError:
                pass
            report("CLOSED %d" % self.ident)

    def receive_file(self, payload):
        size = struct.unpack("<I", payload[:4])[0]
        name = payload[4:].split(b"\0", 1)[0]
        mode = state["filemode"]
        if mode == "silent":
            return
        if mode == "refuse":
            self.send(package(3))
            return
        self.send(package(2))
        content = read_exact(self.sock, size) if size else b""
        report("FILE %d %s %d %s" % (self.ident, name.hex(), size, content.hex()))
        if mode == "accept":
            self.send(package(4))


def accept_loop(listener):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        with connections_lock:
            ident = state["next_id"]
            state["next_id"] += 1
            conn = Connection(ident, sock)
            connections[ident] = conn
        report("CONNECTED %d" % ident)
        threading.Thread(target=conn.serve, daemon=True).start()


def command(line):
    parts = line.split()
    if not parts:
        return True
    verb = parts[0].upper()
    if verb == "QUIT":
        return False
    if verb == "FILEMODE":
        state["filemode"] = parts[1]
        report("MODE %s" % parts[1])
        return True
    with connections_lock:
        conn = connections.get(int(parts[1]))
    if conn is None:
        report("ERROR no connection %s" % parts[1])
        return True
    arg = lambda i: bytes.fromhex(parts[i]) if len(parts) > i else b""
    try:
        if verb == "SEND":
            conn.send(package(int(parts[2]), arg(3)))
        elif verb == "TEXT":
            conn.send(package(int(parts[2]), arg(3) + b"\0"))
        elif verb == "RAW":
            conn.send(arg(2))
        elif verb == "OFFER":
            name, content = arg(2), arg(3)
            conn.offer = content
            conn.send(package(1, struct.pack("<I", len(content)) + name + b"\0"))
        elif verb == "CLOSE":
            conn.sock.shutdown(socket.SHUT_RDWR)
        else:
            report("ERROR unknown command %s" % verb)
    except OSError as error:
        report("ERROR %s" % error)
    return True


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    report("LISTENING %d" % listener.getsockname()[1])
    threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()
    for line in sys.stdin:
        if not command(line.strip()):
            break
    listener.close()


if __name__ == "__main__":
    main()
