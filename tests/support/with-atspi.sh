#!/bin/sh
# Runs a command as a desktop with a screen reader would run it: a private D-Bus session bus, the
# accessibility bus of at-spi2-core started on it, and Qt told to talk to that bus from the start.
#
#   tests/support/with-atspi.sh COMMAND [ARG...]
#
# The command's own environment names the session bus (DBUS_SESSION_BUS_ADDRESS), so helpers such
# as pyatspi that it starts find the same accessibility bus. The exit status is the command's.
set -eu
if [ -z "${LECTARO_ATSPI_SESSION-}" ]; then
    LECTARO_ATSPI_SESSION=1 exec dbus-run-session -- sh "$0" "$@"
fi
# The bus is started on its first call; the reply comes once it is up.
if ! dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null; then
    echo "the accessibility bus (at-spi2-core) did not start" >&2
    exit 1
fi
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec "$@"
