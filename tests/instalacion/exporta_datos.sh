#!/usr/bin/env bash
# revisar_biblioteca.sh on a library that exports thousands of data objects
# besides one function: the check must name what is not a function, however
# long the list (a pipeline that stops at its first match hid it).
#
#   exporta_datos.sh REVISAR_BIBLIOTECA CC
set -euo pipefail
revisar="$1"
cc="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
{
  for i in $(seq 10000); do echo "int dato_exportado_$i = $i;"; done
  echo "int funcion_exportada(void) { return 1; }"
} >"$tmp/mala.c"
"$cc" -shared -fPIC -o "$tmp/libmala.so" "$tmp/mala.c"
if salida="$("$revisar" "$tmp/libmala.so" 2>&1)"; then
  echo "FALLA: revisar_biblioteca.sh acepta una biblioteca que exporta datos" >&2
  exit 1
fi
grep -q 'exporta algo que no es una funcion' <<<"$salida" || {
  echo "FALLA: no dice que exporta algo que no es una funcion:" >&2
  head -c 2000 <<<"$salida" >&2
  exit 1
}
echo "revisar_biblioteca.sh: rechaza los datos exportados"
