#!/usr/bin/python3
"""DTU modem simulator of the tests (python3-serial), written from the modem's command dialogue.

The site switches the modem into configuration mode with "+++" and then sends command lines
ending with CR LF; the modem echoes each command line and answers:
  "+++"                      -> "AT" CR LF, then "OK" CR LF
  "AT+LOGIN=<word>"          -> echo, then "OK" (the right word) or "ERROR"
  "AT+GETPARAM=OPPDTUI"      -> echo, "OPPDTUI=<id>", "OK"
  "AT+CSQ"                   -> echo, "+CSQ: 23,99" (or "+CSQ: 99,99" while no signal)
  "AT+GETPARAM=CHPDSCIP"     -> echo, "CHPDSCIP=<address>"
  "AT+RESET"                 -> echo (back in data mode)
Every reply line is written on its own (mode "oneblock": the lines of one reply in one write).
Other lines (data frames "text;" LF) are logged.

Environment:
  DTU_MODEM_DEVICE   the pty end to open (required)
  DTU_MODEM_MODE     "normal" (default), "silent" (never answers), "nosignal:<n>" (the first n
                     signal queries get "+CSQ: 99,99"), "oneblock" (see above), "lateecho" (the
                     reset's echo is held back and written in one write with the next outbox text)
  DTU_MODEM_WORD     the login word it accepts ("vesko")
  PEER_LOG           one line per event: "cmd <command>", "frame <text>", "bytes <hex>" for other
                     bytes, "sent <file>" per outbox file
Bytes for the site: <folder of PEER_LOG>/outbox/*.json, each a JSON list of latin-1 texts written
in one write each.
"""
import glob
import json
import os
import sys
import time

import serial

FOLDER = os.path.dirname(os.path.abspath(os.environ["PEER_LOG"]))
OUTBOX = os.path.join(FOLDER, "outbox")


def log(line):
    with open(os.environ["PEER_LOG"], "a", encoding="latin-1") as f:
        f.write(line + "\n")


def main():
    port = serial.Serial(os.environ["DTU_MODEM_DEVICE"], 9600, timeout=0.02)
    mode = os.environ.get("DTU_MODEM_MODE", "normal")
    word = os.environ.get("DTU_MODEM_WORD", "vesko")
    no_signal = int(mode.split(":")[1]) if mode.startswith("nosignal:") else 0
    os.makedirs(OUTBOX, exist_ok=True)
    print("modem on " + os.environ["DTU_MODEM_DEVICE"], flush=True)
    buffer = b""
    held = b""

    def reply(*lines):
        if mode == "silent":
            return
        if mode == "oneblock":
            lines = ["\r\n".join(lines)]
        for line in lines:
            port.write(line.encode("latin-1") + b"\r\n")
            port.flush()
            time.sleep(0.01)

    while True:
        buffer += port.read(4096)
        while buffer:
            if buffer.startswith(b"\0"):
                log("zero")
                buffer = buffer[1:]
                continue
            if buffer.startswith(b"+++"):
                log("cmd +++")
                buffer = buffer[3:]
                reply("AT", "OK")
                continue
            end = buffer.find(b"\n")
            if end < 0:
                break
            line = buffer[:end + 1]
            buffer = buffer[end + 1:]
            text = line.decode("latin-1")
            if text.startswith("AT") and text.endswith("\r\n"):
                command = text[:-2]
                log("cmd " + (command if not command.startswith("AT+LOGIN=") else "AT+LOGIN"))
                if command.startswith("AT+LOGIN="):
                    reply(command, "OK" if command[len("AT+LOGIN="):] == word else "ERROR")
                elif command == "AT+GETPARAM=OPPDTUI":
                    reply(command, "OPPDTUI=860001", "OK")
                elif command == "AT+CSQ":
                    if no_signal > 0:
                        no_signal -= 1
                        reply(command)
                        reply("+CSQ: 99,99")
                    else:
                        reply(command)
                        reply("+CSQ: 23,99")
                elif command == "AT+GETPARAM=CHPDSCIP":
                    reply(command, "CHPDSCIP=10.1.2.3,9500")
                elif command == "AT+RESET" and mode == "lateecho":
                    held = (command + "\r\n").encode("latin-1")
                elif command == "AT+RESET":
                    reply(command)
                else:
                    reply("ERROR")
            elif text.endswith(";\n"):
                log("frame " + text[:-2])
            else:
                log("bytes " + line.hex())
        for path in sorted(glob.glob(os.path.join(OUTBOX, "*.json"))):
            try:
                with open(path) as f:
                    chunks = json.load(f)
            except (OSError, ValueError):
                continue
            os.remove(path)
            for chunk in chunks:
                port.write(held + chunk.encode("latin-1"))
                held = b""
                port.flush()
                time.sleep(0.05)
            log("sent " + os.path.basename(path))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
