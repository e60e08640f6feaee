#!/usr/bin/env bash
# Builds the plug-in, installs the bundle into ~/.vst3, loads it in the headless host and plays
# the test rig's local stream through it into a WAV file.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release

bundle="build/release/vodede_artefacts/Release/VST3/Corvane Vodede.vst3"
installed="$HOME/.vst3/Corvane Vodede.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$installed"
cp -R "$bundle" "$HOME/.vst3/"
echo "Installed $installed"

# The rig and the plug-in meet through the advertisement file under HOME; a folder of their own
# keeps this demo away from a rig the user may be running.
demo_home=$(mktemp -d)
rig_pid=""
cleanup() {
    if [ -n "$rig_pid" ]; then
        kill "$rig_pid" 2>/dev/null || true
        wait "$rig_pid" 2>/dev/null || true
    fi
    rm -rf "$demo_home"
}
trap cleanup EXIT

echo "Starting the test rig: stream 1, 48000 Hz, 440 Hz left and 660 Hz right at level 0.5"
HOME="$demo_home" build/release/tests/rig/vodede-rig local --rate 48000 --freq 440,660 --level 0.5 &
rig_pid=$!

wav="$PWD/build/release/vodede-demo.wav"
HOME="$demo_home" build/release/tests/host/vodede-host "$installed" --render "$wav" --seconds 3
