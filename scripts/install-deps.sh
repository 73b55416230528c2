#!/usr/bin/env bash
# Installs every package the build, the tests and the demo need. Idempotent: a second run only checks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

PKGS=(
  # toolchain
  build-essential cmake pkg-config ccache libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the fuzz targets' second build (libFuzzer and the sanitizers' run-time)
  clang libclang-rt-14-dev
  # servers
  mariadb-server mariadb-client redis-server rabbitmq-server
  # client libraries
  libmariadb-dev libsqlcipher-dev librabbitmq-dev libhiredis-dev libjsoncpp-dev zlib1g-dev
  libminizip-dev libcurl4-openssl-dev unixodbc unixodbc-dev libssl-dev
  # tools and test peers
  sqlcipher amqp-tools socat iproute2 iputils-ping procps python3-pymodbus python3-serial
  # the Debian package (scripts/package): dpkg-shlibdeps computes its dependencies
  dpkg-dev
  # pymodbus 3.0 imports serial-asyncio even for its TCP server; libmodbus is the benchmark reference
  python3-serial-asyncio libmodbus-dev
  odbc-mariadb libsqliteodbc tdsodbc
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "[install-deps] installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js for the npm test peers; node-snap7 builds a native module against the node headers
# (/usr/include/node), offline. A node from elsewhere that brings its own headers is kept.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  node_pkgs=(nodejs npm libnode-dev)
elif [ ! -f /usr/include/node/node.h ]; then
  node_pkgs=(libnode-dev)
else
  node_pkgs=()
fi
if ((${#node_pkgs[@]})); then
  echo "[install-deps] installing: ${node_pkgs[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${node_pkgs[@]}"
fi

# pinned protocol peers (npm) for the test suite, when the project carries any
if [ -f "$here/tests/peers/package.json" ] && command -v npm >/dev/null 2>&1; then
  if [ ! -d "$here/tests/peers/node_modules" ] || [ "$here/tests/peers/package-lock.json" -nt "$here/tests/peers/node_modules" ]; then
    (cd "$here/tests/peers" && npm_config_nodedir=/usr npm ci --no-audit --no-fund --loglevel=error)
    touch "$here/tests/peers/node_modules"
  fi
fi
echo "[install-deps] all packages present" >&2
