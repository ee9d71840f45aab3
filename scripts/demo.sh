#!/usr/bin/env bash
# Builds everything, starts the simulated board and runs the threaded test
# client cliente-mt-memoria on it in this terminal.  The spinner below the
# menu turns while the board answers; keys: 1 PING, 2 ID, 3 LOAD, 4 STORE 255,
# 5 STORE 0 (at address 0x1000), space menu, Esc end.  Ending the client also
# stops the board.
set -euo pipefail
cd "$(dirname "$0")/.."

registro="build/demo-construccion.log"
mkdir -p build
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build -j "$(nproc)"; } >"$registro" 2>&1; then
  # Something else failed to build (or the tests' packages are missing);
  # the demo needs only these two.
  if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDARVEL_TESTS=OFF &&
         cmake --build build -j "$(nproc)" --target placa-simulada cliente-mt-memoria-sim; } \
       >>"$registro" 2>&1; then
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

estado=0
build/cliente-mt-memoria-sim || estado=$?
exit "$estado"
