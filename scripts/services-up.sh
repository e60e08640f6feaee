#!/bin/sh
# Starts a private system D-Bus and an avahi-daemon on the loopback interface, for the discovery
# tests and for trying the rig by hand. No systemd: both daemons are started here and stopped by
# their process ids (scripts/services-down.sh DIR). Needs root, since avahi-daemon refuses to
# run otherwise.
#
#   eval "$(scripts/services-up.sh DIR)"     DIR holds the configs, sockets, pids and logs
#
# Prints the environment that every process using DNS-SD needs, as shell assignments (also kept in
# DIR/env). Running it again while the services of DIR are up does nothing but print that again.
#
# Only one avahi-daemon can run on a machine (it keeps /run/avahi-daemon/pid). A stale pid file is
# removed; a daemon left behind by these scripts for another folder whose owner has ended (see
# VODEDE_SERVICES_OWNER) is stopped; any other running avahi-daemon is waited for, at most
# VODEDE_SERVICES_WAIT seconds (default 120), since another test run may be holding it.
#
# VODEDE_SERVICES_OWNER: optional pid of the process the services belong to (a test); once that
# process has ended, a later start for another folder may stop these services as left over.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/services-common.sh"

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || fail "avahi-daemon runs only as root"
for tool in dbus-daemon dbus-send avahi-daemon; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
        fail "$tool is missing (apt-get install -y --no-install-recommends avahi-daemon dbus)"
done
PATH="$PATH:/usr/sbin"

mkdir -p "$1"
dir=$(cd "$1" && pwd)
sock="$dir/system_bus_socket"
# A unix socket path is limited to 107 bytes.
[ "${#sock}" -lt 108 ] || fail "folder path too long for a socket: $dir"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$sock"
export DBUS_SYSTEM_BUS_ADDRESS

print_env() {
    cat > "$dir/env" <<END
DBUS_SYSTEM_BUS_ADDRESS='$DBUS_SYSTEM_BUS_ADDRESS'; export DBUS_SYSTEM_BUS_ADDRESS
AVAHI_COMPAT_NOWARN=1; export AVAHI_COMPAT_NOWARN
END
    cat "$dir/env"
}

avahi_ready() {
    dbus-send --system --print-reply --reply-timeout=2000 --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}

if [ -n "${VODEDE_SERVICES_OWNER:-}" ]; then
    echo "$VODEDE_SERVICES_OWNER" > "$dir/owner"
else
    rm -f "$dir/owner"
fi

# Already up for this folder: nothing to do.
if is_running "$(read_pid "$dir/dbus.pid")" dbus-daemon &&
   is_running "$(read_pid "$dir/avahi.pid")" avahi-daemon && avahi_ready; then
    print_env
    exit 0
fi

# Whatever half of ours is still around is restarted from clean.
"$here/services-down.sh" "$dir" >/dev/null
mkdir -p "$dir"
[ -z "${VODEDE_SERVICES_OWNER:-}" ] || echo "$VODEDE_SERVICES_OWNER" > "$dir/owner"

# Makes room for our avahi-daemon: removes a stale pid file, stops services left over by an ended
# owner, and waits for any other daemon to end.
waited=0
limit=${VODEDE_SERVICES_WAIT:-120}
make_room() {
    while :; do
        other=$(read_pid "$AVAHI_PID_FILE")
        if ! is_running "$other" avahi-daemon; then
            # Stale: the daemon refuses to start while its pid file names a live process.
            rm -f "$AVAHI_PID_FILE"
            return 0
        fi
        conf=$(avahi_conf_of "$other")
        if [ -n "$conf" ] && grep -q "^$MARKER" "$conf" 2>/dev/null; then
            otherdir=$(dirname "$conf")
            owner=$(read_pid "$otherdir/owner")
            if [ -n "$owner" ] && ! is_running "$owner"; then
                echo "services-up: stopping services left over in $otherdir" >&2
                "$here/services-down.sh" "$otherdir" >/dev/null
                continue
            fi
        fi
        if [ "$waited" -ge "$limit" ]; then
            "$here/services-down.sh" "$dir" >/dev/null
            fail "another avahi-daemon (pid $other) is running; stop it first"
        fi
        [ "$waited" -gt 0 ] || echo "services-up: waiting for avahi-daemon $other to end" >&2
        sleep 1
        waited=$((waited + 1))
    done
}

# Starts our avahi-daemon and waits until it serves; prints ready, lost (another daemon started
# between our look and our start) or failed.
start_avahi() {
    mkdir -p "$(dirname "$AVAHI_PID_FILE")"
    # In the background rather than with --daemonize, so that its pid is ours from the start and
    # its messages go to a log beside the config instead of to syslog.
    avahi-daemon -f "$dir/avahi-daemon.conf" --no-chroot --no-rlimits --no-drop-root --no-proc-title \
        > "$dir/avahi.log" 2>&1 < /dev/null &
    echo $! > "$dir/avahi.pid"

    tries=0
    until avahi_ready; do
        if ! is_running "$(read_pid "$dir/avahi.pid")" avahi-daemon; then
            if is_running "$(read_pid "$AVAHI_PID_FILE")" avahi-daemon; then echo lost; else echo failed; fi
            return 0
        fi
        [ "$tries" -lt 200 ] || { echo failed; return 0; }
        sleep 0.1
        tries=$((tries + 1))
    done
    echo ready
}

cat > "$dir/dbus.conf" <<END
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<!-- $MARKER -->
<busconfig>
  <type>system</type>
  <listen>unix:path=$sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
END

cat > "$dir/avahi-daemon.conf" <<END
$MARKER
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
[reflector]
[rlimits]
END

rm -f "$sock"
dbus-daemon --config-file="$dir/dbus.conf" --fork --print-pid --nopidfile \
    > "$dir/dbus.pid" 2> "$dir/dbus.log" || fail "dbus-daemon did not start: $(cat "$dir/dbus.log")"
is_running "$(read_pid "$dir/dbus.pid")" dbus-daemon || fail "dbus-daemon did not start"

while :; do
    make_room
    case $(start_avahi) in
        ready) break ;;
        lost) ;;
        *)
            cat "$dir/avahi.log" >&2
            "$here/services-down.sh" "$dir" >/dev/null
            fail "avahi-daemon did not come up" ;;
    esac
done

print_env
