#!/usr/bin/env bash
# Builds the plug-in, installs the bundle into ~/.vst3 and loads it in the headless host.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release

bundle="build/release/vodede_artefacts/Release/VST3/Corvane Vodede.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Corvane Vodede.vst3"
cp -R "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Corvane Vodede.vst3"

build/release/tests/host/vodede-host "$HOME/.vst3/Corvane Vodede.vst3"
