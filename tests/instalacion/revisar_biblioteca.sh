#!/usr/bin/env bash
# Checks the built shared library as its users see it: exactly the fifteen
# public calls exported, SONAME libdarvelh.so.1, no C++ runtime needed, and no
# code of its own run when it is loaded or unloaded.
#
#   revisar_biblioteca.sh RUTA_DE_libdarvelh.so.1.0.1
set -euo pipefail
lib="$1"
fallos=0
falla() { echo "FALLA: $*" >&2; fallos=$((fallos + 1)); }

# 1. Exported: the fifteen calls, the close, the line calls and nothing else of
#    ours (the linker's own section markers are tolerated).
esperadas="dv_id dv_load dv_ping dv_serial_close dv_serial_enviar dv_serial_open dv_store
dv_tramas_im_to_string dv_tramas_init dv_tramas_ipv_to_string
dv_tramas_is_to_string dvm_id dvm_load dvm_motor_init dvm_ping dvm_store
dv_linea_abrir dv_linea_cerrar dv_linea_limites dv_linea_ping dv_linea_id
dv_linea_store dv_linea_load dv_linea_respuesta_erronea dv_linea_lote
dv_linea_motivo dv_linea_control dv_linea_ajustar dv_linea_ajustes
dv_linea_ajustes_campo
dv_puerto_titular dv_razon dv_latencia_bajar dv_latencia_restaurar
dv_latencia_aviso dv_selector_leer dv_selector_motivo dv_placa_identificacion dv_puertos_listar dv_puerto_texto
dv_puerto_cumple dv_puerto_clave dv_puerto_mismo"
esperadas="$(tr ' ' '\n' <<<"$esperadas" | sed '/^$/d' | sort)"
exportadas="$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' |
  grep -vxE '_init|_fini|__bss_start|_edata|_end' | sort)"
if [ "$exportadas" != "$esperadas" ]; then
  falla "simbolos exportados distintos de los esperados:"
  diff <(echo "$esperadas") <(echo "$exportadas") >&2 || true
fi
# Each of them is a function (C linkage: the names above are unmangled).
# (Lists are taken whole, never through grep -q: under pipefail a reader that
# stops at its first match fails the pipeline and hides what it found.)
no_funciones="$(nm -D --defined-only "$lib" |
  awk '$2 != "T" && $NF !~ /^(_init|_fini|__bss_start|_edata|_end)$/')"
[ -z "$no_funciones" ] || falla "exporta algo que no es una funcion: $no_funciones"

# 2. SONAME and dependencies.
dinamica="$(readelf -d "$lib")"
grep -q 'Library soname: \[libdarvelh.so.1\]' <<<"$dinamica" || falla "SONAME no es libdarvelh.so.1"
if grep -E 'NEEDED.*(libstdc\+\+|libgcc_s|libc\+\+)' <<<"$dinamica"; then
  falla "depende del runtime de C++"
fi
# Nothing of the C++ runtime or of static-object machinery is referenced.
# (__cxa_finalize is the C runtime's own weak reference from crtbegin.)
del_runtime="$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' |
  awk '/^_Z|^__cxa_|^__gxx_|^_Unwind|^atexit$|^__dso_handle$/ && $0 != "__cxa_finalize"')"
[ -z "$del_runtime" ] ||
  falla "usa el runtime de C++ o registra destructores: $(tr '\n' ' ' <<<"$del_runtime")"

# 3. No global constructors or destructors: no compiler-made initialiser in
#    the symbol table, no .ctors/.dtors, and every .init_array/.fini_array
#    entry is the C runtime's own (frame_dummy, __do_global_dtors_aux).
simbolos="$(nm "$lib" 2>/dev/null || true)"
if ! grep -q ' frame_dummy$' <<<"$simbolos"; then
  falla "sin tabla de simbolos: no se puede revisar .init_array"
fi
if grep -E '_GLOBAL__sub_[ID]_|_GLOBAL__I_|_GLOBAL__D_' <<<"$simbolos"; then
  falla "hay constructores o destructores globales"
fi
secciones="$(readelf -W -S "$lib")"
if grep -E '\.(ctors|dtors) ' <<<"$secciones"; then
  falla "hay secciones .ctors o .dtors"
fi
# Addresses held by the entries of section $1 (position-independent code
# fills them through RELATIVE relocations whose addend is the address).
entradas_de() {
  local campos dir tam off tipo resto
  campos="$(grep -E "\] $1 " <<<"$secciones" | sed 's/.*\] //' || true)"
  [ -n "$campos" ] || return 0
  read -r _ _ dir _ tam _ <<<"$campos"
  dir=$((16#$dir))
  tam=$((16#$tam))
  readelf -W -r "$lib" | while read -r off _ tipo resto; do
    [[ "$tipo" == *RELATIVE ]] || continue
    off=$((16#$off))
    if [ "$off" -ge "$dir" ] && [ "$off" -lt $((dir + tam)) ]; then
      echo $((16#${resto##* }))
    fi
  done
}
declare -A nombre_en
while read -r a t n; do
  case "$t" in t | T) nombre_en[$((16#$a))]="$n" ;; esac
done < <(grep -E '^[0-9a-f]+ [tT] ' <<<"$simbolos")
revisadas=0
for s in .init_array .fini_array; do
  for a in $(entradas_de "$s"); do
    revisadas=$((revisadas + 1))
    nombre="${nombre_en[$a]:-}"
    case "$nombre" in
      frame_dummy | __do_global_dtors_aux) ;;
      *) falla "$s llama a ${nombre:-$(printf '0x%x' "$a")}, que no es del runtime de C" ;;
    esac
  done
done
# The C runtime's two entries must have been found, or the check saw nothing.
[ "$revisadas" -ge 2 ] || falla "no se encontraron las entradas de .init_array/.fini_array"

[ "$fallos" -eq 0 ] || exit 1
echo "libdarvelh: quince llamadas, SONAME libdarvelh.so.1, sin runtime de C++ ni constructores"
