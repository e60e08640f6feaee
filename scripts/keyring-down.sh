#!/usr/bin/env bash
# Stops what scripts/keyring-up.sh DIR started.
dir=${1:?usage: keyring-down.sh DIR}
for f in keyring dbus; do
    [ -f "$dir/$f.pid" ] && kill "$(cat "$dir/$f.pid")" 2>/dev/null
done
exit 0
