#!/usr/bin/env bash
# Builds everything and runs a short exchange with the simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec build/tests/prueba-humo
