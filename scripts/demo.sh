#!/usr/bin/env bash
# Builds everything, starts the simulated board and runs the threaded test
# client cliente-mt-memoria on it in this terminal.  The spinner below the
# menu turns while the board answers; keys: 1 PING, 2 ID, 3 LOAD, 4 STORE 255,
# 5 STORE 0 (at address 0x1000), space menu, Esc end.  Ending the client also
# stops the board.  Installs what it needs first (cmake, g++, luit), builds
# with the plain preset (build/).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/instalar-dependencias.sh --demo

registro="build/demo-construccion.log"
trabajos="${DARVEL_TRABAJOS:-$(nproc)}"
mkdir -p build
if ! { cmake --preset normal && cmake --build --preset normal -j "$trabajos"; } \
     >"$registro" 2>&1; then
  # Something else failed to build (or the tests' packages are missing);
  # the demo needs only these two.
  if ! { cmake --preset normal -DDARVEL_TESTS=OFF &&
         cmake --build --preset normal -j "$trabajos" \
               --target placa-simulada cliente-mt-memoria-sim; } >>"$registro" 2>&1; then
    tail -n 40 "$registro" >&2
    echo "demo: the build failed; whole log in $registro" >&2
    exit 1
  fi
  echo "demo: part of the build failed (see $registro); the demo runs all the same" >&2
fi

# The client copy for the simulated board opens this fixed path.
enlace="build/sim/cliente-mt-memoria.tty"
salida="$(mktemp)"
placa=""
parar_placa() {
  if [ -n "$placa" ]; then
    kill "$placa" 2>/dev/null || true
    wait "$placa" 2>/dev/null || true
  fi
  rm -f "$salida"
}
trap parar_placa EXIT

build/sim/placa-simulada --enlace "$enlace" >"$salida" 2>>"$registro" &
placa=$!
# The board prints its device on its first line once it serves.
for _ in $(seq 100); do
  [ -s "$salida" ] && break
  if ! kill -0 "$placa" 2>/dev/null; then
    echo "demo: the simulated board did not start; see $registro" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$salida" ]; then
  echo "demo: the simulated board did not start; see $registro" >&2
  exit 1
fi

# The client writes ISO-8859-1; on a UTF-8 terminal luit converts its output
# (and the keys) on the way, so that "Menú" and "Conexión" show right.
cliente=(build/src/clientes/cliente-mt-memoria-sim)
if [ "$(locale charmap 2>/dev/null)" = UTF-8 ]; then
  if command -v luit >/dev/null 2>&1; then
    cliente=(luit -encoding ISO-8859-1 -- "${cliente[@]}")
  else
    echo "demo: without luit the accented letters show wrong on this UTF-8 terminal" >&2
  fi
fi
estado=0
"${cliente[@]}" || estado=$?
exit "$estado"
