#!/usr/bin/env bash
# The soak: 16 threads of mixed engine calls against a simulated board with
# random faults, every answer checked, memory watched.
#   scripts/resistencia.sh [SECONDS [--semilla N]]    default 180 s
set -euo pipefail
cd "$(dirname "$0")/.."

segundos="${1:-180}"
shift || true
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDARVEL_TESTS=ON
cmake --build build -j "$(nproc)" --target resistencia
build/soak/resistencia "$segundos" "$@"
