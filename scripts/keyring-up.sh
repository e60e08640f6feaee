#!/usr/bin/env bash
# Starts a private session D-Bus with an unlocked GNOME keyring (the Secret Service) in DIR, for
# the credential-store tests. Prints the bus address; scripts/keyring-down.sh DIR stops both.
set -euo pipefail
dir=${1:?usage: keyring-up.sh DIR}
mkdir -p "$dir/home" "$dir/data" "$dir/runtime"
chmod 700 "$dir/runtime"

dbus-daemon --session --fork --address="unix:path=$dir/bus" --print-pid=3 3>"$dir/dbus.pid" >/dev/null
address="unix:path=$dir/bus"

(
    export DBUS_SESSION_BUS_ADDRESS=$address HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_RUNTIME_DIR=$dir/runtime
    printf %s vodede-test-keyring | setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
        >"$dir/keyring.log" 2>&1 &
    echo $! >"$dir/keyring.pid"
)

for _ in $(seq 1 100); do
    if DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; then
        echo "$address"
        exit 0
    fi
    sleep 0.1
done
echo "the keyring did not come up" >&2
exit 1
