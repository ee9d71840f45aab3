#!/usr/bin/env bash
# Run by CI after the suites: the line fuzz target for about a minute,
# starting from the corpus kept in fuzz/corpus, and the file readers' target
# for about 30 s from fuzz/corpus-registros (preset fuzz), then a short soak
# (preset normal).
#   DARVEL_FUZZ_SEGUNDOS (default 60), DARVEL_FUZZ_REGISTROS_SEGUNDOS
#   (default 30) and DARVEL_SOAK_SEGUNDOS (default 40) change the durations.
set -euo pipefail
cd "$(dirname "$0")/.."

segundos_fuzz="${DARVEL_FUZZ_SEGUNDOS:-60}"
segundos_registros="${DARVEL_FUZZ_REGISTROS_SEGUNDOS:-30}"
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

echo "-- fuzz target of the file readers, ${segundos_registros} s"
nuevos_registros="$(mktemp -d)"
trap 'rm -rf "$nuevos" "$nuevos_registros"' EXIT
registro="build-fuzz/fuzz-registros.log"
if ! build-fuzz/fuzz-registros -max_total_time="$segundos_registros" -max_len=1024 \
     -print_final_stats=1 -artifact_prefix=build-fuzz/ "$nuevos_registros" fuzz/corpus-registros \
     >"$registro" 2>&1; then
  cat "$registro"
  echo "fuzz target of the file readers failed; the input that failed is in build-fuzz/" >&2
  exit 1
fi
grep -E '^(stat::|Done )' "$registro" || tail -n 5 "$registro"

echo "-- soak, ${segundos_soak} s"
cmake --preset normal
cmake --build --preset normal -j "$trabajos" --target resistencia
build/soak/resistencia "$segundos_soak"
