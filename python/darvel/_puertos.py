"""The serial ports of the machine, the board behind each one, the device
selectors that name a port by its adapter or its board, and the FTDI
latency timer: what ``darvel ports`` does, for Python.

Which ports, and what is known of each: the library's ``dv_puertos_listar``
(see ``dv-puertos.h``), with ``SYSFS`` ``$DARVEL_SYSFS`` or ``/sys`` and
``DEV`` ``$DARVEL_DEV`` or ``/dev``; a port NAME is the device ``DEV/NAME``.

USB strings need not be UTF-8: ``serial``, ``manufacturer`` and ``product``
have U+FFFD for each ill-formed sequence, and only then ``serial_hex``,
``manufacturer_hex`` or ``product_hex`` hold the bytes in hexadecimal.

Selectors: ``usb:VID:PID``, ``usb:VID:PID:SERIAL``, ``serie:SERIAL``,
``ubicacion:LOCATION``, ``placa:IDENTIFICATION``; anything else is a path.
"""

from __future__ import annotations

import codecs
import ctypes
import errno
import locale
import os
import threading
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from . import _biblioteca
from ._biblioteca import lib as _lib

__all__ = ["Port", "ports", "resolve", "is_selector"]

_OK = 1


@dataclass
class Port:
    """One serial port; the fields are the keys of ``darvel ports --json``,
    None where not known.  ``board`` and ``codes`` are set by the probe."""

    device: str
    by_id: List[str] = field(default_factory=list)
    by_path: Optional[str] = None
    driver: Optional[str] = None
    vid: Optional[str] = None
    pid: Optional[str] = None
    serial: Optional[str] = None
    manufacturer: Optional[str] = None
    product: Optional[str] = None
    location: Optional[str] = None
    interface: Optional[int] = None
    latency_ms: Optional[int] = None
    holder_pid: Optional[int] = None
    holder_command: Optional[str] = None
    board: Optional[str] = None
    codes: Optional[Tuple[int, int, int]] = None
    serial_hex: Optional[str] = None
    manufacturer_hex: Optional[str] = None
    product_hex: Optional[str] = None
    probed: bool = field(default=False, repr=False)
    _registro: Optional[_biblioteca.Puerto] = field(default=None, repr=False, compare=False)

    def to_dict(self) -> Dict[str, Any]:
        """The port as ``darvel ports --json`` gives it: ``board`` and
        ``codes`` only once probed, the ``..._hex`` keys only when set."""
        d: Dict[str, Any] = {
            k: getattr(self, k)
            for k in ("device", "by_id", "by_path", "driver", "vid", "pid", "serial",
                      "manufacturer", "product", "location", "interface", "latency_ms",
                      "holder_pid", "holder_command")
        }
        d["by_id"] = list(self.by_id)
        for k in ("serial_hex", "manufacturer_hex", "product_hex"):
            if getattr(self, k) is not None:
                d[k] = getattr(self, k)
        if self.probed:
            d["board"] = self.board
            d["codes"] = list(self.codes) if self.codes is not None else None
        return d


def _raices() -> Tuple[str, str]:
    return os.environ.get("DARVEL_SYSFS") or "/sys", os.environ.get("DARVEL_DEV") or "/dev"


def _texto_de(crudo: bytes, forma: int, maximo: int = 0, unicode: bool = True) -> str:
    """The library's ``dv_puerto_texto``: ``crudo`` in a form (JSON, table,
    as it is, hexadecimal), cut to ``maximo`` characters (0: whole)."""
    buf = ctypes.create_string_buffer(256)
    n = _lib.dv_puerto_texto(crudo, forma, maximo, 1 if unicode else 0, buf, len(buf))
    if n >= len(buf):
        buf = ctypes.create_string_buffer(n + 1)
        _lib.dv_puerto_texto(crudo, forma, maximo, 1 if unicode else 0, buf, len(buf))
    return buf.value.decode("utf-8", "replace")


def _crudo(s: str) -> bytes:
    return s.encode("utf-8", "surrogatepass")


def _puerto(r: _biblioteca.Puerto) -> Port:
    """The port of the library's record ``r``."""

    def si(bit: int, campo: bytes) -> Optional[str]:
        return os.fsdecode(campo) if r.hay & bit else None

    p = Port(device=os.fsdecode(r.dispositivo), _registro=r)
    p.by_id = [os.fsdecode(r.por_id[i].value) for i in range(r.n_por_id)]
    p.by_path = os.fsdecode(r.por_ruta) or None
    p.driver = si(_biblioteca.PUERTO_DRIVER, r.driver)
    if r.hay & _biblioteca.PUERTO_VID:
        p.vid = f"{r.vid:04x}"
    if r.hay & _biblioteca.PUERTO_PID:
        p.pid = f"{r.pid:04x}"
    for clave, campo, bit in (("serial", r.serie, _biblioteca.PUERTO_SERIE),
                              ("manufacturer", r.fabricante, _biblioteca.PUERTO_FABRICANTE),
                              ("product", r.producto, _biblioteca.PUERTO_PRODUCTO)):
        if r.hay & bit:
            setattr(p, clave, _texto_de(campo, _biblioteca.TEXTO_JSON))
            setattr(p, clave + "_hex", _texto_de(campo, _biblioteca.TEXTO_HEX) or None)
    p.location = si(_biblioteca.PUERTO_USB, r.ubicacion)
    p.interface = r.interfaz if r.interfaz >= 0 else None
    p.latency_ms = r.latencia_ms if r.latencia_ms >= 0 else None
    if r.titular_pid > 0:
        p.holder_pid = r.titular_pid
        p.holder_command = r.titular_orden.decode("utf-8", errors="replace") or None
    return p


def _ocupante(p: Port) -> None:
    # The library's lookup of a line's holder.
    from ._titular import quien_tiene

    p.holder_pid, p.holder_command = quien_tiene(p.device)


def _listar() -> List[Port]:
    sysfs, dev = (os.fsencode(r) for r in _raices())
    total = ctypes.c_size_t(16)
    while True:
        rs = (_biblioteca.Puerto * total.value)()
        rs[0].tam = ctypes.sizeof(_biblioteca.Puerto)
        n = _lib.dv_puertos_listar(sysfs, dev, rs, len(rs), ctypes.byref(total))
        if n < 0:
            return []
        if total.value <= len(rs):
            return [_puerto(_biblioteca.Puerto.from_buffer_copy(rs[i])) for i in range(n)]


def _linea_id(is_: int, im: int, ipv: int) -> str:
    """The identification line, as ``darvel id`` prints it."""
    linea = ctypes.create_string_buffer(64)
    _lib.dv_placa_identificacion(is_, im, ipv, linea, len(linea))
    return linea.value.decode()


def _preguntar(p: Port, respuesta_ms: int) -> None:
    linea = _lib.dv_linea_abrir(os.fsencode(p.device), 0, 0)
    if not linea:
        if ctypes.get_errno() == errno.EBUSY:
            _ocupante(p)
        return
    try:
        is_, im, ipv = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_ubyte()
        # No settle after a wrong answer: the line is closed right after.
        if (_lib.dv_linea_limites(linea, respuesta_ms, 0) == _OK
                and _lib.dv_linea_id(linea, ctypes.byref(is_), ctypes.byref(im),
                                     ctypes.byref(ipv)) == _OK):
            p.codes = (is_.value, im.value, ipv.value)
            p.board = _linea_id(*p.codes)
    finally:
        _lib.dv_linea_cerrar(linea)


def _sondear(ps: List[Port], respuesta_ms: int = 100) -> None:
    """Asks ID once of every port that nobody holds, all at once."""
    hilos = []
    for p in ps:
        p.probed = True
        p.board = p.codes = None
        if p.holder_pid is not None:
            continue  # held: never touched
        h = threading.Thread(target=_preguntar, args=(p, respuesta_ms), daemon=True)
        h.start()
        hilos.append(h)
    for h in hilos:
        h.join()


def ports(probe: bool = False) -> List[Port]:
    """The serial ports of the machine, in the natural order of their names.

    With ``probe``, every port that no other program holds is opened with its
    lock, asked ID once (100 ms limit) and closed, all at once, so that the
    whole takes about one answer limit; ``board`` is then the identification
    line of the board that answered (else None) and ``codes`` its three
    codes.  A held port is never touched: its ``holder_pid`` and
    ``holder_command`` say who has it.
    """
    ps = _listar()
    if probe:
        _sondear(ps)
    return ps


_CAMPO_MAX, _NOMBRE_MAX = 32, 64


def _visible(s: str) -> str:
    """``s`` for the table: control characters escaped (the library's)."""
    return _texto_de(_crudo(s), _biblioteca.TEXTO_TABLA)


def _cortar(s: str, maximo: int, unicode: bool) -> str:
    return _texto_de(_crudo(s), _biblioteca.TEXTO_TAL, maximo, unicode)


def _es_utf8() -> bool:
    return codecs.lookup(locale.getpreferredencoding(False)).name == "utf-8"


def _texto(ps: List[Port], unicode: Optional[bool] = None) -> str:
    """One line per port, columns aligned, as ``darvel ports`` prints them:
    control characters escaped, and every field but the device longer than
    32 characters (the last column: 64) cut, its end marked with "\u2026"
    (``unicode``, by default when the locale's set is UTF-8) or "..."."""
    if unicode is None:
        unicode = _es_utf8()
    filas = []
    for p in ps:
        nombre = " ".join(_visible(s) for s in (p.manufacturer, p.product) if s)
        f = [p.device, _visible(p.driver or "-"),
             f"{p.vid}:{p.pid}" if p.vid and p.pid else "-",
             _visible(p.serial or "-"), _visible(p.location or "-"),
             "-" if p.interface is None else str(p.interface),
             "-" if p.latency_ms is None else f"{p.latency_ms}ms",
             "-" if p.holder_pid is None else f"{p.holder_pid}({p.holder_command or '?'})"]
        if p.probed:
            f.append(p.board or "-")
        f.append(nombre or "-")
        f[1:] = [_cortar(c, _CAMPO_MAX if i + 2 < len(f) else _NOMBRE_MAX, unicode)
                 for i, c in enumerate(f[1:])]
        filas.append(f)
    ancho: List[int] = []
    for f in filas:
        ancho += [0] * (len(f) - len(ancho))
        for i, c in enumerate(f[:-1]):
            ancho[i] = max(ancho[i], len(c))
    return "".join("  ".join([c.ljust(ancho[i]) for i, c in enumerate(f[:-1])] + [f[-1]]) + "\n"
                   for f in filas)


def _leer_selector(texto: str) -> Tuple[int, _biblioteca.Selector]:
    """The library's parse of ``texto`` (dv_selector_leer): its kind (-1 for
    a malformed selector) and its parts."""
    s = _biblioteca.Selector()
    # s.valor points into these bytes: they live as long as s.
    s._texto = texto.encode("utf-8", "surrogatepass")  # type: ignore[attr-defined]
    return _lib.dv_selector_leer(s._texto, ctypes.byref(s)), s


def is_selector(texto: str) -> bool:
    """Whether ``texto`` is a device selector rather than a path."""
    return _leer_selector(texto)[0] != _biblioteca.SELECTOR_RUTA


def _mal(selector: str) -> ValueError:
    """The library's words for a malformed selector."""
    texto = ctypes.create_string_buffer(1024)
    _lib.dv_selector_motivo(_crudo(selector), texto, len(texto))
    return ValueError(texto.value.decode("utf-8", "replace"))


def resolve(selector: str) -> str:
    """The device that ``selector`` names.

    A path (or ``tcp://HOST:PORT``) is given back as it is.  A selector that
    no port matches raises ``OSError`` (``errno.ENODEV``) whose message lists
    the ports; one that several match raises ``ValueError`` naming them, as
    does a malformed one.
    """
    if not is_selector(selector):
        return selector
    tipo, s = _leer_selector(selector)
    if tipo < 0:
        raise _mal(selector)
    todos = _listar()
    if tipo == _biblioteca.SELECTOR_PLACA:
        _sondear(todos)
    candidatos = [p for p in todos if _lib.dv_puerto_cumple(
        ctypes.byref(p._registro), ctypes.byref(s), None if p.board is None else p.board.encode()) == 1]
    if len(candidatos) == 1:
        return candidatos[0].device
    if not candidatos:
        raise OSError(errno.ENODEV,
                      f"ningún puerto responde a {selector}; los puertos son:\n" + _texto(todos))
    raise ValueError(f"{selector} señala {len(candidatos)} puertos; elija uno con su ruta:\n"
                     + _texto(candidatos))


def _identidad(ruta: str) -> Optional[_biblioteca.Puerto]:
    """What finds the adapter of the port whose device is ``ruta`` again
    across a replug, when it may come back under another name (the
    library's ``dv_puerto_clave``): the port's record; None if it has no key
    (not on USB) or is not listed."""
    for p in _listar():
        if p.device == ruta:
            return p._registro if _lib.dv_puerto_clave(ctypes.byref(p._registro)) else None
    return None


def _buscar(identidad: _biblioteca.Puerto) -> Optional[str]:
    """The device of the one port listed now whose adapter is that of
    ``identidad`` (``dv_puerto_mismo``); None if no port or several are."""
    halladas = [p.device for p in _listar()
                if _lib.dv_puerto_mismo(ctypes.byref(identidad), ctypes.byref(p._registro)) == 1]
    return halladas[0] if len(halladas) == 1 else None


class _Latencia:
    """The FTDI latency timer of a device, lowered to 1 ms until
    ``restore()``: ``SYSFS/dev/char/MAJOR:MINOR/device/latency_timer``,
    through the library's ``dv_latencia_bajar()``.  With ``shared``, the
    runs that share the port (this package's and the tool's ``--shared``
    ones) leave it low until the last of them ends, which puts it back.

    ``state`` is ``"none"`` (no timer), ``"low"`` (1 ms or less already),
    ``"lowered"`` or ``"fixed"`` (above 1 ms and not writable: ``warning``
    says so, naming the timer and the udev rule)."""

    def __init__(self, device: str, shared: bool = False) -> None:
        self._l = _biblioteca.Latencia()
        sysfs, _ = _raices()
        _lib.dv_latencia_bajar(ctypes.byref(self._l), os.fsencode(device), os.fsencode(sysfs),
                               1 if shared else 0)
        self.state = _biblioteca.LATENCIA_ESTADOS[self._l.estado]
        self.timer: Optional[str] = None
        self.before: Optional[int] = None
        self.error: Optional[OSError] = None
        if self.state != "none":
            self.timer = os.fsdecode(self._l.temporizador)
            self.before = self._l.antes_ms
        if self.state == "fixed":
            self.error = OSError(self._l.error, os.strerror(self._l.error), self.timer)

    @property
    def warning(self) -> Optional[str]:
        if self.state != "fixed":
            return None
        texto = ctypes.create_string_buffer(1024)
        _lib.dv_latencia_aviso(ctypes.byref(self._l), texto, len(texto))
        return texto.value.decode("utf-8", "replace")

    def restore(self) -> None:
        """Puts the old value back, once (shared: if no other run is left)."""
        _lib.dv_latencia_restaurar(ctypes.byref(self._l))
