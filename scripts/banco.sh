#!/usr/bin/env bash
# Builds the library, the simulated board and the benchmark in Release
# (build-banco/) and runs the benchmark against the board as a separate
# process.  Prints the report and writes it to docs/rendimiento.md; then
# times a 4 KiB `darvel upload` at 9600 baud (bench/subida.sh) and appends
# that section.
#   scripts/banco.sh [--segundos S]   (S: length of each measurement, default 2)
# A whole run takes about two minutes with the default.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-banco
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DDARVEL_TESTS=OFF -DDARVEL_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target banco placa-simulada darvel >/dev/null
mkdir -p docs
"$dir/bench/banco" --placa "$dir/sim/placa-simulada" --salida docs/rendimiento.md "$@"
bench/subida.sh "$dir" | tee -a docs/rendimiento.md
