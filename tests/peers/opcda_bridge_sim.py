#!/usr/bin/env python3
"""Simulated OPC DA bridge for tests, written from platform/opcda/bridge_protocol.md.

Usage: opcda_bridge_sim.py --host 127.0.0.1 --port 0 --config classes.json
Prints "PORT <n>" on stdout once it listens. The configuration file names the token and the OPC
servers this host has (see load_config). A connection whose first request has op "control" is the
test's: it may look at the calls received and make the servers act (set values, send data changes
and shutdown requests, drop links, send raw bytes).
"""
import argparse
import base64
import json
import socket
import struct
import sys
import threading
import time

S_OK = 0
S_FALSE = 1
E_FAIL = 0x80004005
E_NOINTERFACE = 0x80004002
E_INVALIDARG = 0x80070057
E_ACCESSDENIED = 0x80070005
CO_E_CLASSSTRING = 0x800401F3
REGDB_E_CLASSNOTREG = 0x80040154
CONNECT_E_NOCONNECTION = 0x80040200
DV_E_FORMATETC = 0x80040064
OPC_E_INVALIDHANDLE = 0xC0040001
OPC_E_UNKNOWNITEMID = 0xC0040007

CLSID_OPCSERVERLIST = "{13486D51-4821-11D2-A494-3CB306C10000}"
CATID_OPCDA20 = "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"
VT_ARRAY = 0x2000
VT_BSTR = 8
MAX_FRAME = 16 << 20


def now_filetime():
    return int(time.time() * 10_000_000) + 116444736000000000


class Frames:
    """Length-prefixed JSON frames over one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()
        self.buffer = b""

    def send_raw(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def send(self, obj):
        payload = json.dumps(obj).encode("utf-8")
        self.send_raw(struct.pack(">I", len(payload)) + payload)

    def recv(self):
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack(">I", self.buffer[:4])
                if length == 0 or length > MAX_FRAME:
                    return None
                if len(self.buffer) >= 4 + length:
                    payload = self.buffer[4 : 4 + length]
                    self.buffer = self.buffer[4 + length :]
                    return json.loads(payload.decode("utf-8"))
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk


def variant_bytes(value):
    """The OPC DA 1.0 stream form of a scalar value: a 16-byte VARIANT and what follows it."""
    vt = value["vt"]
    v = value.get("v")
    if vt == VT_BSTR:
        text = (v or "").encode("utf-16-le")
        tail = struct.pack("<I", len(text) // 2) + (text + b"\0\0" if text else b"")
        return struct.pack("<HHHHQ", vt, 0, 0, 0, 0) + tail
    if vt == 4:
        body = struct.pack("<f", v) + b"\0" * 4
    elif vt in (5, 7):
        body = struct.pack("<d", v)
    elif vt == 11:
        body = struct.pack("<h", -1 if v else 0) + b"\0" * 6
    elif vt in (0, 1):
        body = b"\0" * 8
    else:
        body = struct.pack("<q", int(v)) if int(v) < 0 else struct.pack("<Q", int(v))
    return struct.pack("<HHHH", vt, 0, 0, 0) + body


def data_stream(entries, with_time, group_client, trans):
    """entries: (client handle, quality, value, filetime)."""
    header_size = 20 if with_time else 12
    offset = 20 + header_size * len(entries)
    headers = b""
    values = b""
    for client, quality, value, stamp in entries:
        headers += struct.pack("<IIHH", client, offset + len(values), quality, 0)
        if with_time:
            headers += struct.pack("<Q", stamp)
        values += variant_bytes(value)
    total = 20 + len(headers) + len(values)
    return struct.pack("<IIIII", total, len(entries), group_client, trans, 0) + headers + values


class Bridge:
    def __init__(self, config):
        self.config = config
        self.token = config.get("token", "")
        self.classes = config.get("classes", [])
        self.lock = threading.RLock()
        self.calls = []
        self.callback_answers = []
        self.connections = []
        self.stalled = False
        for cls in self.classes:
            for item in cls.get("items", {}).values():
                item.setdefault("quality", 192)
                item.setdefault("rights", 3)
                item.setdefault("time", now_filetime())

    def find_class(self, clsid):
        for cls in self.classes:
            if cls["clsid"].upper() == clsid.upper():
                return cls
        return None

    def record(self, conn, request):
        with self.lock:
            entry = {"conn": conn.number, "op": request.get("op")}
            for key in ("iface", "method", "args", "obj", "iid", "clsid", "iids", "progid"):
                if key in request:
                    entry[key] = request[key]
            self.calls.append(entry)


class Connection:
    counter = 0

    def __init__(self, bridge, sock):
        self.bridge = bridge
        self.frames = Frames(sock)
        self.sock = sock
        Connection.counter += 1
        self.number = Connection.counter
        self.cls = None
        self.objects = {}  # obj -> {"kind": "server"|"list"|"group", ...}
        self.next_obj = 2
        self.next_cookie = 100
        self.next_handle = 1000
        self.next_cb = 1
        self.sinks = {}  # cookie -> {"iface", "obj", "format"?}

    # ---- callbacks ------------------------------------------------------------------------------

    def callback(self, cookie, iface, method, args):
        frame = {"cb": self.next_cb, "cookie": cookie, "iface": iface, "method": method, "args": args}
        self.next_cb += 1
        try:
            self.frames.send(frame)
        except OSError:
            pass

    def group_sinks(self, obj):
        return [(c, s) for c, s in self.sinks.items() if s["obj"] == obj]

    def item_state(self, name):
        item = self.cls["items"][name]
        return item

    def send_values(self, obj, handles, trans, method="OnDataChange"):
        """Values of the group's items (server handles) through the group's sinks."""
        group = self.objects[obj]
        entries = []
        for handle in handles:
            entry = group["items"].get(handle)
            if entry is None:
                continue
            item = self.item_state(entry["id"])
            error = item.get("readError", 0)
            value = {"vt": 0} if error else item["value"]
            entries.append((entry["client"], item["quality"], value, item["time"], error))
        if not entries:
            return
        for cookie, sink in self.group_sinks(obj):
            if sink["iface"] == "IOPCDataCallback":
                self.callback(cookie, "IOPCDataCallback", method, {
                    "trans": trans, "group": group["client"], "mquality": 0, "merror": 0,
                    "client": [e[0] for e in entries], "values": [e[2] for e in entries],
                    "qualities": [e[1] for e in entries], "times": [e[3] for e in entries],
                    "errors": [e[4] for e in entries]})
            elif sink["iface"] == "IAdviseSink" and sink["format"] in ("OPCSTMFORMATDATA", "OPCSTMFORMATDATATIME"):
                with_time = sink["format"] == "OPCSTMFORMATDATATIME"
                good = [(e[0], e[1], e[2], e[3]) for e in entries if not e[4]]
                data = data_stream(good, with_time, group["client"], trans)
                self.callback(cookie, "IAdviseSink", "OnDataChange", {
                    "format": sink["format"], "tymed": 1, "data": base64.b64encode(data).decode("ascii")})

    # ---- requests -------------------------------------------------------------------------------

    def serve(self):
        try:
            first = self.frames.recv()
            if first is None:
                return
            if first.get("op") == "control":
                self.control(first)
                while True:
                    request = self.frames.recv()
                    if request is None:
                        return
                    self.control(request)
            if first.get("op") != "hello" or first.get("token", "") != self.bridge.token:
                self.frames.send({"re": first.get("id", 0), "hr": E_ACCESSDENIED})
                return
            self.frames.send({"re": first["id"], "hr": S_OK})
            with self.bridge.lock:
                self.bridge.connections.append(self)
            while True:
                request = self.frames.recv()
                if request is None:
                    return
                if "cbre" in request:
                    with self.bridge.lock:
                        self.bridge.callback_answers.append(request)
                    continue
                self.bridge.record(self, request)
                if self.bridge.stalled:
                    continue
                reply, after = self.handle(request)
                if reply is not None:
                    reply["re"] = request["id"]
                    self.frames.send(reply)
                if after:
                    after()
        except (OSError, ValueError):
            pass
        finally:
            with self.bridge.lock:
                if self in self.bridge.connections:
                    self.bridge.connections.remove(self)
            try:
                self.sock.close()
            except OSError:
                pass

    def handle(self, request):
        op = request.get("op")
        if op == "progid":
            for cls in self.bridge.classes:
                if cls.get("local", True) and cls["progid"] == request.get("progid"):
                    return {"hr": S_OK, "clsid": cls["clsid"]}, None
            return {"hr": CO_E_CLASSSTRING}, None
        if op == "create":
            if request.get("clsid", "").upper() == CLSID_OPCSERVERLIST:
                self.objects[1] = {"kind": "list", "interfaces": ["IOPCServerList"]}
            else:
                cls = self.bridge.find_class(request.get("clsid", ""))
                if cls is None:
                    return {"hr": REGDB_E_CLASSNOTREG}, None
                self.cls = cls
                self.objects[1] = {"kind": "server", "interfaces": cls.get("interfaces", []),
                                   "points": cls.get("points", ["IOPCShutdown"])}
            have = self.objects[1]["interfaces"]
            results = [S_OK if name in have or name == "IUnknown" else E_NOINTERFACE for name in request.get("iids", [])]
            return {"hr": S_OK, "results": results}, None
        if op == "qi":
            obj = self.objects.get(request.get("obj"))
            if obj is None:
                return {"hr": E_INVALIDARG}, None
            return {"hr": S_OK if request.get("iid") in obj["interfaces"] + ["IUnknown"] else E_NOINTERFACE}, None
        if op == "release":
            return None, None
        if op == "call":
            obj = self.objects.get(request.get("obj"))
            if obj is None:
                return {"hr": E_INVALIDARG}, None
            name = "call_%s_%s" % (request.get("iface"), request.get("method"))
            method = getattr(self, name, None)
            if method is None:
                return {"hr": E_FAIL}, None
            result = method(request.get("obj"), obj, request.get("args", {}))
            if isinstance(result, tuple):
                return result
            return result, None
        return {"hr": E_INVALIDARG}, None

    # ---- server ---------------------------------------------------------------------------------

    def call_IOPCServer_AddGroup(self, obj_id, obj, args):
        cls = self.cls
        if cls.get("addGroupError"):
            return {"hr": cls["addGroupError"]}
        name = args.get("name") or cls.get("groupName", "Group%d" % self.next_obj)
        rate = cls.get("revisedRate", args.get("rate", 0))
        group_obj = self.next_obj
        self.next_obj += 1
        handle = self.next_handle
        self.next_handle += 1
        self.objects[group_obj] = {
            "kind": "group", "name": name, "rate": rate, "active": args.get("active", True),
            "client": args.get("client", 0), "server": handle, "bias": args.get("bias", 0),
            "deadband": args.get("deadband", 0), "lcid": args.get("lcid", 0),
            "interfaces": cls.get("groupInterfaces", []), "points": cls.get("groupPoints", []),
            "items": {}}
        out = {"server": handle, "rate": rate}
        if not cls.get("noGroupInterface"):
            out["obj"] = group_obj
        return {"hr": S_OK, "out": out}

    def call_IOPCServer_GetErrorString(self, obj_id, obj, args):
        text = self.cls.get("errors", {}).get(str(args.get("error")))
        return {"hr": S_OK, "out": {"text": text} if text is not None else {}}

    def call_IOPCServer_GetStatus(self, obj_id, obj, args):
        return {"hr": S_OK, "out": {"status": {
            "start": now_filetime(), "current": now_filetime(), "update": now_filetime(), "state": 1,
            "groups": sum(1 for o in self.objects.values() if o["kind"] == "group"), "bandwidth": 0,
            "major": 2, "minor": 5, "build": 1, "vendor": "simulated bridge"}}}

    def call_IOPCServer_RemoveGroup(self, obj_id, obj, args):
        for key, group in list(self.objects.items()):
            if group["kind"] == "group" and group["server"] == args.get("server"):
                del self.objects[key]
                for cookie, sink in list(self.sinks.items()):
                    if sink["obj"] == key:
                        del self.sinks[cookie]
                return {"hr": S_OK}
        return {"hr": E_INVALIDARG}

    def call_IConnectionPointContainer_FindConnectionPoint(self, obj_id, obj, args):
        return {"hr": S_OK if args.get("iid") in obj.get("points", []) else CONNECT_E_NOCONNECTION}

    def call_IConnectionPoint_Advise(self, obj_id, obj, args):
        if args.get("iid") not in obj.get("points", []):
            return {"hr": CONNECT_E_NOCONNECTION}
        cookie = self.next_cookie
        self.next_cookie += 1
        self.sinks[cookie] = {"iface": args["iid"], "obj": obj_id}
        return {"hr": S_OK, "out": {"cookie": cookie}}

    def call_IConnectionPoint_Unadvise(self, obj_id, obj, args):
        return {"hr": S_OK if self.sinks.pop(args.get("cookie"), None) else CONNECT_E_NOCONNECTION}

    def call_IOPCBrowseServerAddressSpace_ChangeBrowsePosition(self, obj_id, obj, args):
        return {"hr": E_FAIL if args.get("direction") == 1 else S_OK}

    def call_IOPCBrowseServerAddressSpace_BrowseOPCItemIDs(self, obj_id, obj, args):
        return {"hr": S_OK, "out": {"ids": sorted(self.cls.get("items", {}).keys())}}

    # ---- server list ----------------------------------------------------------------------------

    def call_IOPCServerList_EnumClassesOfCategories(self, obj_id, obj, args):
        wanted = [c.upper() for c in args.get("implemented", [])]
        clsids = [c["clsid"] for c in self.bridge.classes if CATID_OPCDA20 in wanted and c.get("da20", True)]
        return {"hr": S_OK, "out": {"clsids": clsids}}

    def call_IOPCServerList_GetClassDetails(self, obj_id, obj, args):
        cls = self.bridge.find_class(args.get("clsid", ""))
        if cls is None:
            return {"hr": REGDB_E_CLASSNOTREG}
        return {"hr": S_OK, "out": {"progid": cls["progid"], "user": cls.get("user", cls["progid"])}}

    # ---- groups ---------------------------------------------------------------------------------

    def call_IOPCGroupStateMgt_GetState(self, obj_id, obj, args):
        return {"hr": S_OK, "out": {k: obj[k] for k in ("rate", "active", "name", "bias", "deadband", "lcid",
                                                           "client", "server")}}

    def call_IOPCItemMgt_AddItems(self, obj_id, obj, args):
        results = []
        errors = []
        items = self.cls.get("items", {})
        for definition in args.get("items", []):
            item = items.get(definition.get("id"))
            error = OPC_E_UNKNOWNITEMID if item is None else item.get("addError", 0)
            if error:
                results.append({"server": 0, "vt": 0, "rights": 0})
                errors.append(error)
                continue
            handle = self.next_handle
            self.next_handle += 1
            obj["items"][handle] = {"id": definition["id"], "client": definition.get("client", 0),
                                    "active": definition.get("active", True)}
            results.append({"server": handle, "vt": item["value"]["vt"], "rights": item["rights"]})
            errors.append(0)
        return {"hr": S_FALSE if any(errors) else S_OK, "out": {"results": results, "errors": errors}}

    def call_IOPCItemMgt_RemoveItems(self, obj_id, obj, args):
        errors = []
        for handle in args.get("server", []):
            errors.append(0 if obj["items"].pop(handle, None) else OPC_E_INVALIDHANDLE)
        return {"hr": S_FALSE if any(errors) else S_OK, "out": {"errors": errors}}

    def read_states(self, obj, handles):
        states = []
        errors = []
        for handle in handles:
            entry = obj["items"].get(handle)
            if entry is None:
                states.append({"client": 0, "time": 0, "quality": 0, "value": {"vt": 0}})
                errors.append(OPC_E_INVALIDHANDLE)
                continue
            item = self.item_state(entry["id"])
            error = item.get("readError", 0)
            states.append({"client": entry["client"], "time": item["time"], "quality": item["quality"],
                           "value": {"vt": 0} if error else item["value"]})
            errors.append(error)
        return states, errors

    def call_IOPCSyncIO_Read(self, obj_id, obj, args):
        if self.cls.get("readFailure"):
            return {"hr": self.cls["readFailure"]}
        states, errors = self.read_states(obj, args.get("server", []))
        return {"hr": S_FALSE if any(errors) else S_OK, "out": {"states": states, "errors": errors}}

    def write_values(self, obj, handles, values):
        errors = []
        for handle, value in zip(handles, values):
            entry = obj["items"].get(handle)
            if entry is None:
                errors.append(OPC_E_INVALIDHANDLE)
                continue
            item = self.item_state(entry["id"])
            error = item.get("writeError", 0)
            if not error:
                item["value"] = value
                item["time"] = now_filetime()
            errors.append(error)
        return errors

    def call_IOPCSyncIO_Write(self, obj_id, obj, args):
        errors = self.write_values(obj, args.get("server", []), args.get("values", []))
        return {"hr": S_FALSE if any(errors) else S_OK, "out": {"errors": errors}}

    def call_IOPCAsyncIO2_Read(self, obj_id, obj, args):
        handles = args.get("server", [])
        errors = [0 if h in obj["items"] else OPC_E_INVALIDHANDLE for h in handles]
        good = [h for h, e in zip(handles, errors) if not e]
        trans = args.get("trans", 0)
        return ({"hr": S_FALSE if any(errors) else S_OK, "out": {"cancel": 1, "errors": errors}},
                lambda: self.send_values(obj_id, good, trans, "OnReadComplete"))

    def call_IOPCAsyncIO2_Write(self, obj_id, obj, args):
        handles = args.get("server", [])
        errors = self.write_values(obj, handles, args.get("values", []))
        trans = args.get("trans", 0)

        def complete():
            done = [(obj["items"][h]["client"], e) for h, e in zip(handles, errors) if h in obj["items"]]
            for cookie, sink in self.group_sinks(obj_id):
                if sink["iface"] == "IOPCDataCallback" and done:
                    self.callback(cookie, "IOPCDataCallback", "OnWriteComplete", {
                        "trans": trans, "group": obj["client"], "merror": 0,
                        "client": [d[0] for d in done], "errors": [d[1] for d in done]})
        return {"hr": S_OK, "out": {"cancel": 2, "errors": [0] * len(handles)}}, complete

    def call_IOPCAsyncIO2_Refresh2(self, obj_id, obj, args):
        trans = args.get("trans", 0)
        handles = [h for h, e in obj["items"].items() if e["active"]]
        return {"hr": S_OK, "out": {"cancel": 3}}, lambda: self.send_values(obj_id, handles, trans)

    def call_IDataObject_DAdvise(self, obj_id, obj, args):
        if args.get("format") not in ("OPCSTMFORMATDATA", "OPCSTMFORMATDATATIME", "OPCSTMFORMATWRITECOMPLETE"):
            return {"hr": DV_E_FORMATETC}
        cookie = self.next_cookie
        self.next_cookie += 1
        self.sinks[cookie] = {"iface": "IAdviseSink", "obj": obj_id, "format": args["format"]}
        return {"hr": S_OK, "out": {"connection": cookie}}

    def call_IDataObject_DUnadvise(self, obj_id, obj, args):
        return {"hr": S_OK if self.sinks.pop(args.get("connection"), None) else CONNECT_E_NOCONNECTION}

    # ---- the test's requests --------------------------------------------------------------------

    def control(self, request):
        bridge = self.bridge
        cmd = request.get("cmd")
        answer = {"re": request.get("id", 0), "hr": S_OK}
        with bridge.lock:
            connections = list(bridge.connections)
            if cmd == "log":
                answer["calls"] = list(bridge.calls)
                answer["answers"] = list(bridge.callback_answers)
            elif cmd == "clear":
                bridge.calls.clear()
                bridge.callback_answers.clear()
            elif cmd == "item":
                for cls in bridge.classes:
                    if request["item"] in cls.get("items", {}):
                        cls["items"][request["item"]].update(request.get("fields", {}))
            elif cmd == "class":
                cls = bridge.find_class(request["clsid"])
                cls.update(request.get("fields", {}))
            elif cmd == "stall":
                bridge.stalled = request.get("on", True)
        if cmd == "datachange":
            for conn in connections:
                for obj_id, obj in list(conn.objects.items()):
                    if obj["kind"] == "group":
                        handles = [h for h, e in obj["items"].items() if e["id"] in request.get("ids", [])]
                        conn.send_values(obj_id, handles, 0)
        elif cmd == "shutdown":
            with bridge.lock:
                expected = len(bridge.callback_answers)
            for conn in connections:
                for cookie, sink in list(conn.sinks.items()):
                    if sink["iface"] == "IOPCShutdown":
                        conn.callback(cookie, "IOPCShutdown", "ShutdownRequest", {"reason": request.get("reason", "")})
                        expected += 1
            # Drop the links once the clients answered (or after two seconds).
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                with bridge.lock:
                    if len(bridge.callback_answers) >= expected:
                        break
                time.sleep(0.01)
            for conn in connections:
                conn.drop()
        elif cmd == "drop":
            for conn in connections:
                conn.drop()
        elif cmd == "raw":
            for conn in connections:
                try:
                    conn.frames.send_raw(base64.b64decode(request["bytes"]))
                except OSError:
                    pass
        answer["connections"] = len(connections)
        self.frames.send(answer)

    def drop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        bridge = Bridge(json.load(f))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(bridge, sock).serve, daemon=True).start()


if __name__ == "__main__":
    main()
