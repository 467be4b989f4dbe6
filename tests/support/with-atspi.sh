#!/bin/sh
# Runs a command as a desktop with a screen reader would run it: a private D-Bus session bus, the
# accessibility bus of at-spi2-core started on it, and Qt told to talk to that bus from the start.
#
#   tests/support/with-atspi.sh COMMAND [ARG...]
#
# Inside a private session bus of its own making (with-keyring.sh) it uses that bus; otherwise it
# starts one (the test home's bus address names no bus). The command's environment names the
# session bus, so helpers such as pyatspi that it starts find the same accessibility bus. The exit
# status is the command's.
set -eu
if [ -z "${LECTARO_ATSPI_SESSION-}" ] &&
    ! dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    LECTARO_ATSPI_SESSION=1 exec dbus-run-session -- sh "$0" "$@"
fi
# The bus is started on its first call; the reply comes once it is up.
if ! dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null; then
    echo "the accessibility bus (at-spi2-core) did not start" >&2
    exit 1
fi
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec "$@"
