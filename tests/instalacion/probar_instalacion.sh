#!/usr/bin/env bash
# Installs the built library to a temporary prefix and builds a C99 user
# against the installed copy twice: with pkg-config and the C compiler
# alone, and as a CMake project with find_package(darvelh).  Both users run
# without a board and against the installed simulated board.  The example of
# examples/ is built the same two ways and run against that board.
#
#   probar_instalacion.sh BUILD_DIR LIBDIR CC [PYDIR]
#
# PYDIR: the folder of the Python package under the prefix, if the build
# installs it; the board program goes there, beside the package, and to bin/,
# and nowhere else.
set -euo pipefail

construido="$1"
libdir="$2"
cc="$3"
pydir="${4:-}"
aqui="$(cd "$(dirname "$0")" && pwd)"

tmp="$(mktemp -d)"
placa_pid=""
limpiar() {
  if [ -n "$placa_pid" ]; then
    kill "$placa_pid" 2>/dev/null || true
    wait "$placa_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap limpiar EXIT

falla() { echo "FALLA: $*" >&2; exit 1; }

pre="$tmp/prefijo"
cmake --install "$construido" --prefix "$pre" >/dev/null

# What must be there.
lib="$pre/$libdir"
[ -f "$lib/libdarvelh.so.1.0.1" ] && [ ! -L "$lib/libdarvelh.so.1.0.1" ] ||
  falla "no hay $libdir/libdarvelh.so.1.0.1"
[ "$(readlink "$lib/libdarvelh.so.1")" = libdarvelh.so.1.0.1 ] || falla "enlace libdarvelh.so.1"
[ "$(readlink "$lib/libdarvelh.so")" = libdarvelh.so.1 ] || falla "enlace libdarvelh.so"
for h in dv-api.h dv-version.h dv-serial.h dv-tramas.h dv-motor.h darvel.h darvelh.h; do
  [ -f "$pre/include/darvel/$h" ] || falla "falta include/darvel/$h"
done
[ -f "$lib/pkgconfig/darvelh.pc" ] || falla "falta darvelh.pc"
[ -f "$lib/cmake/darvelh/darvelhConfig.cmake" ] || falla "falta el paquete de CMake"
[ -x "$pre/bin/darvel" ] || falla "falta bin/darvel"
[ -f "$pre/share/man/man1/darvel.1" ] || falla "falta share/man/man1/darvel.1"
[ -x "$pre/bin/placa-simulada" ] || falla "falta bin/placa-simulada"
# ...and what must not: the tests stay in the build, and so does the simulated
# board except for its copies in bin/ and beside the Python package.
sobra="$(find "$pre" \( -path "$pre/bin/placa-simulada" -prune \) -o \
  \( -path "$pre/${pydir:-/}/darvel/placa-simulada" -prune \) -o \
  \( -name 'placa*' -o -name 'prueba*' -o -name '*.a' -o -name 'gtest*' \) -print)"
[ -z "$sobra" ] || falla "instala cosas de las pruebas: $sobra"
if [ -n "$pydir" ]; then
  [ -x "$pre/$pydir/darvel/placa-simulada" ] || falla "falta la placa simulada junto al paquete de Python"
fi
# The udev rule only as its own component, into the system's udev folder.
regla=lib/udev/rules.d/99-darvel-ftdi-latencia.rules
[ ! -e "$pre/$regla" ] || falla "la instalación normal pone la regla udev"
cmake --install "$construido" --prefix "$tmp/udev" --component udev >/dev/null
grep -q 'ATTR{device/latency_timer}="1"' "$tmp/udev/$regla" || falla "falta la regla udev ($regla)"

# The board's own component installs the board program alone.
cmake --install "$construido" --prefix "$tmp/solo-placa" --component placa-simulada >/dev/null
solo="$(cd "$tmp/solo-placa" && find . -type f -o -type l)"
[ "$solo" = ./bin/placa-simulada ] || falla "el componente placa-simulada instala: $solo"
ayuda="$("$pre/bin/placa-simulada" --help)" || falla "placa-simulada --help"
case "$ayuda" in
  *--callar-tras*) ;;
  *) falla "placa-simulada --help no da las opciones: $ayuda" ;;
esac

# The installed simulated board as a program: its first line is the device
# to open.
mkfifo "$tmp/placa.out"
"$pre/bin/placa-simulada" --id 20,10,11 >"$tmp/placa.out" 2>"$tmp/placa.err" &
placa_pid=$!
exec 3<"$tmp/placa.out"
IFS= read -r -t 10 -u 3 disp || falla "la placa simulada no dio su dispositivo"
[ -e "$disp" ] || falla "no existe el dispositivo $disp"

# The installed tool finds the installed library and talks to the board.
[ "$("$pre/bin/darvel" --version)" = "darvel 1.0.1" ] || falla "darvel --version"
usada="$(ldd "$pre/bin/darvel" | awk '/libdarvelh/ { print $3 }')"
[ "$(realpath "$usada")" = "$(realpath "$lib/libdarvelh.so.1")" ] ||
  falla "darvel no usa la biblioteca instalada: $usada"
salida="$("$pre/bin/darvel" -d "$disp" id)" || falla "darvel id: $salida"
[ "$salida" = DV-GENERIC-68HC11E2-BRAMEL-1 ] || falla "darvel id: $salida"
echo "darvel: bien"

# Whether PROGRAM loads the installed library.  ldd's whole output is taken
# first: a reader that stops at its first match (grep -q) in a pipeline under
# pipefail would fail whenever ldd has more to write.
usa_la_instalada() {  # usa_la_instalada PROGRAMA
  local enlaces
  enlaces="$(ldd "$1")" || return 1
  [[ "$enlaces" == *"$lib/libdarvelh.so.1"* ]]
}

correr() {  # correr NOMBRE PROGRAMA
  local salida
  salida="$("$2")" || falla "$1 sin placa: $salida"
  [ "$salida" = bien ] || falla "$1 sin placa: $salida"
  salida="$("$2" "$disp")" || falla "$1 con placa: $salida"
  [ "$salida" = bien ] || falla "$1 con placa: $salida"
  echo "$1: bien"
}

# 1. pkg-config and the C compiler alone; the program finds the installed
#    library through LD_LIBRARY_PATH only.
export PKG_CONFIG_PATH="$lib/pkgconfig"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR || true
[ "$(pkg-config --modversion darvelh)" = 1.0.1 ] || falla "version de darvelh.pc"
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$aqui/usuario.c" -o "$tmp/usuario-pc" \
  $(pkg-config --cflags --libs darvelh)
(
  export LD_LIBRARY_PATH="$lib"
  usa_la_instalada "$tmp/usuario-pc" || falla "no usa la copia instalada"
  correr pkg-config "$tmp/usuario-pc"
)

# 2. A CMake project with find_package(darvelh).
cmake -S "$aqui/consumidor" -B "$tmp/consumidor" -DCMAKE_PREFIX_PATH="$pre" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/consumidor" >/dev/null
usa_la_instalada "$tmp/consumidor/usuario" || falla "no usa la copia instalada"
correr find_package "$tmp/consumidor/usuario"

# 3. The example, both ways, against the simulated board.
ejemplos="$aqui/../../examples"
esperado="PING: bien
ID: servidor GENERIC, micro 68HC11E2, placa BRAMEL version 1
STORE 0x0102: bien
LOAD 0x0102: 0xab"
ejemplo() {  # ejemplo NOMBRE PROGRAMA
  local salida
  salida="$("$2" "$disp" 0x0102 0xAB)" || falla "ejemplo $1: $salida"
  [ "$salida" = "$esperado" ] || falla "ejemplo $1: $salida"
  if "$2" "$tmp/no-existe" >/dev/null 2>&1; then
    falla "ejemplo $1 sin dispositivo no falla"
  fi
  echo "ejemplo $1: bien"
}
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$ejemplos/consulta.c" -o "$tmp/consulta-pc" \
  $(pkg-config --cflags --libs darvelh)
LD_LIBRARY_PATH="$lib" ejemplo pkg-config "$tmp/consulta-pc"
cmake -S "$ejemplos" -B "$tmp/ejemplos" -DCMAKE_PREFIX_PATH="$pre" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror -pedantic" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/ejemplos" >/dev/null
ejemplo find_package "$tmp/ejemplos/consulta"
