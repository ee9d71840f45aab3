#!/usr/bin/env bash
# scripts/instalar-dependencias.sh against a made-up machine: dpkg, apt-get
# and id are stand-ins that read a table of package states and write down
# what they were asked.  Nothing is installed or removed for real.
#
#   probar_dependencias.sh SCRIPT
set -euo pipefail

script="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
falla() { echo "FALLA: $*" >&2; exit 1; }

bin="$tmp/bin"
mkdir "$bin"
ln -s "$(command -v bash)" "$bin/bash"
# Package states, "NAME STATUS" (ii installed, rc removed with its settings).
cat >"$bin/dpkg-query" <<'FIN'
#!/bin/bash
# dpkg-query -W -f='${db:Status-Abbrev}' NAME
n="${*: -1}"
while read -r p e; do
  [ "$p" = "$n" ] && { printf '%s \n' "$e"; exit 0; }
done <"$ESTADOS"
exit 1
FIN
cat >"$bin/dpkg" <<'FIN'
#!/bin/bash
# dpkg -s NAME: any package that dpkg knows of, whatever its state.
while read -r p _; do [ "$p" = "$2" ] && exit 0; done <"$ESTADOS"
exit 1
FIN
cat >"$bin/apt-get" <<'FIN'
#!/bin/bash
echo "apt-get $*" >>"$REGISTRO"
[ "$1" = install ] && exit "${APT_ESTADO:-0}"
exit 0
FIN
printf '#!/bin/bash\necho 0\n' >"$bin/id"
chmod +x "$bin"/*

todos="cmake make g++ gcc luit libgtest-dev pkg-config clang libclang-rt-14-dev doxygen
  libcli11-dev nlohmann-json3-dev srecord ser2net socat bsdextrautils picocom minicom tio
  python3 python3-pytest python3-venv python3-setuptools python3-wheel python3-serial"
ordenes="luit make pkg-config doxygen srec_cat ser2net socat hexdump picocom minicom tio"

# caso NAME  STATES(p=s,...)  MISSING_COMMANDS  APT_STATUS  EXPECTED_STATUS  EXPECTED_INSTALL
# Every package not named in STATES is installed ("-": unknown to dpkg), and
# every command of $ordenes not in MISSING_COMMANDS is on the path.
caso() {
  local nombre="$1" estados="$2" sin="$3" apt="$4" estado_esperado="$5" esperado="$6"
  local d="$tmp/$nombre" p e estado=0
  mkdir -p "$d/ordenes"
  : >"$d/estados"
  for p in $todos; do
    e=ii
    [[ ",$estados," == *",$p="* ]] && { e="${estados#*"$p="}"; e="${e%%,*}"; }
    [ "$e" = "-" ] || echo "$p $e" >>"$d/estados"
  done
  for p in $ordenes; do
    [[ " $sin " == *" $p "* ]] || printf '#!/bin/bash\n' >"$d/ordenes/$p"
  done
  chmod +x "$d/ordenes"/*
  : >"$d/registro"
  ESTADOS="$d/estados" REGISTRO="$d/registro" APT_ESTADO="$apt" \
    PATH="$bin:$d/ordenes" bash "$script" >"$d/salida" 2>&1 || estado=$?
  [ "$estado" = "$estado_esperado" ] ||
    falla "$nombre: estado $estado, no $estado_esperado: $(cat "$d/salida")"
  local instalar
  instalar="$(sed -n 's/^apt-get install //p' "$d/registro")"
  [ "$instalar" = "$esperado" ] ||
    falla "$nombre: apt-get install '$instalar', no '$esperado'"
  echo "$nombre: bien"
}

# x11-utils gives luit: the luit package (which would remove it) is not asked for.
caso luit-de-otro-paquete "luit=-" "" 0 0 ""
# No luit command: the package, and apt may remove nothing for it.
caso sin-luit "luit=-" luit 0 0 "-y --no-install-recommends --no-remove luit"
# A command from elsewhere serves; a library only as the package.
caso ordenes-y-bibliotecas "socat=-,srecord=-,libgtest-dev=-" hexdump 0 0 \
  "-y --no-install-recommends --no-remove libgtest-dev bsdextrautils"
# A package removed with its settings kept is not installed.
caso quitado-con-ajustes "libcli11-dev=rc" "" 0 0 \
  "-y --no-install-recommends --no-remove libcli11-dev"
# apt refuses (it would have to remove something): a clear failure.
caso apt-rehusa "luit=-" luit 100 1 "-y --no-install-recommends --no-remove luit"
grep -q "nothing was removed" "$tmp/apt-rehusa/salida" ||
  falla "apt-rehusa no lo dice: $(cat "$tmp/apt-rehusa/salida")"
