"""Loading of libdarvelh and the prototypes of the calls that the package uses.

The library is looked for, in this order and only there:

1. the path in the environment variable ``DARVEL_LIB``, if it is set (and
   nothing else then);
2. ``libdarvelh.so.1`` beside this package, where the CMake install puts it;
3. the system's loader (``ctypes.util.find_library("darvelh")``, then the
   SONAME itself, which also honours ``LD_LIBRARY_PATH``).

Whatever fails raises ImportError naming every place that was tried.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple

SONAME = "libdarvelh.so.1"

_byte_p = ctypes.POINTER(ctypes.c_ubyte)
_linea = ctypes.c_void_p  # dv_linea_t *


class LoteOp(ctypes.Structure):
    """dv_lote_op_t: one request of a batch, its result and outputs."""

    _fields_ = [
        ("servicio", ctypes.c_int),
        ("dir", ctypes.c_uint),
        ("valor", ctypes.c_ubyte),
        ("is_", ctypes.c_ubyte),
        ("im", ctypes.c_ubyte),
        ("ipv", ctypes.c_ubyte),
        ("r", ctypes.c_int),
        ("causa", ctypes.c_int),
        ("erroneo", ctypes.c_int),
    ]


class Latencia(ctypes.Structure):
    """dv_latencia_t: an FTDI latency timer lowered by dv_latencia_bajar()."""

    _fields_ = [
        ("estado", ctypes.c_int),
        ("antes_ms", ctypes.c_int),
        ("error", ctypes.c_int),
        ("temporizador", ctypes.c_char * 512),
        ("pendiente_", ctypes.c_int),
        ("marcas_", ctypes.c_int),
        ("fd_", ctypes.c_int),
    ]


class Selector(ctypes.Structure):
    """dv_selector_t: a device selector taken apart by dv_selector_leer()."""

    _fields_ = [
        ("tipo", ctypes.c_int),
        ("vid", ctypes.c_uint),
        ("pid", ctypes.c_uint),
        ("valor", ctypes.c_char_p),
    ]


# The sizes of dv_puerto_t's fields (DV_PUERTO_RUTA, _CADENA, _CORTO, _POR_ID).
_RUTA, _CADENA, _CORTO, _POR_ID = 512, 384, 64, 4


class Puerto(ctypes.Structure):
    """dv_puerto_t: one serial port as dv_puertos_listar() found it, its
    size first (``nuevo`` sets it); the texts are bytes."""

    _fields_ = [
        ("tam", ctypes.c_size_t),
        ("nombre", ctypes.c_char * _CORTO),
        ("dispositivo", ctypes.c_char * _RUTA),
        ("por_id", (ctypes.c_char * _RUTA) * _POR_ID),
        ("n_por_id", ctypes.c_int),
        ("por_ruta", ctypes.c_char * _RUTA),
        ("hay", ctypes.c_uint),
        ("driver", ctypes.c_char * _CORTO),
        ("vid", ctypes.c_int),
        ("pid", ctypes.c_int),
        ("serie", ctypes.c_char * _CADENA),
        ("fabricante", ctypes.c_char * _CADENA),
        ("producto", ctypes.c_char * _CADENA),
        ("ubicacion", ctypes.c_char * _CORTO),
        ("interfaz", ctypes.c_int),
        ("latencia_ms", ctypes.c_int),
        ("titular_pid", ctypes.c_int),
        ("titular_orden", ctypes.c_char * _CORTO),
        ("cortado", ctypes.c_int),
    ]


class Ajustes(ctypes.Structure):
    """dv_linea_ajustes_t: a line's settings, its size first (``nuevos``
    sets it).  Its fields after ``tam`` are the loaded library's own, as
    dv_linea_ajustes_campo() describes them (see ``_campos_de_ajustes``):
    fields added to the C record are here with nothing written by hand."""

    # _fields_: set once by cargar(), from the library.

    @classmethod
    def nuevos(cls, **valores: int) -> "Ajustes":
        """A record of the whole size with those fields set (the others 0)."""
        a = cls()
        a.tam = ctypes.sizeof(cls)
        a.cambiar(**valores)
        return a

    def cambiar(self, **valores: int) -> None:
        """Sets those fields; AttributeError for a name that is not one
        (where ctypes would just add an attribute)."""
        nombres = {nombre for nombre, _ in self._fields_}
        for nombre, valor in valores.items():
            if nombre not in nombres or nombre == "tam":
                raise AttributeError(f"dv_linea_ajustes_t no tiene el campo {nombre!r}")
            setattr(self, nombre, valor)


def _campos_de_ajustes(describir: Callable[[int], Tuple[Optional[str], int]]
                       ) -> List[Tuple[str, Any]]:
    """The ``_fields_`` of ``Ajustes``: ``tam`` and the library's fields, from
    ``describir(i)`` (the name of field i after ``tam`` and its offset; past
    the last, None and the record's size).  OSError when ctypes would lay
    them out otherwise than the library: each field an int where the
    library has it, the record as long."""
    campos: List[Tuple[str, Any]] = [("tam", ctypes.c_size_t)]
    desplazamientos = []
    for i in range(256):
        nombre, desplazamiento = describir(i)
        if nombre is None:
            break
        campos.append((nombre, ctypes.c_int))
        desplazamientos.append(desplazamiento)
    else:
        raise OSError("dv_linea_ajustes_campo no termina")
    prueba = type("AjustesPrueba", (ctypes.Structure,), {"_fields_": campos})
    propios = [getattr(prueba, nombre).offset for nombre, _ in campos[1:]]
    if propios != desplazamientos or ctypes.sizeof(prueba) != desplazamiento:
        raise OSError(
            "dv_linea_ajustes_t no se puede describir con ctypes: la biblioteca lo da como "
            f"{list(zip([n for n, _ in campos[1:]], desplazamientos))} en {desplazamiento} bytes")
    return campos


# name: (argtypes, restype)
_PROTOTIPOS = {
    "dv_linea_abrir": ([ctypes.c_char_p, ctypes.c_int, ctypes.c_int], _linea),
    "dv_linea_cerrar": ([_linea], None),
    "dv_linea_limites": ([_linea, ctypes.c_int, ctypes.c_int], ctypes.c_int),
    "dv_linea_ajustar": ([_linea, ctypes.POINTER(Ajustes)], ctypes.c_int),
    "dv_linea_ajustes": ([_linea, ctypes.POINTER(Ajustes)], ctypes.c_int),
    "dv_linea_ajustes_campo": ([ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)], ctypes.c_char_p),
    "dv_linea_ping": ([_linea], ctypes.c_int),
    "dv_linea_id": ([_linea, _byte_p, _byte_p, _byte_p], ctypes.c_int),
    "dv_linea_store": ([_linea, ctypes.c_uint, ctypes.c_ubyte], ctypes.c_int),
    "dv_linea_load": ([_linea, ctypes.c_uint, _byte_p], ctypes.c_int),
    "dv_linea_respuesta_erronea": ([_linea], ctypes.c_int),
    "dv_linea_control": ([_linea, ctypes.c_int, ctypes.c_int], ctypes.c_int),
    "dv_linea_motivo": ([], ctypes.c_char_p),
    "dv_linea_lote": ([_linea, ctypes.POINTER(LoteOp), ctypes.c_size_t, ctypes.c_int], ctypes.c_int),
    "dv_puerto_titular": ([ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
                           ctypes.c_size_t], ctypes.c_int),
    "dv_razon": ([ctypes.c_int], ctypes.c_char_p),
    "dv_latencia_bajar": ([ctypes.POINTER(Latencia), ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int],
                          ctypes.c_int),
    "dv_latencia_restaurar": ([ctypes.POINTER(Latencia)], None),
    "dv_latencia_aviso": ([ctypes.POINTER(Latencia), ctypes.c_char_p, ctypes.c_size_t], ctypes.c_int),
    "dv_selector_leer": ([ctypes.c_char_p, ctypes.POINTER(Selector)], ctypes.c_int),
    "dv_selector_motivo": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t], ctypes.c_int),
    "dv_placa_identificacion": ([ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_char_p,
                                 ctypes.c_size_t], ctypes.c_int),
    "dv_puertos_listar": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(Puerto), ctypes.c_size_t,
                           ctypes.POINTER(ctypes.c_size_t)], ctypes.c_int),
    "dv_puerto_texto": ([ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t, ctypes.c_int, ctypes.c_char_p,
                         ctypes.c_size_t], ctypes.c_int),
    "dv_puerto_cumple": ([ctypes.POINTER(Puerto), ctypes.POINTER(Selector), ctypes.c_char_p],
                         ctypes.c_int),
    "dv_puerto_clave": ([ctypes.POINTER(Puerto)], ctypes.c_int),
    "dv_puerto_mismo": ([ctypes.POINTER(Puerto), ctypes.POINTER(Puerto)], ctypes.c_int),
    "dv_tramas_is_to_string": ([ctypes.c_ubyte, ctypes.c_char_p], None),
    "dv_tramas_im_to_string": ([ctypes.c_ubyte, ctypes.c_char_p], None),
    "dv_tramas_ipv_to_string": ([ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_char_p], None),
}

# Flags of dv_linea_abrir: the line's lock is taken per exchange; the port's
# latency is left as it is; DTR and RTS are left alone.
COMPARTIDA = 1
LATENCIA_NORMAL = 2
SIN_REINICIO = 8
# Flag of dv_linea_lote: the first request that fails stops the batch.
LOTE_PARAR = 1
# dv_latencia_t's states: none, low already, lowered, above and not writable.
LATENCIA_ESTADOS = ("none", "low", "lowered", "fixed")
# dv_selector_leer's kinds: a path, usb:, serie:, ubicacion:, placa:.
SELECTOR_RUTA, SELECTOR_USB, SELECTOR_SERIE, SELECTOR_UBICACION, SELECTOR_PLACA = range(5)
# dv_puerto_t's bits of what it has: driver, USB, VID, PID, serial number,
# manufacturer, product.
(PUERTO_DRIVER, PUERTO_USB, PUERTO_VID, PUERTO_PID, PUERTO_SERIE, PUERTO_FABRICANTE,
 PUERTO_PRODUCTO) = (1 << i for i in range(7))
# dv_puerto_texto's forms: JSON, table, as it is, hexadecimal.
TEXTO_JSON, TEXTO_TABLA, TEXTO_TAL, TEXTO_HEX = range(4)
# Request codes of a batch (DV_REQ_PING and the rest).
SERVICIOS = {"ping": 0, "id": 1, "load": 2, "store": 3}


def _preparar(lib: ctypes.CDLL) -> None:
    """Declares every prototype; AttributeError if a call is missing."""
    for nombre, (argumentos, resultado) in _PROTOTIPOS.items():
        funcion = getattr(lib, nombre)
        funcion.argtypes = argumentos
        funcion.restype = resultado


def _describir(lib: ctypes.CDLL) -> Callable[[int], Tuple[Optional[str], int]]:
    def describir(i: int) -> Tuple[Optional[str], int]:
        desplazamiento = ctypes.c_size_t()
        nombre = lib.dv_linea_ajustes_campo(i, ctypes.byref(desplazamiento))
        return (None if nombre is None else nombre.decode("ascii")), desplazamiento.value

    return describir


def _probar(ruta: str) -> Tuple[ctypes.CDLL, List[Tuple[str, Any]]]:
    """The library at ``ruta`` with its prototypes, and its settings record's
    fields; OSError if it is not libdarvelh."""
    # CDLL, not PyDLL: every call releases the GIL while it runs, so other
    # Python threads go on while one waits for the board.
    lib = ctypes.CDLL(ruta, use_errno=True)
    try:
        _preparar(lib)
    except AttributeError as e:
        raise OSError(f"no es libdarvelh: {e}") from None
    return lib, _campos_de_ajustes(_describir(lib))


def _candidatos() -> List[Tuple[str, str]]:
    """(where it comes from, what to hand to dlopen), in the order of trial."""
    propia = os.environ.get("DARVEL_LIB")
    if propia is not None:
        return [("DARVEL_LIB", propia)]
    candidatos = [("junto al paquete", str(Path(__file__).resolve().parent / SONAME))]
    hallada = ctypes.util.find_library("darvelh")
    if hallada is not None:
        candidatos.append(("ctypes.util.find_library('darvelh')", hallada))
    candidatos.append(("cargador del sistema", SONAME))
    return candidatos


def cargar() -> ctypes.CDLL:
    """Loads libdarvelh or raises ImportError naming what was tried."""
    intentos = []
    for origen, ruta in _candidatos():
        try:
            lib, campos = _probar(ruta)
        except OSError as e:
            intentos.append(f"{origen} ({ruta}): {e}")
            continue
        Ajustes._fields_ = campos
        return lib
    raise ImportError(
        f"darvel: no se pudo cargar {SONAME}; probado: " + "; ".join(intentos)
        + ". Instale libdarvelh o indique su ruta en DARVEL_LIB.",
        name="darvel",
    )


lib = cargar()
