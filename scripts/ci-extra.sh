#!/usr/bin/env bash
# Run by CI after the suites: the fuzz target for about a minute, starting
# from the corpus kept in fuzz/corpus (preset fuzz), then a short soak
# (preset normal).
#   DARVEL_FUZZ_SEGUNDOS (default 60) and DARVEL_SOAK_SEGUNDOS (default 40)
#   change the two durations.
set -euo pipefail
cd "$(dirname "$0")/.."

segundos_fuzz="${DARVEL_FUZZ_SEGUNDOS:-60}"
segundos_soak="${DARVEL_SOAK_SEGUNDOS:-40}"
trabajos="${DARVEL_TRABAJOS:-$(nproc)}"

echo "-- fuzz target, ${segundos_fuzz} s"
cmake --preset fuzz
cmake --build --preset fuzz -j "$trabajos"
# New units go to a scratch folder: the kept corpus is only read.
nuevos="$(mktemp -d)"
registro="build-fuzz/fuzz.log"
trap 'rm -rf "$nuevos"' EXIT
if ! build-fuzz/fuzz-linea -max_total_time="$segundos_fuzz" -max_len=128 \
     -print_final_stats=1 -artifact_prefix=build-fuzz/ "$nuevos" fuzz/corpus >"$registro" 2>&1; then
  cat "$registro"
  echo "fuzz target failed; the input that failed is in build-fuzz/" >&2
  exit 1
fi
grep -E '^(stat::|Done )' "$registro" || tail -n 5 "$registro"

echo "-- soak, ${segundos_soak} s"
cmake --preset normal
cmake --build --preset normal -j "$trabajos" --target resistencia
build/soak/resistencia "$segundos_soak"
