#!/bin/sh
# Runs a command on the current X display with openbox managing its windows (openbox keeps the
# EWMH client list, _NET_CLIENT_LIST). Waits until openbox has announced itself, ends it afterwards.
set -eu
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
cleanup() {
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
tries=0
until xprop -root _OPENBOX_PID 2>/dev/null | grep -q '= '; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$wm" 2>/dev/null; then
        echo "openbox did not start (scripts/setup installs it)" >&2
        exit 1
    fi
    sleep 0.05
done
status=0
"$@" || status=$?
exit "$status"
