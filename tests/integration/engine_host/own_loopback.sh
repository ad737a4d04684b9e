#!/bin/sh
# Runs a test program in a network namespace of its own that holds only
# loopback, where we may (as root, as in CI); elsewhere it runs as it is.
# The engine takes a free port, lets it go and hands it to the core, which
# binds it a moment later: a test running beside this one must not be given
# the same port in between.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 &&
  command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
fi
exec "$@"
