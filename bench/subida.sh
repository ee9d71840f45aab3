#!/usr/bin/env bash
# Times `darvel upload` of a 4 KiB S-record file (with its verify) against
# the simulated board paced like a 9600-baud line (placa-simulada
# --linea-9600), then the same upload to 8 such boards at once (`-d` given
# 8 times), and prints a markdown section with the figures beside the
# line's own limit: each STORE is 4 + 1 bytes on the line, each verifying
# LOAD 3 + 2, each byte 10 bit times at 9600 baud.
#   bench/subida.sh BUILD_DIR     (a build with darvel and placa-simulada)
set -euo pipefail

dir="${1:?uso: bench/subida.sh CARPETA_DE_CONSTRUCCION}"
darvel="$dir/src/herramienta/darvel"
placa_prog="$dir/sim/placa-simulada"
bytes=4096
objetivo=1.05

tmp="$(mktemp -d)"
placas=()
parar() {
  for p in "${placas[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap parar EXIT

# Starts a paced board with its link at $1.
arrancar() {
  "$placa_prog" --linea-9600 --enlace "$1" >"$1.out" 2>/dev/null &
  placas+=($!)
  for _ in $(seq 100); do
    [ -s "$1.out" ] && return 0
    sleep 0.05
  done
  echo "subida: la placa simulada no arranca" >&2
  exit 1
}

head -c "$bytes" /dev/urandom >"$tmp/datos.bin"
srec_cat "$tmp/datos.bin" -binary -offset 0x1000 -o "$tmp/datos.s19"

arrancar "$tmp/tty"
inicio=$(date +%s.%N)
"$darvel" -q -d "$tmp/tty" upload "$tmp/datos.s19"
fin=$(date +%s.%N)

grupo=8
dispositivos=()
for k in $(seq "$grupo"); do
  arrancar "$tmp/tty$k"
  dispositivos+=(-d "$tmp/tty$k")
done
inicio_grupo=$(date +%s.%N)
"$darvel" -q "${dispositivos[@]}" upload "$tmp/datos.s19"
fin_grupo=$(date +%s.%N)

awk -v ini="$inicio" -v fin="$fin" -v ini_g="$inicio_grupo" -v fin_g="$fin_grupo" \
    -v g="$grupo" -v n="$bytes" -v obj="$objetivo" 'BEGIN {
  s = fin - ini
  sg = fin_g - ini_g
  byte_s = 10 / 9600
  escribir = n * (4 + 1) * byte_s
  comprobar = n * (3 + 2) * byte_s
  limite = escribir + comprobar
  r = s / limite
  printf "\n## darvel upload at 9600 baud\n\n"
  printf "Written by `bench/subida.sh`: `darvel upload` of a %d-byte S-record file ", n
  printf "(%d STOREs, then %d verifying LOADs) against `placa-simulada --linea-9600`.  ", n, n
  printf "The line limit is the time its bytes take at 9600 baud, 10 bit times each: "
  printf "a STORE is 4 + 1 bytes, a LOAD 3 + 2.\n\n"
  printf "| figure | value |\n|---|---|\n"
  printf "| line limit, STOREs + LOADs | %.2f s + %.2f s = %.2f s |\n", escribir, comprobar, limite
  printf "| measured | %.2f s |\n", s
  printf "| measured / line limit | %.3f (target <= %.2f: %s) |\n", r, obj, (r <= obj ? "met" : "**not met**")
  printf "| overhead per exchange | %.0f us |\n", (s - limite) / (2 * n) * 1e6
  rg = sg / limite
  printf "\n## darvel upload to %d paced boards at once\n\n", g
  printf "The same file to %d boards started alike, with `-d` given %d times: each board on its own line, ", g, g
  printf "all at once.  One after the other they would take %d x the one-board run above.\n\n", g
  printf "| figure | value |\n|---|---|\n"
  printf "| one-board line limit | %.2f s |\n", limite
  printf "| %d boards at once | %.2f s |\n", g, sg
  printf "| %d boards one after the other (%d x the one-board run) | %.2f s |\n", g, g, g * s
  printf "| at once / one-board line limit | %.3f (target <= %.2f: %s) |\n", rg, obj, (rg <= obj ? "met" : "**not met**")
}'
