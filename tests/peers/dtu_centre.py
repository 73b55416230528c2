#!/usr/bin/python3
"""DTU data centre simulator of the tests, written from the DTU package protocol (standard library only).

The site sends wrapped frames (package text, ";" and a line feed) and binary file frames:
  p ":2|" number(4, LE) "|" length(4, LE) "|" data ";"  with length = data + 1, then ";" LF
  p ":1|" count(4, LE) "|" last(4, LE) ";" [numbers "," ... ";"]  then ";" LF
The centre sends frames ending with ";;" and a line feed: "DTUServerCmd:", "DTUWriteTime:",
"DTUServerFup:" (update file) and "DTUServerFrl:" (lost file) with their sub-frames
  "0|" name "|" count         start (lost files: "0|" name ";")
  "2|" n(4) "|" len(4) "|" data   package; every package but the last carries 950 bytes
  "1|" count(4) "|" last(4)   end
  "4"                         check (update files only)

Environment:
  PEER_PORT    port on 127.0.0.1 (required)
  PEER_LOG     one line per event: "accept", "close", "frame <package text>" for text frames,
               "block <p> <number> <data bytes>", "end <p> <count> <last> <list>",
               "file <name> <bytes> <md5>" once a file is complete, "sent <n>" per outbox action.
  PEER_SCRIPT  unused (kept for the common launcher)
The test drives the centre through files in <folder of PEER_LOG>/outbox/*.json, taken in name
order and deleted: a JSON list of actions for the connected site:
  {"raw": "<text, latin-1>"}          bytes as they are
  {"pause": ms}
  {"archive": {"kind": "Fup"|"Frl", "name": "u.zip", "entries": [[name, text], ...],
               "symlinks": [[name, target], ...], "bomb": bytes, "many": n,
               "skip": [numbers], "twice": [numbers], "startcount": n, "finish": "end"|"check"|"none"}}
Received files are stored in <folder>/files/<name>.
"""
import glob
import hashlib
import io
import json
import os
import socket
import struct
import sys
import threading
import time
import zipfile

FOLDER = os.path.dirname(os.path.abspath(os.environ["PEER_LOG"]))
OUTBOX = os.path.join(FOLDER, "outbox")
FILES = os.path.join(FOLDER, "files")
LOCK = threading.Lock()
PACKAGE_DATA = 950


def log(line):
    with LOCK:
        with open(os.environ["PEER_LOG"], "a", encoding="latin-1") as f:
            f.write(line + "\n")


def le32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def build_archive(layout):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in layout.get("entries", []):
            z.writestr(name, text)
        for name, target in layout.get("symlinks", []):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, target)
        if layout.get("bomb"):
            z.writestr("bomb.bin", b"\0" * int(layout["bomb"]))
        for i in range(int(layout.get("many", 0))):
            z.writestr("many/%d.txt" % i, "x")
    return buffer.getvalue()


def archive_frames(layout):
    kind = "DTUServer" + layout.get("kind", "Fup") + ":"
    data = build_archive(layout)
    packages = [data[i:i + PACKAGE_DATA] for i in range(0, len(data), PACKAGE_DATA)] or [b""]
    count = len(packages)
    name = layout["name"].encode("latin-1")
    frames = []
    if layout.get("kind", "Fup") == "Fup":
        start_count = layout.get("startcount", count)
        frames.append(kind.encode() + b"0|" + name + b"|" + str(start_count).encode() + b";;;\n")
    else:
        frames.append(kind.encode() + b"0|" + name + b";;;\n")
    skip = set(layout.get("skip", []))
    twice = set(layout.get("twice", []))
    for n, package in enumerate(packages):
        if n in skip:
            continue
        frame = kind.encode() + b"2|" + le32(n) + b"|" + le32(len(package)) + b"|" + package + b";;\n"
        frames.append(frame)
        if n in twice:
            frames.append(frame)
    finish = layout.get("finish", "end")
    if finish == "end":
        frames.append(kind.encode() + b"1|" + le32(count) + b"|" + le32(len(packages[-1])) + b";;\n")
    elif finish == "check":
        frames.append(kind.encode() + b"4;;\n")
    return frames


class Site:
    """One connected site: frame parsing of what it sends, and the outbox."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""
        self.files = {}

    def parse(self):
        while True:
            b = self.buffer
            if len(b) >= 6 and b[3:6] == b":2|" and b[:3] in (b"fdp", b"frp", b"fhp"):
                if len(b) < 16:
                    return
                length = struct.unpack("<I", b[11:15])[0]
                size = 16 + length + 2
                if len(b) < size:
                    return
                prefix = b[:3].decode()
                number = struct.unpack("<I", b[6:10])[0]
                data = b[16:16 + length - 1]
                self.files.setdefault(prefix, {"name": "", "data": b""})["data"] += data
                log("block %s %d %d" % (prefix, number, len(data)))
                self.buffer = b[size:]
                continue
            if len(b) >= 6 and b[3:6] == b":1|" and b[:3] in (b"fdp", b"frp", b"fhp"):
                if len(b) < 16:
                    return
                end = b.find(b"\n", 16)
                if end < 0:
                    return
                prefix = b[:3].decode()
                count = struct.unpack("<I", b[6:10])[0]
                last = struct.unpack("<I", b[11:15])[0]
                tail = b[16:end - 1].decode("latin-1")
                log("end %s %d %d %s" % (prefix, count, last, tail))
                entry = self.files.pop(prefix, {"name": "", "data": b""})
                os.makedirs(FILES, exist_ok=True)
                with open(os.path.join(FILES, os.path.basename(entry["name"]) or "unnamed"), "wb") as f:
                    f.write(entry["data"])
                log("file %s %d %s" % (entry["name"], len(entry["data"]), hashlib.md5(entry["data"]).hexdigest()))
                self.buffer = b[end + 1:]
                continue
            end = b.find(b"\n")
            if end < 0:
                return
            text = b[:end - 1] if end > 0 and b[end - 1:end] == b";" else b[:end]
            self.buffer = b[end + 1:]
            package = text.decode("latin-1")
            if package[3:6] == ":0|" and package[:3] in ("fdp", "frp", "fhp"):
                self.files[package[:3]] = {"name": package[6:].split(";")[0], "data": b""}
            log("frame " + package)

    def send_outbox(self):
        for path in sorted(glob.glob(os.path.join(OUTBOX, "*.json"))):
            try:
                with open(path) as f:
                    actions = json.load(f)
            except (OSError, ValueError):
                continue
            os.remove(path)
            for action in actions:
                if "raw" in action:
                    self.conn.sendall(action["raw"].encode("latin-1"))
                elif "pause" in action:
                    time.sleep(action["pause"] / 1000.0)
                elif "archive" in action:
                    for frame in archive_frames(action["archive"]):
                        self.conn.sendall(frame)
                        time.sleep(0.002)
            log("sent %s" % os.path.basename(path))


def serve(conn):
    site = Site(conn)
    conn.settimeout(0.02)
    log("accept")
    while True:
        try:
            chunk = conn.recv(65536)
            if not chunk:
                break
            site.buffer += chunk
            site.parse()
        except socket.timeout:
            pass
        except OSError:
            break
        try:
            site.send_outbox()
        except OSError:
            break
    log("close")
    conn.close()


def main():
    os.makedirs(OUTBOX, exist_ok=True)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(os.environ["PEER_PORT"])))
    listener.listen(4)
    print("peer on 127.0.0.1:%s" % os.environ["PEER_PORT"], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
