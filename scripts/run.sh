#!/usr/bin/env bash
# Installs what is missing, builds, and starts Klangvik with the emulated chip.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target klangvik inpout32
exec build/panel/klangvik
