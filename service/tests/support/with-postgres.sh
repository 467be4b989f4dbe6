#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server from Debian's postgresql package: initdb and
# pg_ctl in a temporary folder, listening only on a unix socket in that folder, as an unprivileged
# user (nobody when started as root, since the server refuses to run as root). The command finds
# the server through LECTARO_TEST_POSTGRES (a URL of its maintenance database, as a superuser). The
# server and its folder are removed when the command ends, also when it fails or is interrupted.
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z "$bindir" ]]; then
    echo "with-postgres.sh: PostgreSQL is not installed (scripts/setup installs it)" >&2
    exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/lectaro-pg.XXXXXX")
as=()
if [[ $(id -u) -eq 0 ]]; then
    chown nobody: "$dir"
    as=(runuser -u nobody --)
fi

cleanup() {
    "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT
# Should this script itself be killed outright (a test time-out), a watcher in a session of its
# own still stops the server and removes the folder.
setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
    ${@:4} "$2/pg_ctl" -D "$3/data" -m immediate -w stop; rm -rf "$3"' \
    _ "$$" "$bindir" "$dir" "${as[@]}" </dev/null >/dev/null 2>&1 &
trap 'exit 130' INT
trap 'exit 143' TERM

if ! "${as[@]}" "$bindir/initdb" -D "$dir/data" -U lectaro --auth=trust --no-locale -E UTF8 --no-sync \
    >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    exit 1
fi
# Durability is not under test here: no fsync keeps the run fast.
if ! "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
    start >/dev/null; then
    cat "$dir/server.log" >&2
    exit 1
fi

export LECTARO_TEST_POSTGRES="postgresql://lectaro@/postgres?host=$dir"
status=0
"$@" || status=$?
exit $status
