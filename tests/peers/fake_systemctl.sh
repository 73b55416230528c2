#!/bin/sh
# Stand-in for systemctl in the tests, put first on PATH under the name "systemctl".
# $FAKE_SYSTEMCTL_DIR/calls  gets one line per run: the arguments, each followed by a tab.
# $FAKE_SYSTEMCTL_DIR/state  holds the unit's state: absent (the default), stopped, running,
#                            stopping or starting; enable, start, stop and disable change it.
# $FAKE_SYSTEMCTL_DIR/fail   lists verbs (one a line) that exit 1 and change nothing.
dir=${FAKE_SYSTEMCTL_DIR:?FAKE_SYSTEMCTL_DIR is not set}
for word in "$@"; do printf '%s\t' "$word"; done >>"$dir/calls"
echo >>"$dir/calls"

verb=
for word in "$@"; do
  case $word in
    -*) ;;
    *) verb=$word; break ;;
  esac
done
state=absent
[ -f "$dir/state" ] && state=$(cat "$dir/state")
if [ -f "$dir/fail" ] && grep -qx "$verb" "$dir/fail"; then exit 1; fi

case $verb in
  is-enabled)
    if [ "$state" = absent ]; then echo not-found; exit 1; fi
    echo enabled ;;
  is-active)
    case $state in
      running) echo active ;;
      stopping) echo deactivating; exit 3 ;;
      starting) echo activating; exit 3 ;;
      *) echo inactive; exit 3 ;;
    esac ;;
  enable) [ "$state" = absent ] && echo stopped >"$dir/state" ;;
  disable) echo absent >"$dir/state" ;;
  start) echo running >"$dir/state" ;;
  stop) [ "$state" = absent ] || echo stopped >"$dir/state" ;;
  daemon-reload) ;;
  *) echo "fake systemctl: unknown verb $verb" >&2; exit 1 ;;
esac
exit 0
