#!/usr/bin/env bash
# Files of the repository that the build and CI need are never optional: a
# copy of the source without one of them fails to configure, or CI fails,
# and says which file is missing, instead of going on without it.
#
#   probar_guardas.sh SOURCE_DIR
set -euo pipefail

fuente="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
falla() { echo "FALLA: $*" >&2; exit 1; }

copia() {  # copia DIR: the source, without build folders
  mkdir -p "$1"
  tar -C "$fuente" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
}

# CMake, for each file that CMakeLists.txt uses.
for quitado in cmake/instalar.cmake bench/CMakeLists.txt; do
  d="$tmp/$(tr / - <<<"$quitado")"
  copia "$d"
  rm "$d/$quitado"
  if cmake -S "$d" -B "$d/build" -DDARVEL_TESTS=OFF -DDARVEL_PYTHON=OFF -DDARVEL_BENCH=ON \
       >"$d/salida" 2>&1; then
    falla "sin $quitado, cmake configura igual"
  fi
  grep -q "$(basename "$quitado")" "$d/salida" || falla "sin $quitado, cmake no lo nombra: $(cat "$d/salida")"
  echo "sin $quitado: cmake falla"
done

# CI without scripts/ci-extra.sh: the steps before it are stand-ins.
d="$tmp/ci"
mkdir -p "$d/.ci" "$d/scripts" "$d/bin"
cp "$fuente/.ci/run" "$d/.ci/run"
for s in scripts/instalar-dependencias.sh scripts/pruebas.sh bin/cmake; do
  printf '#!/bin/sh\nexit 0\n' >"$d/$s"
  chmod +x "$d/$s"
done
if PATH="$d/bin:$PATH" bash "$d/.ci/run" >"$d/salida" 2>&1; then
  falla "sin scripts/ci-extra.sh, CI termina bien"
fi
grep -q "ci-extra.sh" "$d/salida" || falla "CI no nombra scripts/ci-extra.sh: $(cat "$d/salida")"
echo "sin scripts/ci-extra.sh: CI falla"
