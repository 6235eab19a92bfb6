#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback
# interface, up: the program there holds 127.0.0.1:17682 beside other such
# runs and beside an instance that the user runs. Root enters one directly;
# another user through a user namespace of its own, where the command runs
# as root.
#
#   tests/program/netns.sh COMMAND [ARGUMENT ...]
set -eu
[ "$#" -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT ...]" >&2; exit 2; }
user=
[ "$(id -u)" -eq 0 ] || user=-r
exec unshare $user -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
