# Shared by services-up.sh and services-down.sh; sourced, not run.

AVAHI_PID_FILE=/run/avahi-daemon/pid
MARKER="# vodede test services"

fail() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

read_pid() {
    [ -f "$1" ] && sed -n '1{s/[^0-9]//g;p;}' "$1" 2>/dev/null || true
}

# True when PID names a live process (a zombie counts as ended), whose program is NAME if given.
is_running() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
    state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ] || return 1
    [ -z "${2:-}" ] || [ "$(basename "$(readlink "/proc/$1/exe" 2>/dev/null)")" = "$2" ]
}

# The config file a running avahi-daemon was started with (-f FILE), or nothing.
avahi_conf_of() {
    tr '\0' '\n' < "/proc/$1/cmdline" 2>/dev/null | sed -n '/^-f$/{n;p;q;}; s/^--file=//p'
}

# Sends TERM, waits up to 5 s for the process to end, then KILL.
stop_pid() {
    is_running "$1" || return 0
    kill -TERM "$1" 2>/dev/null || true
    n=0
    while is_running "$1" && [ "$n" -lt 50 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    if is_running "$1"; then
        kill -KILL "$1" 2>/dev/null || true
        sleep 0.2
    fi
}
