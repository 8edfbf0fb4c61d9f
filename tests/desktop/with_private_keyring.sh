#!/bin/sh
# Runs a program on a private session bus with its own unlocked keyring
# daemon, under a throw-away home, so that nothing reaches the user's keyring.
# Usage: with_private_keyring.sh DAEMON PROGRAM [ARGS...]  (under dbus-run-session)
set -eu
daemon="$1"
shift
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'test' | "$daemon" --unlock --components=secrets >/dev/null
QORVI_PRIVATE_KEYRING=1 "$@"
