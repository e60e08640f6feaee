#!/bin/sh
# Stops the D-Bus and avahi-daemon that scripts/services-up.sh DIR started, by their process ids,
# and removes what they left in DIR. Safe to run any number of times, and when nothing runs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/services-common.sh"

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
[ -d "$1" ] || exit 0
dir=$(cd "$1" && pwd)

avahi=$(read_pid "$dir/avahi.pid")
# A recorded pid is only ours while that process still runs avahi-daemon; pids get reused.
if is_running "$avahi" avahi-daemon; then
    # A test that froze it (SIGSTOP) may have died before letting it go on.
    kill -CONT "$avahi" 2>/dev/null || true
    stop_pid "$avahi"
    # It removes its pid file on a clean exit; not after KILL.
    [ "$(read_pid "$AVAHI_PID_FILE")" != "$avahi" ] || rm -f "$AVAHI_PID_FILE"
fi

dbus=$(read_pid "$dir/dbus.pid")
if is_running "$dbus" dbus-daemon; then
    stop_pid "$dbus"
fi

rm -f "$dir/avahi.pid" "$dir/dbus.pid" "$dir/system_bus_socket" "$dir/env" "$dir/owner" \
      "$dir/dbus.conf" "$dir/avahi-daemon.conf" "$dir/dbus.log" "$dir/avahi.log"
rmdir "$dir" 2>/dev/null || true
