#!/usr/bin/env bash
# Builds and runs the test suite.
#   scripts/pruebas.sh          plain build (build/), every test
#   scripts/pruebas.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/pruebas.sh tsan     ThreadSanitizer, engine and threaded tests (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."

modo="${1:-normal}"
trabajos="$(nproc)"
case "$modo" in
  normal) dir=build; extra=(); filtro=() ;;
  asan)   dir=build-asan; extra=(-DDARVEL_SANITIZE=address,undefined -DDARVEL_BENCH=OFF); filtro=(-LE sin-asan) ;;
  tsan)   dir=build-tsan; extra=(-DDARVEL_SANITIZE=thread -DDARVEL_BENCH=OFF); filtro=(-L hilos) ;;
  *) echo "uso: $0 [normal|asan|tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDARVEL_TESTS=ON "${extra[@]}"
cmake --build "$dir" -j "$trabajos"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$dir" --output-on-failure -j "$trabajos" "${filtro[@]}"
