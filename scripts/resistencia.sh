#!/usr/bin/env bash
# The soak: 16 threads of mixed engine calls against a simulated board with
# random faults, every answer checked, memory watched.  Built by the plain
# preset (build/).
#   scripts/resistencia.sh [SECONDS [--semilla N]]    default 180 s
set -euo pipefail
cd "$(dirname "$0")/.."

segundos="${1:-180}"
shift || true
cmake --preset normal
cmake --build --preset normal -j "${DARVEL_TRABAJOS:-$(nproc)}" --target resistencia
build/soak/resistencia "$segundos" "$@"
