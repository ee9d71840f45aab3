#!/usr/bin/env bash
# Runs a script with an ldd that writes a long tail after its real output, as
# ldd of a program with many libraries does: a check that reads ldd through
# a pipe and stops at its first match fails under pipefail with this one,
# every time instead of now and then.
#
#   con_ldd_largo.sh SCRIPT [ARGS...]
set -euo pipefail

real="$(command -v ldd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/ldd" <<FIN
#!/bin/sh
"$real" "\$@" || exit
yes '	# relleno' | head -n 200000
FIN
chmod +x "$tmp/ldd"
PATH="$tmp:$PATH" "$@"
