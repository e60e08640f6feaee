#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Quiet when all are there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config clang lld libclang-rt-14-dev
    juce-modules-source juce-tools
    libgtest-dev libgmock-dev libbenchmark-dev libsamplerate0-dev libspeexdsp-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libfreetype-dev libfontconfig-dev
    libasound2-dev libpng-dev libjpeg-dev
    xvfb xauth imagemagick
    libsecret-1-dev libsecret-tools gnome-keyring dbus-x11
    nlohmann-json3-dev
    python3
    # A rig picked from the discovery list is reached by its ".local" host name, which getaddrinfo
    # resolves through this mDNS name-service module, as on any Linux desktop with Avahi. Its
    # package adds it to the hosts line of /etc/nsswitch.conf when first installed.
    libnss-mdns
)
# Installed without recommends, so that they bring nothing else along.
no_recommends=(avahi-daemon dbus libavahi-compat-libdnssd-dev)

missing() {
    local out=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
    done
    echo "${out[@]:-}"
}

mdns_check() {
    grep -Eq '^hosts:.*mdns' /etc/nsswitch.conf 2>/dev/null ||
        echo "install-deps: the hosts line of /etc/nsswitch.conf names no mdns module, so rigs picked" \
             "from the discovery list do not connect; add 'mdns4_minimal [NOTFOUND=return]' before dns" >&2
}
trap mdns_check EXIT

need=$(missing "${packages[@]}")
need_nr=$(missing "${no_recommends[@]}")
[ -z "$need" ] && [ -z "$need_nr" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "Installing: $need $need_nr"
$sudo apt-get update -qq
[ -z "$need" ] || $sudo apt-get install -y -qq $need >/dev/null
[ -z "$need_nr" ] || $sudo apt-get install -y -qq --no-install-recommends $need_nr >/dev/null
