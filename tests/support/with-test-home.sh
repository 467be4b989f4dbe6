#!/bin/sh
# Runs a test with a home of its own, so that no test reads or writes the user's files, keyring or
# desktop services:
#
#   tests/support/with-test-home.sh COMMAND [ARG...]
#
# HOME and the XDG folders (config, data, cache, state, runtime) point into a fresh temporary
# folder that is removed afterwards, and the session bus address names a socket that does not
# exist: a test that needs a bus (a keyring, a desktop portal) starts a private one inside this
# wrapper (with-keyring.sh, dbus-run-session). The compiler cache stays the user's, so builds made
# by tests keep their speed. The exit status is the command's.
set -eu

if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
if [ -z "${CCACHE_DIR-}" ] && command -v ccache >/dev/null 2>&1; then
    CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null || true)
    [ -n "$CCACHE_DIR" ] && export CCACHE_DIR
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/lectaro-test-home.XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$root/home" "$root/config" "$root/data" "$root/cache" "$root/state" "$root/run"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
    XDG_CACHE_HOME="$root/cache" XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/run" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-session-bus"
status=0
"$@" || status=$?
exit "$status"
