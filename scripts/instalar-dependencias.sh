#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and CI
# need, when they are missing.  The one list of them is here.
#   scripts/instalar-dependencias.sh          everything (what CI uses)
#   scripts/instalar-dependencias.sh --demo   only what scripts/demo.sh needs
# Installing needs root; without it the script says what to run with sudo.
set -euo pipefail

# Building the library, the clients and the simulated board; the demo's
# terminal converter.
paquetes_demo=(cmake make g++ gcc luit)
# Tests, sanitizers, fuzzing, docs, the command-line tool and the Python
# package.
paquetes_resto=(libgtest-dev pkg-config clang libclang-rt-14-dev doxygen
  libcli11-dev nlohmann-json3-dev srecord ser2net socat bsdextrautils
  python3 python3-pytest python3-venv python3-setuptools python3-wheel)

case "${1:-}" in
  "") paquetes=("${paquetes_demo[@]}" "${paquetes_resto[@]}") ;;
  --demo) paquetes=("${paquetes_demo[@]}") ;;
  *) echo "uso: $0 [--demo]" >&2; exit 2 ;;
esac

if ! command -v dpkg >/dev/null 2>&1; then
  echo "instalar-dependencias: not a Debian system; install these yourself:" \
       "${paquetes[*]}" >&2
  exit 0
fi

faltan=()
for p in "${paquetes[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || faltan+=("$p")
done
[ "${#faltan[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "instalar-dependencias: missing packages: ${faltan[*]}" >&2
  echo "run as root:  sudo $0 ${1:-}" >&2
  exit 1
fi
echo "instalar-dependencias: installing ${faltan[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${faltan[@]}"
