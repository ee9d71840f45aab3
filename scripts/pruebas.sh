#!/usr/bin/env bash
# Installs what is missing (scripts/instalar-dependencias.sh), then builds and
# runs the test suite through the presets of CMakePresets.json.
#   scripts/pruebas.sh          plain build (build/), every test
#   scripts/pruebas.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/pruebas.sh tsan     ThreadSanitizer, engine and threaded tests (build-tsan/)
# DARVEL_TRABAJOS sets the parallel jobs of the build and the tests
# (default: the processors this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."

modo="${1:-normal}"
case "$modo" in
  normal | asan | tsan) ;;
  *) echo "uso: $0 [normal|asan|tsan]" >&2; exit 2 ;;
esac
trabajos="${DARVEL_TRABAJOS:-$(nproc)}"

scripts/instalar-dependencias.sh
cmake --preset "$modo"
cmake --build --preset "$modo" -j "$trabajos"
ctest --preset "$modo" -j "$trabajos"
