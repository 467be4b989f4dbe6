#!/bin/sh
# Runs a command on a private Xvfb display (1280 x 800, 24 bits) that lives as long as the command.
# Xvfb picks a free display number itself and reports it through a pipe (-displayfd). -noreset
# keeps it from resetting whenever its last client disconnects (as a desktop's X server never does
# under its user): a program that connects during such a reset is refused and ends.
set -eu
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
# Blocks until Xvfb writes its display number, or reads nothing when it ends without one.
number=$(head -n 1 <"$dir/display" || true)
if [ -z "$number" ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
status=0
DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
