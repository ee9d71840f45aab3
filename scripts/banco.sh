#!/usr/bin/env bash
# Builds the library, the simulated board and the benchmark in Release
# (preset banco, build-banco/) and runs the benchmark against the board as a
# separate process.  Prints the report and writes it to docs/rendimiento.md.
#   scripts/banco.sh [--segundos S]   (S: length of each measurement, default 2)
# A whole run takes about a minute with the default.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-banco
cmake --preset banco >/dev/null
cmake --build --preset banco -j "${DARVEL_TRABAJOS:-$(nproc)}" >/dev/null
mkdir -p docs
exec "$dir/bench/banco" --placa "$dir/sim/placa-simulada" --salida docs/rendimiento.md "$@"
