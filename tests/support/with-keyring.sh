#!/bin/sh
# Runs a command against a real but throwaway Secret Service:
#
#   tests/support/with-keyring.sh COMMAND [ARG...]
#
# A private D-Bus session bus (dbus-run-session) with gnome-keyring-daemon on it, its login
# keyring created and unlocked with a random password, all of its files in a temporary folder.
# The command runs with the caller's environment plus DBUS_SESSION_BUS_ADDRESS of the private
# bus and LECTARO_TEST_KEYRING=1, so it can reach no other keyring; the user's own keyring and
# session bus are never touched. The daemon is stopped and the folder removed afterwards; the
# exit status is the command's (or 1 when the keyring could not be started).
set -eu

if [ "${1-}" != "--in-session" ]; then
    if [ "$#" -eq 0 ]; then
        echo "usage: $0 COMMAND [ARG...]" >&2
        exit 2
    fi
    root=$(mktemp -d "${TMPDIR:-/tmp}/lectaro-keyring.XXXXXX")
    trap 'rm -rf "$root"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    status=0
    dbus-run-session -- sh "$0" --in-session "$root" "$@" || status=$?
    exit "$status"
fi

# --- inside the private session bus -------------------------------------------------------------
shift
root=$1
shift
mkdir -m 700 "$root/home" "$root/data" "$root/config" "$root/cache" "$root/run"

# Anything the bus itself starts on demand (a second keyring daemon, should ours die) also lives
# in the throwaway folder, never in the user's home.
dbus-update-activation-environment HOME="$root/home" XDG_DATA_HOME="$root/data" \
    XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run"

password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$password" | env HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$root/daemon.log" 2>&1 &
daemon=$!
unset password
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait (at most 10 s) until the daemon owns the Secret Service name on the bus.
owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
tries=0
until owned; do
    if ! kill -0 "$daemon" 2>/dev/null || [ "$tries" -ge 200 ]; then
        echo "with-keyring: gnome-keyring-daemon did not start:" >&2
        cat "$root/daemon.log" >&2
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.05
done

export LECTARO_TEST_KEYRING=1
status=0
"$@" || status=$?
exit "$status"
