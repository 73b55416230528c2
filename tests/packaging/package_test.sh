#!/usr/bin/env bash
# Builds the Debian package from a built tree, checks its contents and dependencies, and installs
# it into a private mount namespace (its own /opt, /etc copy and /var/lib): the configuration step
# creates the account and the folders, keeps an edited qorcore.ini, qorcore answers --version from
# the installed folder, the units verify, and a purge removes only what the package created.
# Usage: package_test.sh BUILD_DIR. Exit 77 (skipped) where no mount namespace can be made.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch="$build/test-scratch/package_test"
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- build
(cd "$scratch" && cpack -G DEB -B "$scratch/out" -D CPACK_OUTPUT_FILE_PREFIX="$scratch/out" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/qorsite_*.deb)
echo "package: $(basename "$deb")"

# ---- control data
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qorsite ] || fail "package name"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
version=$(sed -n 's/.*kCoreVersion\[\] = L"\([0-9.]*\)".*/\1/p' "$(dirname "$0")/../../dataengine/core/version.h")
[ "$(field Version)" = "$version" ] || fail "version $(field Version), expected $version"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libmariadb3 libhiredis librabbitmq libsqlcipher libjsoncpp libcurl libc6 adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
grep -q mariadb-server <<<"$(field Recommends)" || fail "Recommends lacks mariadb-server"

# ---- contents
dpkg-deb -c "$deb" | awk '{print $6}' >"$scratch/contents"
for path in ./opt/qor/qorcore ./opt/qor/qorlogic ./opt/qor/qorLogicParser ./opt/qor/qorS7Test \
            ./opt/qor/RedisServiceSetup ./opt/qor/qorSiemenseTCPCore ./opt/qor/share/qorcore.ini.template \
            ./opt/qor/sdk/logic_sdk.h ./lib/systemd/system/qorcore.service ./lib/systemd/system/qorlogic.service \
            "./lib/systemd/system/qorSiemenseTCPCore@.service" ./usr/lib/tmpfiles.d/qor.conf ./etc/logrotate.d/qor; do
  grep -qxF "$path" "$scratch/contents" || fail "package lacks $path"
done
# Settings are made on the site, never shipped (they hold passwords).
! grep -q '/opt/qor/qorcore.ini$' "$scratch/contents" || fail "package ships qorcore.ini"
dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' | grep . && fail "files not owned by root"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do sh -n "$scratch/control/$script" || fail "$script syntax"; done
grep -qx /etc/logrotate.d/qor "$scratch/control/conffiles" || fail "conffiles"

# ---- install into a private namespace
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "no mount namespace here: install part skipped"
  exit 77
fi
root="$scratch/root"
mkdir -p "$root/opt" "$root/varlib" "$root/etc"
dpkg-deb -x "$deb" "$root/files"
cp -a "$root/files/opt/." "$root/opt/"
cp -a /etc/. "$root/etc/"
cat >"$scratch/inside.sh" <<'INSIDE'
set -euo pipefail
root=$1; control=$2; files=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
mount --bind "$root/opt" /opt
mount --bind "$root/etc" /etc
mount --bind "$root/varlib" /var/lib
! getent passwd qor >/dev/null || fail "account qor exists before the install"
"$control/postinst" configure
getent passwd qor >/dev/null || fail "no account qor"
[ "$(getent passwd qor | cut -d: -f7)" = /usr/sbin/nologin ] || fail "qor can log in"
[ "$(stat -c %U /opt/qor)" = root ] || fail "installation folder not root's"
for folder in log DBFileVersion Temp UpdateFiles fileupdate filelog s7/log; do
  [ "$(stat -c %U "/opt/qor/$folder")" = qor ] || fail "$folder not the account's"
done
[ "$(stat -c '%U %a' /opt/qor/qorcore.ini)" = "qor 600" ] || fail "qorcore.ini: $(stat -c '%U %a' /opt/qor/qorcore.ini)"
# The account cannot change the programs.
setpriv --reuid=qor --regid=qor --clear-groups sh -c 'touch /opt/qor/qorcore' 2>/dev/null && fail "qor can write the programs"
setpriv --reuid=qor --regid=qor --clear-groups sh -c 'touch /opt/qor/log/probe' || fail "qor cannot write log/"
out=$(setpriv --reuid=qor --regid=qor --clear-groups /opt/qor/qorcore --version)
echo "installed: $out"
grep -q '^qorcore [0-9]' <<<"$out" || fail "qorcore --version said: $out"
# An edited settings file survives a second configuration (an upgrade).
echo "; edited on site" >>/opt/qor/qorcore.ini
"$control/postinst" configure
grep -q "edited on site" /opt/qor/qorcore.ini || fail "qorcore.ini was replaced"
# The units are sound as installed.
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$files/lib/systemd/system/qorcore.service" "$files/lib/systemd/system/qorlogic.service" \
    "$files/lib/systemd/system/qorSiemenseTCPCore@1.service" 2>&1 | tee /tmp/verify.out
  [ ! -s /tmp/verify.out ] || fail "systemd-analyze verify complained"
fi
# A project file the operator copied in stays; what the package made goes.
touch /opt/qor/qordb.s3db
"$control/postrm" purge
[ -e /opt/qor/qordb.s3db ] || fail "purge removed the operator's project file"
[ ! -e /opt/qor/qorcore.ini ] || fail "purge kept qorcore.ini"
[ ! -e /opt/qor/log ] || fail "purge kept log/"
! getent passwd qor >/dev/null || fail "purge kept the account"
echo "install, upgrade and purge: OK"
INSIDE
# The template unit is verified as an instance, as systemctl would name it.
cp "$root/files/lib/systemd/system/qorSiemenseTCPCore@.service" "$root/files/lib/systemd/system/qorSiemenseTCPCore@1.service"
unshare -m --propagation private bash "$scratch/inside.sh" "$root" "$scratch/control" "$root/files"
echo "PASS"
