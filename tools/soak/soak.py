#!/usr/bin/python3
"""The soak run: qorcore, qorlogic and the S7 edition with every kind of demo device, against
servers of its own, while faults are injected on a schedule; a recorder samples the programs and the
devices every 10 s and a report judges the figures at the end.

Usage: soak.py --minutes N --build BUILD --folder FOLDER   (scripts/soak builds and calls this)
       soak.py --report FOLDER                             (the report of a finished run again)

Everything listens on or talks to loopback addresses only: the private MariaDB on
<net>.1:3306 (own data folder and socket), Redis and RabbitMQ (own node name, epmd port, mnesia and
log folders) on free ports of 127.0.0.1, the demo devices (the OPC DA bridge among them) on free
ports of 127.0.0.1 and on
<net>.3 (BACnet), <net>.4 (IEC 104), <net>.5 (S7), where <net> is QOR_SOAK_NET (default 127.0.53).
Everything started is stopped at the end and on SIGINT/SIGTERM, within 10 s.
"""
import argparse
import csv
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402  (beside this file)

NET = os.environ.get("QOR_SOAK_NET", "127.0.53")
DB_HOST = NET + ".1"
BACNET_IFACE = NET + ".2"
BACNET_DEVICE = NET + ".3"
IEC104_ADDRESS = NET + ".4"
S7_ADDRESS = NET + ".5"
ADMIN_PASSWORD = os.environ.get("QOR_ADMIN_PASSWORD", "KTW.lumo-1987")
PROJECT_KEY = "KTW.lumo-1987"
DATABASE = "zaftdata"
SAMPLE_S = 10
STOP_BUDGET_S = 9.5

def log(text):
    sys.stderr.write("[soak %s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(host, port, timeout=0.5):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_until(predicate, seconds, step=0.2, alive=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        if alive is not None and not alive():
            return False
        time.sleep(step)
    return predicate()


# Every process started, and the flag that ends the starting: set under the lock, so that nothing is
# started once the stop has taken its list.
STOPPING = threading.Event()
STARTED = []
STARTED_LOCK = threading.Lock()


class Child:
    """A process in a session of its own, so that a signal reaches it and its children only."""

    def __init__(self, name, argv, folder, cwd=None, env=None, stdin=None):
        self.name = name
        self.argv = argv
        self.cwd = cwd or folder
        self.env = env
        self.stdin = stdin
        self.log_path = os.path.join(folder, name + ".log")
        self.proc = None
        self.stopped_at = None

    def start(self):
        out = open(self.log_path, "ab")
        try:
            with STARTED_LOCK:
                if STOPPING.is_set():
                    raise RuntimeError("%s not started: the run is stopping" % self.name)
                STARTED.append(self)
                self.proc = subprocess.Popen(self.argv, cwd=self.cwd, env=self.env, stdout=out,
                                             stderr=subprocess.STDOUT,
                                             stdin=subprocess.PIPE if self.stdin == "pipe" else subprocess.DEVNULL,
                                             start_new_session=True)
        finally:
            out.close()
        return self

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass

    def log_has(self, text):
        try:
            with open(self.log_path, "rb") as f:
                return text.encode() in f.read()
        except OSError:
            return False

    def term(self):
        if self.alive():
            self.signal(signal.SIGCONT)
            self.signal(signal.SIGTERM)

    def wait(self, seconds):
        if self.proc is None:
            return True
        try:
            self.proc.wait(timeout=max(0.0, seconds))
            return True
        except subprocess.TimeoutExpired:
            return False

    def kill(self):
        if self.alive():
            self.signal(signal.SIGKILL)
            self.wait(2)


# ---------------------------------------------------------------- the private servers

class MariaDB:
    def __init__(self, folder):
        self.folder = os.path.join(folder, "mariadb")
        self.datadir = os.path.join(self.folder, "data")
        self.socket = os.path.join(self.folder, "mysqld.sock")
        self.child = None
        self.last_error = ""

    def init(self):
        os.makedirs(self.folder, exist_ok=True)
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + self.datadir, "--user=root",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       stdout=open(os.path.join(self.folder, "install.log"), "wb"), stderr=subprocess.STDOUT,
                       check=True, timeout=120)

    def start(self):
        self.child = Child("mariadbd", [
            "/usr/sbin/mariadbd", "--no-defaults", "--user=root", "--datadir=" + self.datadir,
            "--socket=" + self.socket, "--port=3306", "--bind-address=" + DB_HOST,
            "--pid-file=" + os.path.join(self.folder, "mariadbd.pid"), "--skip-name-resolve",
            "--max-heap-table-size=268435456", "--innodb-buffer-pool-size=64M", "--innodb-log-file-size=32M",
            "--max-connections=151", "--skip-log-bin"], self.folder).start()
        if not wait_until(lambda: os.path.exists(self.socket) and port_open(DB_HOST, 3306), 60,
                          alive=self.child.alive):
            raise RuntimeError("the private MariaDB did not start, see %s" % self.child.log_path)

    def first_accounts(self):
        # The installer made root accounts for localhost, 127.0.0.1, ::1 and the host name without a
        # password: every one gets the administrator's password (a connection to <net>.1 comes from
        # 127.0.0.1), and root@% covers the other loopback addresses.
        pw = ADMIN_PASSWORD.replace("\\", "\\\\").replace("'", "\\'")
        hosts = None
        for _ in range(20):
            hosts = self.sql("SELECT Host FROM mysql.user WHERE User = 'root'", password="")
            if hosts is not None:
                break
            time.sleep(1)
        if hosts is None:
            raise RuntimeError("the private MariaDB does not answer: %s" % self.last_error)
        hosts = [r[0] for r in hosts]
        statements = ["CREATE USER IF NOT EXISTS 'root'@'%%' IDENTIFIED BY '%s';" % pw,
                      "GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION;"]
        for host in hosts:
            if host in ("localhost", "127.0.0.1", "::1"):
                statements.append("ALTER USER 'root'@'%s' IDENTIFIED BY '%s';" % (host, pw))
        # The host-name account cannot be altered without name resolution: it goes.
        statements.append("DELETE FROM mysql.global_priv WHERE User = 'root' AND Host NOT IN "
                          "('localhost', '127.0.0.1', '::1', '%');")
        statements.append("FLUSH PRIVILEGES;")
        if self.sql("".join(statements), password="") is None:
            raise RuntimeError("the accounts of the private MariaDB could not be set: %s" % self.last_error)

    def sql(self, text, password=None, timeout=8):
        """Runs statements over the socket as root; the rows as lists of strings, None on failure."""
        env = dict(os.environ, MYSQL_PWD=ADMIN_PASSWORD if password is None else password)
        try:
            r = subprocess.run(["mariadb", "--no-defaults", "--protocol=socket", "-S", self.socket, "-uroot",
                                "-N", "-B", "--connect-timeout=3", "-e", text], env=env, capture_output=True,
                               text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.last_error = "no answer within %d s" % timeout
            return None
        if r.returncode != 0:
            self.last_error = r.stderr.strip()
            return None
        return [line.split("\t") for line in r.stdout.splitlines()]


class Redis:
    def __init__(self, folder):
        self.folder = os.path.join(folder, "redis")
        self.port = free_port()
        self.child = None

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        self.child = Child("redis-server", [
            "/usr/bin/redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no", "--dir", self.folder], self.folder).start()
        if not wait_until(lambda: port_open("127.0.0.1", self.port), 20, alive=self.child.alive):
            raise RuntimeError("the private redis-server did not start, see %s" % self.child.log_path)


class RabbitMQ:
    def __init__(self, folder):
        self.folder = os.path.join(folder, "rabbitmq")
        self.port = free_port()
        self.dist_port = free_port()
        self.epmd_port = free_port()
        self.node = "qorsoak_%d@localhost" % os.getpid()
        self.child = None

    def env(self):
        f = self.folder
        return dict(os.environ, HOME=os.path.join(f, "home"), RABBITMQ_NODENAME=self.node,
                    RABBITMQ_NODE_IP_ADDRESS="127.0.0.1", RABBITMQ_NODE_PORT=str(self.port),
                    RABBITMQ_DIST_PORT=str(self.dist_port), RABBITMQ_MNESIA_BASE=os.path.join(f, "mnesia"),
                    RABBITMQ_LOG_BASE=os.path.join(f, "log"),
                    RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(f, "enabled_plugins"),
                    RABBITMQ_CONFIG_FILE=os.path.join(f, "rabbitmq"),
                    RABBITMQ_CONF_ENV_FILE=os.path.join(f, "rabbitmq-env.conf"),
                    RABBITMQ_PID_FILE=os.path.join(f, "pid"), ERL_EPMD_PORT=str(self.epmd_port),
                    ERL_EPMD_ADDRESS="127.0.0.1",
                    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")

    def start(self, wait=True):
        for sub in ("home", "mnesia", "log"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        with open(os.path.join(self.folder, "enabled_plugins"), "w") as f:
            f.write("[].\n")
        open(os.path.join(self.folder, "rabbitmq-env.conf"), "a").close()
        self.child = Child("rabbitmq-server", ["/usr/lib/rabbitmq/bin/rabbitmq-server"], self.folder,
                           env=self.env()).start()
        if wait:
            self.wait_ready()

    def wait_ready(self, seconds=180):
        if not wait_until(lambda: port_open("127.0.0.1", self.port), seconds, step=0.5, alive=self.child.alive):
            raise RuntimeError("the private RabbitMQ node did not start, see %s" % self.child.log_path)

    def epmd_pids(self):
        """The private epmd (started by the node on its own port), found by its listening socket."""
        return pids_listening("127.0.0.1", self.epmd_port)


def socket_inodes_of(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def tcp_table():
    """(local ip, local port, remote ip, remote port, state, inode) of every IPv4 TCP socket."""
    rows = []
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                p = line.split()
                lip, lport = p[1].split(":")
                rip, rport = p[2].split(":")
                rows.append((hexip(lip), int(lport, 16), hexip(rip), int(rport, 16), p[3], p[9]))
    except OSError:
        pass
    return rows


def hexip(text):
    return socket.inet_ntoa(bytes.fromhex(text)[::-1])


def pids_listening(ip, port):
    inodes = {row[5] for row in tcp_table() if row[4] == "0A" and row[1] == port and row[0] in (ip, "0.0.0.0")}
    if not inodes:
        return []
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and socket_inodes_of(int(name)) & inodes:
            found.append(int(name))
    return found


# ---------------------------------------------------------------- the demo installation

def project_sql(modbus_port, co3p_port, fc_port, s7, port=3306):
    """The demo project's statements: the same points and strategy as scripts/run."""
    mb = "127.0.0.1/%d" % modbus_port
    co = "127.0.0.1/%d" % co3p_port
    rows = [
        "INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param2, SourceType) VALUES "
        "(1, 'demo_room_temperature', 'C', 'room temperature', 'R', '21.5', 'VT_R4', 'vpoint'),"
        "(2, 'demo_room_setpoint', 'C', 'room set point', 'W', '22', 'VT_R4', 'vpoint'),"
        "(3, 'demo_pump_on', '', 'pump running', 'W', '0', 'VT_BOOL', 'vpoint'),"
        "(4, 'demo_pump_starts', '', 'pump starts', 'R', '0', 'VT_I4', 'vpoint');",
        "INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param2, Param3, Param4, Param5,"
        " Param6, Param7, SourceType) VALUES "
        "(5, 'demo_mb_counter', '', 'device counter', 'R', '1', '51', '3', '', '%s', '1', '', 'modbus'),"
        "(6, 'demo_mb_temperature', 'C', 'device temperature', 'R', '1', '52', '3', '10', '%s', '0', '', 'modbus'),"
        "(7, 'demo_mb_switch', '', 'device switch', 'R', '1', '1', '1', '', '%s', '1', '', 'modbus'),"
        "(8, 'demo_mb_setpoint', 'C', 'device set point', 'W', '1', '61', '3', '10', '%s', '0', '', 'modbus'),"
        "(20, 'demo_mb_heating', '', 'heating relay (thermostat)', 'W', '1', '2', '1', '', '%s', '1', '', 'modbus');"
        % (mb, mb, mb, mb, mb),
        "INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param2, Param3, SourceType) VALUES "
        "(9, 'demo_bn_temperature', 'C', 'BACnet temperature', 'R', '1234', 'AI', '1', 'bacnet'),"
        "(10, 'demo_bn_setpoint', 'C', 'BACnet set point', 'W', '1234', 'AV', '1', 'bacnet'),"
        "(11, 'demo_bn_alarm', '', 'BACnet alarm', 'R', '1234', 'BI', '1', 'bacnet'),"
        "(12, 'demo_bn_mode', '', 'BACnet mode', 'R', '1234', 'MV', '1', 'bacnet');",
        "INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param2, Param3, Param4, Param5,"
        " Param6, Param7, SourceType) VALUES "
        "(13, 'demo_co3p_counter', '', 'CO3P counter', 'R', '%s', '1', '2', '3', '4', '2.2', '', 'CO3P'),"
        "(14, 'demo_co3p_temperature', 'C', 'CO3P temperature', 'R', '%s', '1', '2', '3', '4', '4.1', '5.1', 'CO3P'),"
        "(15, 'demo_co3p_alarm', '', 'CO3P alarm', 'R', '%s', '1', '2', '3', '4', '6.1', '0_0', 'CO3P');"
        % (co, co, co),
        "INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param2, Param3, Param4, SourceType)"
        " VALUES "
        "(16, 'demo_fc_speed', 'rpm', 'drive speed', 'R', '127.0.0.1', '%d', '1', '', 'DanfossFCProtocol'),"
        "(17, 'demo_fc_frequency', 'Hz', 'drive frequency', 'R', '127.0.0.1', '%d', '2', '10', 'DanfossFCProtocol');"
        % (fc_port, fc_port),
        "INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param3, Param4, Param5, Param6,"
        " SourceType) VALUES "
        "(18, 'demo_104_voltage', 'V', 'station voltage', 'R', '%s', '6', '1001', '60', '', 'protocol104'),"
        "(19, 'demo_104_power', 'kW', 'station power', 'R', '%s', '6', '1002', '', '1000', 'protocol104');"
        % (IEC104_ADDRESS, IEC104_ADDRESS),
    ]
    if s7:
        rows.append(S7_POINTS % (21, 22))
    rows.append("INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param2, Param3, SourceType)"
                " VALUES " + ",".join("(%d, '%s', '', '%s', 'R', '%s', '%s', '%s', 'OPC')"
                                      % (23 + i, name, text, item, OPC_TYPES[vt], OPC_PROGID)
                                      for i, (name, text, item, vt) in enumerate(OPC_POINTS)) + ";")
    return rows


# The OPC DA bridge (tests/peers/opcda_bridge_sim.py) with one server class and its items:
# (point, description, item, VARTYPE).
OPC_PROGID = "Soak.Bridge.1"
OPC_CLSID = "{5A0C1E47-3B2D-4F68-9A71-C0D3E5F70853}"
OPC_TOKEN = "soak-bridge-token"
OPC_TYPES = {3: "VT_I4", 5: "VT_R8", 11: "VT_BOOL"}
OPC_POINTS = [("demo_opc_level", "bridge tank level", "soak.level", 3),
              ("demo_opc_temperature", "bridge temperature", "soak.temperature", 5),
              ("demo_opc_running", "bridge pump running", "soak.running", 11)]
# The live settings of the OPC engine in unit01 for the run: its keeper passes every minute and
# connects again once no data came for a minute (the defaults, 5 and 30 minutes, are longer than a
# run's fault spacing).
OPC_LIVE = {"opccheckreconnect": "1", "opcreconnect": "1"}


def opc_bridge_config():
    """The simulator's configuration: the token and one OPC DA 2.0 class with data callbacks."""
    items = {}
    for _point, _text, item, vt in OPC_POINTS:
        items[item] = {"value": {"vt": vt, "v": False if vt == 11 else 0}, "quality": 192, "rights": 3}
    return {"token": OPC_TOKEN, "classes": [{
        "progid": OPC_PROGID, "clsid": OPC_CLSID, "items": items,
        "interfaces": ["IOPCServer", "IOPCCommon", "IConnectionPointContainer", "IOPCItemProperties",
                       "IOPCBrowseServerAddressSpace"],
        "points": ["IOPCShutdown"],
        "groupInterfaces": ["IOPCGroupStateMgt", "IOPCPublicGroupStateMgt", "IOPCItemMgt", "IOPCSyncIO",
                            "IOPCAsyncIO", "IDataObject", "IOPCAsyncIO2", "IConnectionPointContainer"],
        "groupPoints": ["IOPCDataCallback"]}]}


class BridgeControl:
    """The simulator's control connection (its first request has op "control"): sets item values and
    sends data changes to the program. Every exchange has a 2 s deadline; a silent or killed bridge
    costs one failed exchange, and the next one connects again."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.next_id = 1

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
            self.sock = None

    def request(self, **fields):
        try:
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=2)
                self.sock.settimeout(2)
            fields.update(op="control", id=self.next_id)
            self.next_id += 1
            payload = json.dumps(fields).encode()
            self.sock.sendall(len(payload).to_bytes(4, "big") + payload)
            buffer = b""
            while len(buffer) < 4 or len(buffer) < 4 + int.from_bytes(buffer[:4], "big"):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise OSError("the bridge closed the control connection")
                buffer += chunk
            return True
        except (OSError, ValueError):
            self.close()
            return False

    def move(self, n):
        """The items' values at second n, sent to the program as one data change."""
        swing = n % 40 if n % 40 < 20 else 40 - n % 40
        stamp = int(time.time() * 10_000_000) + 116444736000000000
        values = {"soak.level": {"vt": 3, "v": 500 + swing * 10},
                  "soak.temperature": {"vt": 5, "v": 20.0 + swing / 4.0},
                  "soak.running": {"vt": 11, "v": n % 60 < 30}}
        for item, value in values.items():
            if not self.request(cmd="item", item=item, fields={"value": value, "time": stamp}):
                return
        self.request(cmd="datachange", ids=list(values))


S7_POINTS = ("INSERT INTO list_point (id, name, unit, ch_description, R_W, Param1, Param3, Param4, Param5, Param7,"
             " SourceType) VALUES "
             "(%d, 'demo_s7_counter', '', 'S7 counter', 'R', 'DB1,INT0', '" + S7_ADDRESS + "', '0', '1', '1',"
             " 'simense1200TCP'),"
             "(%d, 'demo_s7_temperature', 'C', 'S7 temperature', 'R', 'DB1,REAL2', '" + S7_ADDRESS +
             "', '0', '1', '1', 'simense1200TCP');")

PROJECT_TABLES = """
CREATE TABLE project_config (ProjectID INTEGER, ProjectName TEXT, ScreenWidth INTEGER,
  ScreenHeight INTEGER, Version INTEGER, XupTime TEXT, HostIP TEXT, RealTimeDBName TEXT,
  DBName TEXT, UserName TEXT, Value1 INTEGER, Value2 INTEGER, Value3 INTEGER, ServerHost TEXT,
  port INTEGER);
INSERT INTO project_config VALUES (1, '%(name)s', 1920, 1080, 1, '', '%(host)s', '%(db)s',
  '%(db)s', 'qorcore', 0, 0, 0, '%(host)s', %(port)d);
CREATE TABLE local_config (name TEXT, content TEXT);
CREATE TABLE list_point (id INTEGER, name TEXT, type INTEGER, SubType TEXT, high DOUBLE,
  highhigh DOUBLE, low DOUBLE, unit TEXT, ch_description TEXT, lowlow DOUBLE, R_W TEXT,
  Param28 TEXT, Param29 TEXT, Param30 TEXT, Param1 TEXT, Param2 TEXT, Param3 TEXT, Param4 TEXT,
  Param5 TEXT, Param6 TEXT, Param7 TEXT, Param8 TEXT, Param9 TEXT, Param10 TEXT, SourceType TEXT,
  Param12 TEXT, Param13 TEXT, Param14 TEXT, Param15 TEXT, Param11 TEXT, Param16 TEXT,
  Param17 TEXT, Param18 TEXT, Param19 TEXT, Param20 TEXT, Param21 TEXT, Param22 TEXT,
  Param23 TEXT, Param24 TEXT, Param25 TEXT, Param26 TEXT, Param27 TEXT);
"""

STRATEGY = """
CREATE TABLE list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT,
  periodicity REAL, dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 TEXT,
  unitproperty03 TEXT, unitproperty04 TEXT, unitproperty05 TEXT);
CREATE TABLE list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT,
  INorOut INTEGER, DllName TEXT, permit TEXT);
INSERT INTO list_dllstore VALUES (1, 'Thermostat', '', '', 1, X'%s', 1, '', '', 'thermostat', 'T1', '');
INSERT INTO list_paramterConfig VALUES ('temperature', 'demo_mb_temperature', 'point', '', 0, 'Thermostat', '');
INSERT INTO list_paramterConfig VALUES ('setpoint', 'demo_mb_setpoint', 'point', '', 0, 'Thermostat', '');
INSERT INTO list_paramterConfig VALUES ('heating', 'demo_mb_heating', 'point', '', 1, 'Thermostat', '');
"""


def sqlcipher(path, statements, key=None):
    text = ("PRAGMA key='%s';\n" % key.replace("'", "''") if key else "") + statements
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.unlink(tmp)
    subprocess.run(["/usr/bin/sqlcipher", "-batch", tmp], input=text, text=True, check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    os.replace(tmp, path)


# ---------------------------------------------------------------- the demo devices

class Device:
    """A demo device: its peer process, how to start it, its points and its reconnect bound."""

    def __init__(self, kind, points, bound, tcp=None, udp=False):
        self.kind = kind
        self.points = points
        self.bound = bound          # seconds from a fault's end until values must move again
        self.tcp = tcp              # (address, port) the peer listens on: a reset cuts its connections
        self.udp = udp
        self.child = None
        self.start_fn = None
        self.left_out = None        # why the device is not in the run
        self.lock = threading.Lock()

    def start(self):
        with self.lock:
            self.child = self.start_fn()
            return self.child

    def reset(self):
        """Resets every established connection of the peer (RST to the program)."""
        address, port = self.tcp
        subprocess.run(["ss", "-K", "-tn", "state", "established", "( sport = :%d and src %s )" % (port, address)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


# Reconnect bounds, seconds after the end of a fault (or of a server restart) by which a device's
# values must move again; the report adds one sample interval (10 s) for the sampling.
BOUNDS = {
    "modbus": 35,   # the 30 s reconnect pass + one 5 s poll
    "bacnet": 100,  # three read cycles (readinterval 30 s) + a Who-Is wait (10 s)
    "iec104": 42,   # t1 + t3 (35 s) + one 5 s connect retry + the 2 s value period
    "co3p": 75,     # one co3prollinterval (60 s) + 15 s
    "fc": 20,       # 15 s + the 2 s poll, rounded up
    "s7": 30,       # the 15 s reconnect pass + one 5 s request round + qorcore's copy cycles
    "opc": 90,      # the keeper's one-minute pass, which connects again only after a minute without data
                    # (30 s at its rounding) + a connect and the 2.5 s read of the data callbacks' cache
}
# After a MariaDB restart the programs first rebuild their database connections.
DB_RECONNECT_S = 30


class Soak:
    def __init__(self, args):
        self.minutes = args.minutes
        self.build = os.path.abspath(args.build)
        self.folder = os.path.abspath(args.folder)
        self.duration = int(args.minutes * 60)
        self.stopping = STOPPING
        self.programs = {}          # name -> Child
        self.devices = {}
        self.events = []            # (start_s, end_s, kind, target)
        self.events_lock = threading.Lock()
        self.problems = []
        self.t_start = None
        self.mariadb = MariaDB(self.folder)
        self.redis = Redis(self.folder)
        self.rabbit = RabbitMQ(self.folder)
        self.demo = os.path.join(self.folder, "demo")
        self.logs = os.path.join(self.folder, "logs")
        self.runtime = os.path.join(self.folder, "run")
        self.db_relay = None

    def now(self):
        return time.monotonic() - self.t_start if self.t_start is not None else 0.0

    def track(self, child):
        return child        # every Child is in STARTED from its start on

    # ------------------------------------------------------------ set-up
    def prepare(self):
        if os.path.isdir(self.folder):
            shutil.rmtree(self.folder)
        for d in (self.folder, self.demo, self.logs, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)

    def start_servers(self):
        log("private MariaDB on %s:3306 (data in %s)" % (DB_HOST, self.mariadb.datadir))
        self.mariadb.init()
        self.mariadb.start()
        self.track(self.mariadb.child)
        self.mariadb.first_accounts()
        if self.mariadb.sql("SELECT 1") is None:
            raise RuntimeError("the private MariaDB does not take the administrator's password")
        log("private Redis on 127.0.0.1:%d" % self.redis.port)
        self.redis.start()
        self.track(self.redis.child)
        log("private RabbitMQ node %s on 127.0.0.1:%d (epmd port %d)" % (self.rabbit.node, self.rabbit.port,
                                                                       self.rabbit.epmd_port))
        self.rabbit.start()
        self.track(self.rabbit.child)

    def write_installation(self, s7):
        for program in ("dataengine/qorcore", "logicengine/qorlogic"):
            name = os.path.basename(program)
            shutil.copy2(os.path.join(self.build, program), os.path.join(self.demo, name))
        ini = os.path.join(self.demo, "qorcore.ini")
        fd = os.open(ini, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("[core]\nserver=%s\ndbbuild=1\nsitemode=1\ninterval=500\n"
                    "[zaftgateway]\ndelaywhenstart=15\n"
                    "[filetransfer]\nbindaddress=%s\nallowlist=127.0.0.1\n"
                    "[install]\nadminuser=root\nadminpassword=%s\nprojectkey=%s\n"
                    "brokerhost=127.0.0.1\nbrokerport=%d\nbrokeruser=guest\nbrokerpassword=guest\n"
                    "redishost=127.0.0.1\nredisport=%d\nredispassword=\n"
                    "[opcda]\nbridgeport=%d\nbridgetoken=%s\n"
                    % (DB_HOST, DB_HOST, ADMIN_PASSWORD, PROJECT_KEY, self.rabbit.port, self.redis.port,
                       self.opc_port, OPC_TOKEN))
        with open(os.path.join(self.build, "examples/strategy/thermostat.so"), "rb") as f:
            strategy_hex = f.read().hex()
        statements = (PROJECT_TABLES % dict(name="soak", host=DB_HOST, db=DATABASE, port=3306)
                      + "\n".join(project_sql(self.modbus_port, self.co3p_port, self.fc_port, s7))
                      + STRATEGY % strategy_hex)
        sqlcipher(os.path.join(self.demo, "qordb.s3db"), statements, key=PROJECT_KEY)
        if s7:
            core = os.path.join(self.demo, "s7", "core")
            os.makedirs(core, exist_ok=True)
            shutil.copy2(os.path.join(self.build, "s7engine/qorSiemenseTCPCore"),
                         os.path.join(core, "qorSiemenseTCPCore1"))
            fd = os.open(os.path.join(core, "config.ini"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("[zaftgateway]\ndelaywhenstart=15\n[core]\ndbpassword=%s\n" % ADMIN_PASSWORD)
            # The edition connects to 127.0.0.1 on the project file's port: a relay there leads to
            # the private server.
            statements = (PROJECT_TABLES % dict(name="soak-s7", host="127.0.0.1", db=DATABASE,
                                                port=self.db_relay.port) + S7_POINTS % (1, 2))
            sqlcipher(os.path.join(self.demo, "s7", "qordb.4db"), statements)

    # ------------------------------------------------------------ devices
    def peer_env(self, **extra):
        env = dict(os.environ)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def start_devices(self):
        self.modbus_port, self.co3p_port, self.fc_port = free_port(), free_port(), free_port()
        peers = os.path.join(ROOT, "tests", "peers")
        node_ok = shutil.which("node") is not None

        def tcp_ready(child, host, port):
            return wait_until(lambda: port_open(host, port), 15, alive=child.alive)

        d = Device("modbus", ["demo_mb_counter", "demo_mb_temperature", "demo_mb_switch"], BOUNDS["modbus"],
                   tcp=("127.0.0.1", self.modbus_port))

        def start_modbus():
            c = Child("modbus_peer", ["/usr/bin/python3", os.path.join(peers, "modbus_peer.py")], self.logs,
                      env=self.peer_env(MODBUS_PEER_PORT=self.modbus_port, MODBUS_PEER_MODE="demo")).start()
            tcp_ready(c, "127.0.0.1", self.modbus_port)
            return c
        d.start_fn = start_modbus
        self.devices["modbus"] = d

        for kind, port, points in (("co3p", self.co3p_port,
                                    ["demo_co3p_counter", "demo_co3p_temperature", "demo_co3p_alarm"]),
                                   ("fc", self.fc_port, ["demo_fc_speed", "demo_fc_frequency"])):
            name = "co3p_peer" if kind == "co3p" else "fcbus_peer"
            d = Device(kind, points, BOUNDS[kind], tcp=("127.0.0.1", port))

            def start_sim(name=name, port=port):
                c = Child(name, ["/usr/bin/python3", os.path.join(peers, name + ".py")], self.logs,
                          env=self.peer_env(PEER_PORT=port, PEER_SCRIPT=os.path.join(self.logs, name + ".json"),
                                            PEER_LOG=os.path.join(self.logs, name + ".events.log"))).start()
                tcp_ready(c, "127.0.0.1", port)
                return c
            d.start_fn = start_sim
            self.devices[kind] = d
        self.move_values(0)

        d = Device("iec104", ["demo_104_voltage", "demo_104_power"], BOUNDS["iec104"], tcp=(IEC104_ADDRESS, 2404))
        if port_open(IEC104_ADDRESS, 2404):
            d.left_out = "%s:2404 is in use" % IEC104_ADDRESS

        def start_iec104():
            c = Child("iec104_station", ["/usr/bin/python3", os.path.join(peers, "iec104_station.py"), "--address",
                                         IEC104_ADDRESS, "--port", "2404", "--points", "1001:230,1002:12000"],
                      self.logs, stdin="pipe").start()
            wait_until(lambda: c.log_has("LISTENING"), 15, alive=c.alive)
            return c
        d.start_fn = start_iec104
        self.devices["iec104"] = d

        d = Device("s7", ["demo_s7_counter", "demo_s7_temperature"], BOUNDS["s7"], tcp=(S7_ADDRESS, 102))
        if os.getuid() != 0:
            d.left_out = "port 102 needs root"
        elif not node_ok or not os.path.isdir(os.path.join(peers, "node_modules", "node-snap7")):
            d.left_out = "node or node-snap7 is missing"
        elif port_open(S7_ADDRESS, 102):
            d.left_out = "%s:102 is in use" % S7_ADDRESS

        def start_s7():
            c = Child("s7_server", ["node", os.path.join(peers, "s7_server.js"), S7_ADDRESS, "DB1:16"], self.logs,
                      env=self.peer_env(S7_SERVER_DEMO="DB1")).start()
            wait_until(lambda: c.log_has("ready"), 15, alive=c.alive)
            return c
        d.start_fn = start_s7
        self.devices["s7"] = d

        self.opc_port = free_port()
        d = Device("opc", [p[0] for p in OPC_POINTS], BOUNDS["opc"], tcp=("127.0.0.1", self.opc_port))
        config = os.path.join(self.logs, "opcda_bridge.json")
        with open(config, "w") as f:
            json.dump(opc_bridge_config(), f)

        def start_opc():
            c = Child("opcda_bridge", ["/usr/bin/python3", os.path.join(peers, "opcda_bridge_sim.py"), "--host",
                                       "127.0.0.1", "--port", str(self.opc_port), "--config", config],
                      self.logs).start()
            tcp_ready(c, "127.0.0.1", self.opc_port)
            return c
        d.start_fn = start_opc
        self.devices["opc"] = d

        d = Device("bacnet", ["demo_bn_temperature", "demo_bn_alarm", "demo_bn_mode"], BOUNDS["bacnet"], udp=True)
        if not node_ok or not os.path.isdir(os.path.join(peers, "node_modules", "node-bacnet")):
            d.left_out = "node or node-bacnet is missing"

        def start_bacnet():
            # Its I-Am goes to the program's own address: nothing else on the machine hears it.
            c = Child("bacnet_device", ["node", os.path.join(peers, "bacnet_device.js"), BACNET_DEVICE, "47808",
                                        "1234", "1476", BACNET_IFACE], self.logs,
                      env=self.peer_env(BACNET_DEVICE_MODE="demo")).start()
            wait_until(lambda: c.log_has("listening"), 15, alive=c.alive)
            return c
        d.start_fn = start_bacnet
        self.devices["bacnet"] = d

        for kind, dev in self.devices.items():
            if dev.left_out:
                log("device %s left out: %s" % (kind, dev.left_out))
                continue
            c = dev.start()
            if not c.alive():
                dev.left_out = "its simulator did not start (see %s)" % c.log_path
                log("device %s left out: %s" % (kind, dev.left_out))
                continue
            self.track(c)
            log("device %s up (pid %d)" % (kind, c.pid))
        threading.Thread(target=self.feed_values, daemon=True).start()
        threading.Thread(target=self.feed_bridge, daemon=True).start()

    def move_values(self, n):
        """The replies of the CO3P device and the FC drives at second n (the formulas of scripts/run)."""
        swing = n % 40 if n % 40 < 20 else 40 - n % 40
        hundredths = 2100 + swing * 5
        co3p = {"1.2.3.4": {"data": [n // 100 % 100, n % 100, hundredths // 100, hundredths % 100,
                                     int(hundredths > 2150), 0]}}
        fc = {"1": {"value": 1440 + swing * 2}, "2": {"value": 480 + swing}}
        for name, content in (("co3p_peer", co3p), ("fcbus_peer", fc)):
            path = os.path.join(self.logs, name + ".json")
            with open(path + ".tmp", "w") as f:
                json.dump(content, f)
            os.replace(path + ".tmp", path)

    def feed_values(self):
        n = 0
        while not self.stopping.wait(1.0):
            n += 1
            self.move_values(n)
            if n % 2 == 0:
                dev = self.devices.get("iec104")
                c = dev.child if dev else None
                if c is not None and c.alive() and c.proc.stdin is not None:
                    k = n // 2
                    swing = k % 20 if k % 20 < 10 else 20 - k % 20
                    volts = 2280 + swing * 4
                    try:
                        c.proc.stdin.write(b"SPONT 1001 %d.%d\nSPONT 1002 %d\n"
                                           % (volts // 10, volts % 10, 12000 + swing * 300))
                        c.proc.stdin.flush()
                    except (OSError, ValueError):
                        pass

    def feed_bridge(self):
        """A data change of the bridge's items every 2 s (its own thread: a silent bridge costs the
        exchange's deadline)."""
        control = BridgeControl(self.opc_port)
        n = 0
        while not self.stopping.wait(2.0):
            n += 2
            dev = self.devices["opc"]
            if dev.child is not None and dev.child.alive():
                control.move(n)
        control.close()

    # ------------------------------------------------------------ programs
    def start_programs(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, BACNET_IFACE=BACNET_IFACE,
                   BACNET_BROADCAST_IP=BACNET_DEVICE)
        self.program_env = env
        c = Child("qorcore", [os.path.join(self.demo, "qorcore")], self.logs, cwd=self.demo, env=env).start()
        self.programs["qorcore"] = self.track(c)
        log("qorcore started (pid %d)" % c.pid)
        threading.Thread(target=self.start_logic, daemon=True).start()

    def start_logic(self):
        sql = self.mariadb.sql
        q = ("SELECT count(*) FROM information_schema.tables WHERE table_schema = '%s' AND table_name = 'unit01'"
             % DATABASE)
        if not wait_until(lambda: (sql(q) or [["0"]])[0][0] == "1", 180, step=1.0):
            self.problems.append("qorcore built no database within 180 s")
            return
        for key, value in OPC_LIVE.items():
            sql("DELETE FROM %s.unit01 WHERE unitproperty01 = '%s'; INSERT INTO %s.unit01 (unitproperty01, "
                "unitproperty02) VALUES ('%s', '%s')" % (DATABASE, key, DATABASE, key, value))
        # Commands in qorcore's start delay (15 s) are ignored: the thermostat's first decision must not
        # fall into it.
        if self.stopping.wait(16):
            return
        if self.devices["s7"].child is not None and self.devices["s7"].left_out is None:
            core = os.path.join(self.demo, "s7", "core")
            c = Child("qorSiemenseTCPCore1", [os.path.join(core, "qorSiemenseTCPCore1")], self.logs, cwd=core,
                      env=self.program_env).start()
            self.programs["qorSiemenseTCPCore1"] = self.track(c)
            log("S7 edition started (pid %d)" % c.pid)
        c = Child("qorlogic", [os.path.join(self.demo, "qorlogic")], self.logs, cwd=self.demo,
                  env=self.program_env).start()
        self.programs["qorlogic"] = self.track(c)
        log("qorlogic started (pid %d)" % c.pid)
        q = "SELECT count(*) FROM %s.unit01 WHERE unitproperty01 = 'T1'" % DATABASE
        if wait_until(lambda: (sql(q) or [["0"]])[0][0] == "1", 120, step=1.0):
            sql("UPDATE %s.unit01 SET unitproperty02 = '1' WHERE unitproperty01 = 'T1'" % DATABASE)
            log("logic thread T1 (the thermostat) switched on")
        else:
            self.problems.append("qorlogic wrote no T1 row within 120 s")

    # ------------------------------------------------------------ faults
    def schedule(self):
        """The fault plan for the run's length: (at_s, kind, target, duration_s)."""
        T = self.duration
        warm = min(120.0, max(60.0, 0.25 * T))
        last = T - max(30.0, 0.1 * T)
        order = [("kill", "modbus"), ("restart", "mariadb"), ("silent", "iec104"), ("reset", "fc"),
                 ("strategy", "qorlogic"), ("silent", "opc"), ("kill", "s7"), ("restart", "redis"),
                 ("silent", "bacnet"), ("reset", "co3p"), ("kill", "iec104"), ("silent", "modbus"),
                 ("restart", "rabbitmq"), ("reset", "s7"), ("kill", "fc"), ("silent", "co3p"), ("kill", "bacnet"),
                 ("kill", "opc"), ("reset", "modbus"), ("silent", "s7"), ("reset", "iec104"), ("kill", "co3p"),
                 ("silent", "fc"), ("strategy", "qorlogic")]
        order = [(k, t) for k, t in order if t not in self.devices or not self.devices[t].left_out]
        spacing = max(8.0, min(30.0, (last - warm) / len(order)))
        kill_s = min(30.0, max(10.0, 0.03 * T))
        silent_s = min(45.0, max(15.0, 0.05 * T))
        server_s = min(20.0, max(5.0, 0.02 * T))
        plan, busy_until, at, i = [], {}, warm, 0
        while at <= last:
            kind, target = order[i % len(order)]
            i += 1
            duration = {"kill": kill_s, "silent": silent_s, "restart": server_s}.get(kind, 0.0)
            if busy_until.get(target, -1) > at:
                continue
            busy_until[target] = at + duration + 5
            plan.append((at, kind, target, duration))
            at += spacing
        return plan

    def note_event(self, start, end, kind, target):
        with self.events_lock:
            self.events.append((round(start, 1), round(end, 1), kind, target))
            with open(os.path.join(self.folder, "events.csv"), "a", newline="") as f:
                csv.writer(f).writerow([round(start, 1), round(end, 1), kind, target])

    def run_fault(self, kind, target, duration):
        start = self.now()
        try:
            if kind == "strategy":
                self.mariadb.sql("UPDATE %s.unit01 SET unitproperty02 = '1' WHERE unitproperty01 = 'resetlogic'"
                                 % DATABASE)
                end = self.now()
            elif kind == "restart":
                end = self.restart_server(target, duration)
            else:
                dev = self.devices[target]
                if kind == "reset" and dev.udp:
                    kind = "kill"
                    duration = min(duration or 10.0, 10.0)
                if kind == "reset":
                    dev.reset()
                elif kind == "silent":
                    dev.child.signal(signal.SIGSTOP)
                    self.stopping.wait(duration)
                    dev.child.signal(signal.SIGCONT)
                elif kind == "kill":
                    dev.child.signal(signal.SIGKILL)
                    dev.child.wait(5)
                    self.stopping.wait(duration)
                    if not self.stopping.is_set():
                        self.track(dev.start())
                end = self.now()
        except Exception as e:  # a failed injection is reported, the run goes on
            if self.stopping.is_set():
                return
            self.problems.append("fault %s %s failed: %s" % (kind, target, e))
            end = self.now()
        self.note_event(start, end, kind, target)
        log("fault %s %s: run time %.0f s .. %.0f s" % (kind, target, start, end))

    def restart_server(self, target, down_s):
        if target == "mariadb":
            server = self.mariadb
        elif target == "redis":
            server = self.redis
        else:
            server = self.rabbit
        server.child.term()
        if not server.child.wait(30):
            server.child.kill()
        if target == "rabbitmq":
            for pid in self.rabbit.epmd_pids():
                os.kill(pid, signal.SIGTERM)
        self.stopping.wait(down_s)
        if self.stopping.is_set():
            return self.now()
        server.start()
        self.track(server.child)
        return self.now()

    def injector(self):
        for at, kind, target, duration in self.schedule():
            if self.stopping.wait(max(0.0, at - self.now())):
                return
            threading.Thread(target=self.run_fault, args=(kind, target, duration), daemon=True).start()

    # ------------------------------------------------------------ recording
    def sample(self, writer, header):
        row = {"t_s": round(self.now(), 1)}
        # Database connections per program from its sockets, per account from the server's process list
        # (the recorder's own is one of root's).
        users = self.mariadb.sql("SELECT USER, HOST FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon'")
        by_user = {}
        for user, _host in users or []:
            by_user[user] = by_user.get(user, 0) + 1
        table = tcp_table() if users is not None else []
        for name in ("qorcore", "qorlogic", "qorSiemenseTCPCore1"):
            c = self.programs.get(name)
            if c is None or not c.alive():
                continue
            pid = c.pid
            row[name + "_pid"] = pid
            try:
                with open("/proc/%d/status" % pid) as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
                row[name + "_rss_kb"] = int(status["VmRSS"].split()[0])
                row[name + "_threads"] = int(status["Threads"])
                row[name + "_fds"] = len(os.listdir("/proc/%d/fd" % pid))
            except (OSError, KeyError, ValueError):
                continue
            if users is not None:
                # Established connections to the server, or to the relay that leads the S7 edition there.
                inodes = socket_inodes_of(pid)
                ends = {(DB_HOST, 3306)}
                if self.db_relay is not None:
                    ends.add(("127.0.0.1", self.db_relay.port))
                row[name + "_dbconn"] = sum(1 for r in table if r[5] in inodes and r[4] == "01"
                                            and (r[2], r[3]) in ends)
        for user in ("qorcore", "qorlogic", "root"):
            if users is not None:
                row["dbuser_" + user] = by_user.get(user, 0)
        names = [p for dev in self.devices.values() if not dev.left_out for p in dev.points]
        ages = self.mariadb.sql("SELECT pointname, TIMESTAMPDIFF(SECOND, time, NOW()) FROM %s.realtimedata_input "
                                "WHERE pointname IN (%s)" % (DATABASE, ",".join("'%s'" % n for n in names)))
        if ages is not None:
            age_of = {n: int(a) for n, a in ages if a not in ("", "NULL")}
            for kind, dev in self.devices.items():
                if dev.left_out:
                    continue
                known = [age_of[p] for p in dev.points if p in age_of]
                if known:
                    row[kind + "_age_s"] = min(known)
        writer.writerow({k: row.get(k, "") for k in header})

    def recorder(self):
        header = ["t_s"]
        for name in ("qorcore", "qorlogic", "qorSiemenseTCPCore1"):
            header += [name + "_pid", name + "_rss_kb", name + "_fds", name + "_threads", name + "_dbconn"]
        header += ["dbuser_qorcore", "dbuser_qorlogic", "dbuser_root"]
        header += [kind + "_age_s" for kind in self.devices]
        with open(os.path.join(self.folder, "samples.csv"), "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=header)
            writer.writeheader()
            next_at = 0.0
            while not self.stopping.is_set() and self.now() < self.duration:
                try:
                    self.sample(writer, header)
                except Exception as e:  # one bad sample never ends the run
                    log("sample failed: %s" % e)
                f.flush()
                next_at += SAMPLE_S
                self.stopping.wait(max(0.0, next_at - self.now()))

    # ------------------------------------------------------------ run and stop
    def run(self):
        self.prepare()
        self.t_start = time.monotonic()
        self.start_servers()
        if os.getuid() == 0:     # the S7 controller needs port 102
            self.db_relay = Relay("127.0.0.1", (DB_HOST, 3306))
        self.start_devices()
        s7 = self.devices["s7"].left_out is None
        self.write_installation(s7)
        meta = {"minutes": self.minutes, "sample_s": SAMPLE_S, "bounds": {k: d.bound for k, d in self.devices.items()},
                "left_out": {k: d.left_out for k, d in self.devices.items() if d.left_out},
                "db_reconnect_s": DB_RECONNECT_S}
        self.t_start = time.monotonic()     # the run's clock starts with the programs
        self.start_programs()
        meta["warm_s"] = self.schedule()[0][0] if self.schedule() else self.duration / 4
        with open(os.path.join(self.folder, "run.json"), "w") as f:
            json.dump(meta, f)
        open(os.path.join(self.folder, "events.csv"), "w").close()
        threading.Thread(target=self.injector, daemon=True).start()
        watcher = threading.Thread(target=self.watch_programs, daemon=True)
        watcher.start()
        self.recorder()

    def watch_programs(self):
        """Supervises the programs as their service units do (Restart=on-failure, RestartSec=10): a
        program that fails is started again 10 s later and the restart is an event of the run; one
        ended by a signal (a crash) or that ends with status 0 on its own is a problem."""
        restart_at = {}
        while not self.stopping.wait(1.0) and self.now() < self.duration:
            for name, c in list(self.programs.items()):
                if name in restart_at:
                    if self.now() >= restart_at[name]:
                        del restart_at[name]
                        try:
                            n = Child(c.name, c.argv, self.logs, cwd=c.cwd, env=c.env).start()
                        except RuntimeError:
                            return      # the run is stopping
                        self.programs[name] = self.track(n)
                        log("%s started again (pid %d)" % (name, n.pid))
                    continue
                if c.alive():
                    continue
                status = c.proc.returncode
                why = last_error_line(c.log_path)
                self.note_event(self.now(), self.now(), "exit %s" % status, name)
                if status < 0:
                    self.problems.append("%s crashed at %.0f s (signal %d, see %s)"
                                         % (name, self.now(), -status, c.log_path))
                elif status == 0:
                    self.problems.append("%s ended on its own at %.0f s (status 0, not restarted; see %s)"
                                         % (name, self.now(), c.log_path))
                    del self.programs[name]
                    continue
                log("%s ended at %.0f s with status %s (%s): started again in 10 s" % (name, self.now(), status, why))
                restart_at[name] = self.now() + 10

    def stop(self):
        """Stops everything started within STOP_BUDGET_S: SIGTERM to the programs first, while their
        peers and servers still answer; the peers once the programs have ended (at most 5 s later), the
        servers after them (at most 6.5 s); SIGKILL at the end of the budget to whatever is left."""
        with STARTED_LOCK:
            self.stopping.set()
            children = [c for c in STARTED if c.proc is not None]
        begin = time.monotonic()
        left = lambda: STOP_BUDGET_S - (time.monotonic() - begin)  # noqa: E731
        programs = list(self.programs.values())
        servers = [c for c in (self.mariadb.child, self.redis.child, self.rabbit.child) if c is not None]
        peers = [c for c in children if c not in programs and c not in servers]
        for c in programs:
            c.term()
        for c in programs:
            if c.wait(left() - 4.5):
                if c.proc is not None:
                    log("%s stopped after %.1f s" % (c.name, time.monotonic() - begin))
        for c in peers:
            c.term()
        for c in peers:
            c.wait(left() - 3.0)
        if self.db_relay is not None:
            self.db_relay.stopping.set()
            self.db_relay.listener.close()
        for c in servers:
            c.term()
        for c in children:
            c.wait(left())
        for c in children:
            if c.alive():
                log("%s (pid %d) ended with SIGKILL" % (c.name, c.pid))
                if c in programs:
                    self.problems.append("%s did not end within %.1f s of SIGTERM" % (c.name, STOP_BUDGET_S))
                c.kill()
        try:
            for pid in self.rabbit.epmd_pids():
                os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        log("everything stopped in %.1f s" % (time.monotonic() - begin))


def last_error_line(path):
    """The last line of a program's output that starts with ERROR, for the log."""
    found = ""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 65536))
            for line in f.read().decode("utf-8", "replace").splitlines():
                if line.startswith("ERROR"):
                    found = line.strip()
    except OSError:
        pass
    return found or "no ERROR line"


class Relay:
    """A TCP relay on 127.0.0.1:<free port> to the private MariaDB, for the S7 edition, which reaches its
    database at 127.0.0.1 on the project file's port."""

    def __init__(self, host, target):
        self.target = target
        # Its own stop: the S7 edition still talks to its database while it stops.
        self.stopping = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    def pump(self, source, sink):
        source.settimeout(1.0)
        try:
            while not self.stopping.is_set():
                try:
                    data = source.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--build")
    p.add_argument("--folder")
    p.add_argument("--report", metavar="FOLDER")
    args = p.parse_args()
    if args.report:
        return report.main(args.report)
    soak = Soak(args)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    interrupted = False
    try:
        soak.run()
    except KeyboardInterrupt:
        interrupted = True
        log("interrupted: stopping")
    except Exception as e:
        soak.problems.append("the run failed: %s" % e)
        log(soak.problems[-1])
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        soak.stop()
    with open(os.path.join(soak.folder, "problems.json"), "w") as f:
        json.dump(soak.problems, f)
    if interrupted:
        return 130
    return report.main(soak.folder)


if __name__ == "__main__":
    sys.exit(main())
