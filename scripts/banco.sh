#!/usr/bin/env bash
# Builds the library, the simulated board and the benchmark in Release
# (preset banco, build-banco/) and runs the benchmark against the board as a
# separate process.  Prints the report and writes it to docs/rendimiento.md,
# then appends the Python package's section (bench/banco_python.py), that
# of a 4 KiB `darvel upload` at 9600 baud (bench/subida.sh) and that of the
# board server and darvel:// (bench/banco-servidor, about six minutes more).
#   scripts/banco.sh [--segundos S] [--placas N]
#     S: length of each measurement (default 2); N: paced boards driven at
#     once in the largest run (default 256, 0 leaves it out).
# The network sections (tcp:// and socat; rfc2217:// against tcp://) need ser2net and socat (scripts/instalar-dependencias.sh);
# without them it says so and the rest runs.  A whole run takes about four
# minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-banco
cmake --preset banco >/dev/null
cmake --build --preset banco -j "${DARVEL_TRABAJOS:-$(nproc)}" >/dev/null
mkdir -p docs
"$dir/bench/banco" --placa "$dir/sim/placa-simulada" --salida docs/rendimiento.md "$@"
/usr/bin/python3 bench/banco_python.py --placa "$dir/sim/placa-simulada" \
  --ping-c "$dir/bench/banco-ping-c" --lib "$dir/src/libdarvel/libdarvelh.so.1" \
  --salida docs/rendimiento.md
bench/subida.sh "$dir" | tee -a docs/rendimiento.md
"$dir/bench/banco-servidor" | tee -a docs/rendimiento.md
