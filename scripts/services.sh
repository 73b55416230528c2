#!/usr/bin/env bash
# Usage: scripts/services.sh start|stop|status
# Starts MariaDB (127.0.0.1:3306), Redis (127.0.0.1:6379) and RabbitMQ (127.0.0.1:5672) without
# systemd, with the accounts the installation settings expect by default:
#   MySQL administrator root / QOR_ADMIN_PASSWORD (setting install/adminpassword)
#   broker account QOR_BROKER_USER / QOR_BROKER_PASSWORD (settings install/brokeruser, brokerpassword)
#   Redis without a password unless QOR_REDIS_PASSWORD is set.
# Every step is idempotent; each server is waited for with a bounded readiness probe, and stopped
# only by its own shutdown command or its PID.
#
# QOR_TEST_INSTANCES=N (default 1) also starts N-1 further RabbitMQ nodes and Redis servers for the
# live tests, so that tests which use the programs' fixed queue and key names can run side by side,
# each suite on an instance of its own (tests/live_suites.cmake). Instance k (1…N-1) listens on
# 127.0.0.1, RabbitMQ port 5672+k and Redis port 6379+k, with the same broker account; its state is
# thrown away at every start.
set -euo pipefail
ADMIN_PASSWORD=${QOR_ADMIN_PASSWORD-KTW.lumo-1987}
BROKER_USER=${QOR_BROKER_USER:-plonk}
BROKER_PASSWORD=${QOR_BROKER_PASSWORD:-plonk}
REDIS_PASSWORD=${QOR_REDIS_PASSWORD:-}
# realtimedata_output is a MEMORY table of fixed rows of about 60 KB: the server's default
# max_heap_table_size (16 MB) holds only about 270 pending requests. 256 MB holds about 4,400.
HEAP_TABLE_SIZE=${QOR_HEAP_TABLE_SIZE:-268435456}
# Live tests run side by side, each with the programs' own connections: the default 151 leaves
# little room. Raised in the running server only (never lowered).
MAX_CONNECTIONS=${QOR_MAX_CONNECTIONS:-500}
STATE=${QOR_SERVICES_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/qor-services}

log() { printf '[services %(%T)T] %s\n' -1 "$*" >&2; }
# wait_for DESC SECONDS CMD...: bounded readiness loop
wait_for() {
  local desc=$1 limit=$2; shift 2; local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= end)); then log "$desc not ready after ${limit}s"; return 1; fi
    sleep 0.2
  done
  log "$desc ready"
}
sql_quote() { printf "%s" "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g"; }

# ---------- MariaDB ----------
mysql_up() { mariadb-admin --protocol=socket ping; }   # 0 even on "access denied": the server answers
mysql_tcp_login() {
  MYSQL_PWD="$ADMIN_PASSWORD" mariadb --protocol=TCP -h127.0.0.1 -P3306 -uroot -N -e 'select 1' >/dev/null
}
start_mariadb() {
  mysql_up >/dev/null 2>&1 || service mariadb start >/dev/null
  wait_for mariadb 60 mysql_up
  local pw; pw=$(sql_quote "$ADMIN_PASSWORD")
  local sql="ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$pw') OR unix_socket;
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$pw');
ALTER USER 'root'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$pw');
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;"
  # as OS root over the socket (unix_socket auth); the password form if unix_socket was removed
  mariadb -uroot -e "$sql" 2>/dev/null || MYSQL_PWD="$ADMIN_PASSWORD" mariadb -uroot -e "$sql"
  mysql_tcp_login
  log "mariadb: administrator login on 127.0.0.1 OK"
  raise_heap_table_size
  raise_global max_connections "$MAX_CONNECTIONS"
}
# Raises max_heap_table_size of the running server (never lowers it; MEMORY tables created from now
# on get the new limit) and, where the server's configuration folder is writable, for its next starts.
# raise_global NAME VALUE: raises a global variable of the running server to VALUE (never lowers it).
raise_global() {
  local current
  current=$(MYSQL_PWD="$ADMIN_PASSWORD" mariadb --protocol=TCP -h127.0.0.1 -P3306 -uroot -N -e "select @@global.$1")
  if ((current < $2)); then
    MYSQL_PWD="$ADMIN_PASSWORD" mariadb --protocol=TCP -h127.0.0.1 -P3306 -uroot -e "SET GLOBAL $1 = $2"
    log "mariadb: $1 $current -> $2"
  fi
}
raise_heap_table_size() {
  raise_global max_heap_table_size "$HEAP_TABLE_SIZE"
  local dir=/etc/mysql/mariadb.conf.d conf="[mysqld]
max_heap_table_size = $HEAP_TABLE_SIZE"
  if [ -d "$dir" ] && [ -w "$dir" ] && [ "$(cat "$dir/60-qor.cnf" 2>/dev/null)" != "$conf" ]; then
    printf '%s\n' "$conf" > "$dir/60-qor.cnf"
  fi
}
stop_mariadb() { if mysql_up >/dev/null 2>&1; then service mariadb stop >/dev/null; fi; }

# ---------- Redis ----------
redis_cli() { redis-cli -h 127.0.0.1 -p 6379 ${REDIS_PASSWORD:+-a "$REDIS_PASSWORD" --no-auth-warning} "$@"; }
redis_up() { [ "$(redis_cli ping 2>/dev/null)" = PONG ]; }
start_redis() {
  mkdir -p "$STATE/redis"
  if ! redis_up; then
    if (exec 3<>/dev/tcp/127.0.0.1/6379) 2>/dev/null; then
      log "port 6379 is taken by a server that does not accept our password"; return 1
    fi
    # --daemonize returns 0 even when bind fails, hence the readiness probe
    redis-server --daemonize yes --bind 127.0.0.1 --port 6379 --protected-mode yes \
      ${REDIS_PASSWORD:+--requirepass "$REDIS_PASSWORD"} \
      --dir "$STATE/redis" --pidfile "$STATE/redis/redis.pid" --logfile "$STATE/redis/redis.log" \
      --save '' --appendonly no
  fi
  wait_for redis 20 redis_up
}
stop_redis() {
  local pid; pid=$(cat "$STATE/redis/redis.pid" 2>/dev/null || true)
  if redis_up; then redis_cli shutdown nosave >/dev/null 2>&1 || true
  elif [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"
  fi
  if [ -n "$pid" ]; then for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done; fi
  rm -f "$STATE/redis/redis.pid"
}

# ---------- RabbitMQ ----------
rabbit_env() {   # loopback only, node name independent of the machine's host name; idle schedulers sleep
                 # at once instead of spinning (the node shares small machines with the build)
  mkdir -p /etc/rabbitmq
  cat > /etc/rabbitmq/rabbitmq-env.conf <<'CONF'
NODENAME=rabbit@localhost
NODE_IP_ADDRESS=127.0.0.1
NODE_PORT=5672
SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} +sbwt none +sbwtdcpu none +sbwtdio none"
export ERL_EPMD_ADDRESS=127.0.0.1
CONF
}
rabbit_up() { rabbitmq-diagnostics -q ping; }
start_rabbitmq() {
  rabbit_env
  if ! rabbit_up >/dev/null 2>&1; then
    rabbitmq-server -detached
  fi
  # await_startup fails at once until the node has registered with epmd: loop around it
  wait_for rabbitmq 120 rabbitmqctl -q await_startup --timeout 10
  rabbitmqctl -q add_user "$BROKER_USER" "$BROKER_PASSWORD" >/dev/null 2>&1 \
    || rabbitmqctl -q change_password "$BROKER_USER" "$BROKER_PASSWORD" >/dev/null
  rabbitmqctl -q set_permissions -p / "$BROKER_USER" '.*' '.*' '.*' >/dev/null
  rabbitmqctl -q authenticate_user "$BROKER_USER" "$BROKER_PASSWORD" >/dev/null
  log "rabbitmq: broker account OK"
}
stop_rabbitmq() {
  if rabbit_up >/dev/null 2>&1; then rabbitmqctl -q shutdown; fi
  # epmd outlives the node and serves every Erlang node on the host: end it only when idle
  if epmd -names 2>/dev/null | grep -q '^name '; then log "epmd still serves other nodes; left running"; return 0; fi
  local epmd_pid; epmd_pid=$(ss -ltnpH 'sport = :4369' 2>/dev/null | sed -n 's/.*epmd",pid=\([0-9]*\).*/\1/p' | head -1)
  if [ -n "$epmd_pid" ]; then kill "$epmd_pid" || true; fi
}

# ---------- further instances for the live tests ----------
INSTANCES=${QOR_TEST_INSTANCES:-1}
extra_dir() { echo "$STATE/instance$1"; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
extra_pid_alive() { local pid; pid=$(cat "$1" 2>/dev/null) && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }
start_extra_redis() {
  local k=$1 port=$((6379 + $1)) dir; dir=$(extra_dir "$1")/redis
  mkdir -p "$dir"
  if [ "$(redis-cli -h 127.0.0.1 -p "$port" ${REDIS_PASSWORD:+-a "$REDIS_PASSWORD" --no-auth-warning} ping 2>/dev/null)" != PONG ]; then
    if port_open "$port"; then log "redis instance $k: port $port is taken by another program"; return 1; fi
    redis-server --daemonize yes --bind 127.0.0.1 --port "$port" --protected-mode yes \
      ${REDIS_PASSWORD:+--requirepass "$REDIS_PASSWORD"} \
      --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --save '' --appendonly no
  fi
  wait_for "redis instance $k" 20 redis-cli -h 127.0.0.1 -p "$port" ${REDIS_PASSWORD:+-a "$REDIS_PASSWORD" --no-auth-warning} ping
}
# A node of its own (name, ports, files), started without the CLI tools: the account comes from the
# node's configuration, which it reads at its first boot.
start_extra_rabbitmq() {
  local k=$1 port=$((5672 + $1)) dir; dir=$(extra_dir "$1")/rabbitmq
  if extra_pid_alive "$dir/beam.pid" && port_open "$port"; then log "rabbitmq instance $k ready"; return 0; fi
  if port_open "$port"; then log "rabbitmq instance $k: port $port is taken by another program"; return 1; fi
  rm -rf "$dir"; mkdir -p "$dir/mnesia" "$dir/log"; chmod 700 "$dir"
  echo "[]." > "$dir/enabled_plugins"
  # the account's password is written to a file only this user can read
  (umask 077; printf 'listeners.tcp.1 = 127.0.0.1:%s\ndefault_vhost = /\ndefault_user = %s\ndefault_pass = %s\n' \
    "$port" "$BROKER_USER" "$BROKER_PASSWORD" > "$dir/rabbitmq.conf")
  cat > "$dir/rabbitmq-env.conf" <<CONF
NODENAME=qortest$k@localhost
NODE_IP_ADDRESS=127.0.0.1
NODE_PORT=$port
DIST_PORT=$((25672 + k))
MNESIA_BASE=$dir/mnesia
LOG_BASE=$dir/log
CONFIG_FILE=$dir/rabbitmq.conf
ENABLED_PLUGINS_FILE=$dir/enabled_plugins
SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} +sbwt none +sbwtdcpu none +sbwtdio none"
export ERL_EPMD_ADDRESS=127.0.0.1
CONF
  HOME=$dir RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf \
    setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/log/console.log" 2>&1 </dev/null &
  echo $! > "$dir/beam.pid"
  wait_for "rabbitmq instance $k" 120 port_open "$port"
}
start_extras() {
  local k pids=() rc=0
  for ((k = 1; k < INSTANCES; k++)); do
    start_extra_redis "$k" || return 1
    start_extra_rabbitmq "$k" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  return $rc
}
stop_extras() {
  local dir pid
  for dir in "$STATE"/instance*; do
    [ -d "$dir" ] || continue
    for pidfile in "$dir/rabbitmq/beam.pid" "$dir/redis/redis.pid"; do
      pid=$(cat "$pidfile" 2>/dev/null || true)
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" || true
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      fi
      rm -f "$pidfile"
    done
  done
}

status() {
  local rc=0
  if mysql_tcp_login 2>/dev/null; then echo "mariadb: up"; else echo "mariadb: down"; rc=1; fi
  if redis_up; then echo "redis: up"; else echo "redis: down"; rc=1; fi
  if rabbit_up >/dev/null 2>&1; then echo "rabbitmq: up"; else echo "rabbitmq: down"; rc=1; fi
  local k
  for ((k = 1; k < INSTANCES; k++)); do
    if port_open $((5672 + k)) && port_open $((6379 + k)); then echo "instance $k: up"; else echo "instance $k: down"; rc=1; fi
  done
  return $rc
}

case "${1:-}" in
  start)  start_extras & extras=$!; start_mariadb; start_redis; start_rabbitmq; wait "$extras" ;;
  stop)   stop_extras; stop_rabbitmq; stop_redis; stop_mariadb ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
