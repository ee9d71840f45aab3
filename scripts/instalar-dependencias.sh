#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and CI
# need, when they are missing.  The one list of them is here.
#   scripts/instalar-dependencias.sh          everything (what CI uses)
#   scripts/instalar-dependencias.sh --demo   only what scripts/demo.sh needs
# Installing needs root; without it the script says what to run with sudo.
# It never removes a package: where apt would have to (a package that
# conflicts with one installed), it stops and says so.
set -euo pipefail

# Building the library, the clients and the simulated board; the demo's
# terminal converter.
paquetes_demo=(cmake make g++ gcc luit)
# Tests, sanitizers, fuzzing, docs, the command-line tool and the Python
# package.
paquetes_resto=(libgtest-dev pkg-config clang libclang-rt-14-dev doxygen
  libcli11-dev nlohmann-json3-dev srecord ser2net socat bsdextrautils picocom
  minicom tio python3 python3-pytest python3-venv python3-setuptools python3-wheel python3-serial)

# Packages that are needed only for a command: any package that gives the
# command will do (x11-utils, for one, has its own luit, and Debian's luit
# package conflicts with it).
declare -A orden_de=(
  [luit]=luit [make]=make [pkg-config]=pkg-config [doxygen]=doxygen
  [srecord]=srec_cat [ser2net]=ser2net [socat]=socat [bsdextrautils]=hexdump
  [picocom]=picocom [minicom]=minicom [tio]=tio
)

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

# Installed, and not only known to dpkg (a removed package whose settings
# were kept is "rc").
instalado() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]
}

faltan=()
for p in "${paquetes[@]}"; do
  if [ -n "${orden_de[$p]:-}" ]; then
    command -v "${orden_de[$p]}" >/dev/null 2>&1 || faltan+=("$p")
  else
    instalado "$p" || faltan+=("$p")
  fi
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
if ! apt-get install -y --no-install-recommends --no-remove "${faltan[@]}"; then
  echo "instalar-dependencias: apt-get did not install ${faltan[*]}; nothing was" \
       "removed.  If apt wanted to remove packages for them, install what the" \
       "build needs by hand (a command from another package will do for:" \
       "${!orden_de[*]})." >&2
  exit 1
fi
