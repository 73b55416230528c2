#!/usr/bin/env python3
"""A REST subscription service for tests: token login, subscriptions, notifications and items.

Prints "PORT <n>" once it listens (127.0.0.1, a free port unless --port names one). HTTP/1.1 with
keep-alive. Control paths for the test (no token needed):
  POST /_control/values       {"item": value, ...}  sets item values (notifications see the change)
  POST /_control/deactivate   {"Id": "..."}         makes a subscription inactive
  GET  /_control/state        subscriptions, notifications and the request log
"""
import argparse
import itertools
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"values": {}, "subs": {}, "notes": {}, "log": [], "tokens": set()}
COUNTER = itertools.count(1)
ARGS = None


def new_id(prefix):
    return "%s%d" % (prefix, next(COUNTER))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def json_body(self, raw):
        try:
            return json.loads(raw.decode("utf-8"))
        except ValueError:
            return None

    def handle_any(self, method):
        raw = self.body()
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        with LOCK:
            STATE["log"].append({"method": method, "path": self.path})
            if parts and parts[0] == "_control":
                return self.control(method, parts[1:], raw)
            if method == "POST" and parts == ["GetToken"]:
                form = urllib.parse.parse_qs(raw.decode("ascii", "replace"), keep_blank_values=True,
                                             encoding="gbk")
                ok = (form.get("grant_type") == ["password"] and form.get("username") == [ARGS.user]
                      and form.get("password") == [ARGS.password])
                if not ok:
                    return self.reply(400, {"error": "invalid_grant"})
                token = new_id("token")
                STATE["tokens"].add(token)
                return self.reply(200, {"access_token": token, "token_type": "bearer"})
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or auth[7:] not in STATE["tokens"]:
                return self.reply(401, {"Message": "Authorization has been denied for this request."})
            return self.api(method, parts, url.query, raw)

    def api(self, method, parts, query, raw):
        subs, notes = STATE["subs"], STATE["notes"]
        if method == "POST" and parts == ["Subscriptions", "Create"]:
            req = self.json_body(raw)
            if not isinstance(req, dict) or not isinstance(req.get("Ids"), list):
                return self.reply(400, {"Message": "bad request"})
            sid = new_id("sub")
            subs[sid] = {"Ids": req["Ids"], "IsActive": True, "Renewed": 0}
            return self.reply(200, {"Id": sid, "IsActive": True})
        if method == "GET" and parts == ["Subscriptions"]:
            return self.reply(200, [{"Id": s, "IsActive": v["IsActive"]} for s, v in subs.items()])
        if method == "PUT" and len(parts) == 3 and parts[0] == "Subscriptions" and parts[2] == "Renew":
            sub = subs.get(parts[1])
            if sub is None:
                return self.reply(404, {"Message": "no such subscription"})
            sub["Renewed"] += 1
            return self.reply(200, {"Id": parts[1], "IsActive": sub["IsActive"]})
        if method == "DELETE" and len(parts) == 3 and parts[0] == "Subscriptions" and parts[2] == "Delete":
            if subs.pop(parts[1], None) is None:
                return self.reply(404, {"Message": "no such subscription"})
            for nid in [n for n, v in notes.items() if v["SubscriptionId"] == parts[1]]:
                del notes[nid]
            return self.reply(200, {})
        if method == "POST" and parts == ["Notifications", "Create"]:
            req = self.json_body(raw)
            if not isinstance(req, dict) or req.get("SubscriptionId") not in subs:
                return self.reply(404, {"Message": "no such subscription"})
            nid = new_id("note")
            ids = subs[req["SubscriptionId"]]["Ids"]
            # A new notification first delivers every item that has a value.
            notes[nid] = {"SubscriptionId": req["SubscriptionId"], "ChangesOnly": req.get("ChangesOnly"),
                          "pending": [i for i in ids if i in STATE["values"]]}
            return self.reply(200, {"SubscriptionId": req["SubscriptionId"], "Id": nid})
        if method == "GET" and len(parts) == 3 and parts[0] == "Notifications" and parts[2] == "Items":
            note = notes.get(parts[1])
            if note is None:
                return self.reply(404, {"Message": "no such notification"})
            take = int(urllib.parse.parse_qs(query).get("take", ["100"])[0])
            out, note["pending"] = note["pending"][:take], note["pending"][take:]
            return self.reply(200, [{"ChangedItemId": i, "Value": STATE["values"][i]} for i in out])
        if method == "DELETE" and len(parts) == 3 and parts[0] == "Notifications" and parts[2] == "Delete":
            if notes.pop(parts[1], None) is None:
                return self.reply(404, {"Message": "no such notification"})
            return self.reply(200, {})
        return self.reply(404, {"Message": "no route"})

    def control(self, method, parts, raw):
        if parts == ["values"]:
            values = self.json_body(raw) or {}
            STATE["values"].update(values)
            for note in STATE["notes"].values():
                ids = STATE["subs"].get(note["SubscriptionId"], {}).get("Ids", [])
                for item in values:
                    if item in ids and item not in note["pending"]:
                        note["pending"].append(item)
            return self.reply(200, {})
        if parts == ["deactivate"]:
            sub = STATE["subs"].get((self.json_body(raw) or {}).get("Id"))
            if sub is not None:
                sub["IsActive"] = False
            return self.reply(200, {"found": sub is not None})
        if parts == ["state"]:
            return self.reply(200, {
                "subscriptions": {s: {"Ids": v["Ids"], "IsActive": v["IsActive"], "Renewed": v["Renewed"]}
                                  for s, v in STATE["subs"].items()},
                "notifications": {n: {"SubscriptionId": v["SubscriptionId"], "ChangesOnly": v["ChangesOnly"]}
                                  for n, v in STATE["notes"].items()},
                "log": STATE["log"]})
        return self.reply(404, {"Message": "no control"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="op")
    parser.add_argument("--password", default="secret")
    ARGS = parser.parse_args()
    server = ThreadingHTTPServer((ARGS.host, ARGS.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
