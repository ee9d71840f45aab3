"""The serial ports of the machine, the board behind each one, the device
selectors that name a port by its adapter or its board, and the FTDI
latency timer: what ``darvel ports`` does, for Python.

Which ports: every entry of ``SYSFS/class/tty`` with a ``device`` link,
except the platform UARTs with nothing behind them (driver ``serial8250``
and a ``type`` of 0 or none).  The device is the hardware: from Linux 6.5
the link leads to the serial core's port and controller devices (bus
``serial-base``) under the UART's own device, whose driver it is.
``SYSFS`` is ``$DARVEL_SYSFS`` or ``/sys``,
``DEV`` is ``$DARVEL_DEV`` or ``/dev``; a port NAME is the device
``DEV/NAME``.  For a USB port, the interface is the nearest directory above
the port's device (or that device itself) with a ``bInterfaceNumber``, and
the adapter the nearest one with an ``idVendor``, whose directory name is
the location (``1-1.6``).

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
import re
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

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


def _atributo(ruta: str) -> Optional[str]:
    """The first line of a sysfs attribute, without its end and trailing
    blanks; None if it cannot be read."""
    try:
        with open(ruta, "rb") as f:
            linea = f.readline()
    except OSError:
        return None
    return linea.decode("utf-8", errors="replace").rstrip()


def _texto_crudo(ruta: str) -> Tuple[Optional[str], Optional[str]]:
    """A sysfs attribute written by a device (a USB string): its first line
    without its end and trailing ASCII blanks, as text with U+FFFD for each
    ill-formed sequence, and its bytes in hexadecimal only when there was
    one; (None, None) if it cannot be read."""
    try:
        with open(ruta, "rb") as f:
            crudo = f.readline().rstrip(b" \t\n\r\x0b\x0c")
    except OSError:
        return None, None
    try:
        return crudo.decode("utf-8"), None
    except UnicodeDecodeError:
        return crudo.decode("utf-8", errors="replace"), crudo.hex()


_CIFRAS = {10: re.compile(r"[0-9]+"), 16: re.compile(r"[0-9A-Fa-f]+")}


def _numero(ruta: str, base: int) -> Optional[int]:
    """A non-negative number in ``base``, the attribute's whole text."""
    s = _atributo(ruta)
    if s is None or not _CIFRAS[base].fullmatch(s.strip()):
        return None
    return int(s, base)


def _hardware(d: str) -> str:
    """The device that a tty's ``device`` link leads to, as hardware: the
    first one above the serial core's port and controller devices (bus
    ``serial-base``, Linux 6.5 and later)."""
    while d != os.path.dirname(d):
        try:
            bus = os.path.basename(os.readlink(os.path.join(d, "subsystem")))
        except OSError:
            return d
        if bus != "serial-base":
            return d
        d = os.path.dirname(d)
    return d


def _driver(directorio: str) -> Optional[str]:
    try:
        return os.path.basename(os.readlink(os.path.join(directorio, "driver")))
    except OSError:
        return None


def _natural(nombre: str) -> List[Any]:
    return [(0, int(t), "") if t.isdigit() else (1, 0, t)
            for t in re.split(r"(\d+)", nombre) if t]


def _nodo(ruta: str) -> Optional[Tuple[int, int]]:
    try:
        st = os.stat(ruta)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def _enlaces_a(carpeta: str, nodo: Tuple[int, int]) -> List[str]:
    try:
        nombres = os.listdir(carpeta)
    except OSError:
        return []
    return sorted(os.path.join(carpeta, n) for n in nombres
                  if _nodo(os.path.join(carpeta, n)) == nodo)


def _usb(dispositivo: str, raiz: str, p: Port) -> None:
    interfaz = adaptador = None
    d = dispositivo
    while d and d != raiz and d != os.path.dirname(d):
        if interfaz is None and os.path.exists(os.path.join(d, "bInterfaceNumber")):
            interfaz = d
        if os.path.exists(os.path.join(d, "idVendor")):
            adaptador = d
            break
        d = os.path.dirname(d)
    if adaptador is None:
        return
    for clave, nombre in (("vid", "idVendor"), ("pid", "idProduct")):
        v = _numero(os.path.join(adaptador, nombre), 16)
        if v is not None and v <= 0xFFFF:
            setattr(p, clave, f"{v:04x}")
    for clave in ("serial", "manufacturer", "product"):
        texto, crudo = _texto_crudo(os.path.join(adaptador, clave))
        setattr(p, clave, texto)
        setattr(p, clave + "_hex", crudo)
    p.location = os.path.basename(adaptador)
    if interfaz is not None:
        p.interface = _numero(os.path.join(interfaz, "bInterfaceNumber"), 16)


def _ocupante(p: Port) -> None:
    # The library's lookup of a line's holder.
    from ._titular import quien_tiene

    p.holder_pid, p.holder_command = quien_tiene(p.device)


def _listar() -> List[Port]:
    sysfs, dev = _raices()
    clases = os.path.join(sysfs, "class", "tty")
    raiz = os.path.realpath(sysfs)
    try:
        nombres = os.listdir(clases)
    except OSError:
        return []
    ps = []
    for nombre in sorted(nombres, key=_natural):
        clase = os.path.join(clases, nombre)
        enlace = os.path.join(clase, "device")
        if not os.path.exists(enlace):
            continue  # virtual: no hardware
        dispositivo = os.path.realpath(enlace)
        driver = _driver(_hardware(dispositivo))
        if driver == "serial8250" and not _numero(os.path.join(clase, "type"), 10):
            continue  # a platform UART with no UART behind it
        p = Port(device=os.path.join(dev, nombre), driver=driver)
        nodo = _nodo(p.device)
        if nodo is not None:
            p.by_id = _enlaces_a(os.path.join(dev, "serial", "by-id"), nodo)
            por_ruta = _enlaces_a(os.path.join(dev, "serial", "by-path"), nodo)
            p.by_path = por_ruta[0] if por_ruta else None
            _ocupante(p)
        _usb(dispositivo, raiz, p)
        p.latency_ms = _numero(os.path.join(dispositivo, "latency_timer"), 10)
        ps.append(p)
    return ps


def _linea_id(is_: int, im: int, ipv: int) -> str:
    """The identification line, as ``darvel id`` prints it."""
    a, b, c = (ctypes.create_string_buffer(16) for _ in range(3))
    _lib.dv_tramas_is_to_string(is_, a)
    _lib.dv_tramas_im_to_string(im, b)
    _lib.dv_tramas_ipv_to_string(im, ipv, c)
    return f"DV-{a.value.decode()}-{b.value.decode()}-{c.value.decode()}-{ipv & 0x0F}"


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
_ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _visible(s: str) -> str:
    """``s`` for the table: a backslash doubled, a tab, a line end or a
    carriage return as ``\\t``, ``\\n`` or ``\\r``, any other control
    character (C0, DEL, C1) as ``\\xHH``."""
    return "".join(_ESCAPES.get(c) or (f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F
                                       else c) for c in s)


def _cortar(s: str, maximo: int, unicode: bool) -> str:
    marca = "\u2026" if unicode else "..."
    return s if len(s) <= maximo else s[:maximo - len(marca)] + marca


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
    return ValueError(
        f"selector mal escrito: {selector} (usb:VID:PID, usb:VID:PID:SERIE, serie:SERIE, "
        "ubicacion:UBICACIÓN, placa:IDENTIFICACIÓN)")


def _condicion(selector: str) -> Tuple[Callable[[Port], bool], bool]:
    """What a port must have to match ``selector``, and whether the ports
    must be probed for it.  ValueError for a malformed selector."""
    tipo, s = _leer_selector(selector)
    if tipo < 0:
        raise _mal(selector)
    valor = None if s.valor is None else s.valor.decode("utf-8", "surrogatepass")
    if tipo == _biblioteca.SELECTOR_USB:
        vid, pid = f"{s.vid:04x}", f"{s.pid:04x}"
        return (lambda p: p.vid == vid and p.pid == pid
                and (valor is None or p.serial == valor)), False
    if tipo == _biblioteca.SELECTOR_SERIE:
        return (lambda p: p.serial == valor), False
    if tipo == _biblioteca.SELECTOR_UBICACION:
        return (lambda p: p.location == valor), False
    return (lambda p: p.board == valor), True


def resolve(selector: str) -> str:
    """The device that ``selector`` names.

    A path (or ``tcp://HOST:PORT``) is given back as it is.  A selector that
    no port matches raises ``OSError`` (``errno.ENODEV``) whose message lists
    the ports; one that several match raises ``ValueError`` naming them, as
    does a malformed one.
    """
    if not is_selector(selector):
        return selector
    cumple, sondear = _condicion(selector)
    todos = _listar()
    if sondear:
        _sondear(todos)
    candidatos = [p for p in todos if cumple(p)]
    if len(candidatos) == 1:
        return candidatos[0].device
    if not candidatos:
        raise OSError(errno.ENODEV,
                      f"ningún puerto responde a {selector}; los puertos son:\n" + _texto(todos))
    raise ValueError(f"{selector} señala {len(candidatos)} puertos; elija uno con su ruta:\n"
                     + _texto(candidatos))


def _clave(p: Port) -> Optional[Tuple[Any, ...]]:
    """What names the adapter behind ``p`` across a replug, when the port
    may come back under another name: its VID, PID, serial number and
    interface where it has a serial number, else its location and
    interface; None for a port that is not on USB."""
    if p.vid is None or p.pid is None:
        return None
    if p.serial:
        return ("serie", p.vid, p.pid, p.serial, p.interface)
    return ("ubicacion", p.location, p.interface)


def _identidad(ruta: str) -> Optional[Tuple[Any, ...]]:
    """The key (see _clave) of the port whose device is ``ruta``; None if it
    has none or is not listed."""
    for p in _listar():
        if p.device == ruta:
            return _clave(p)
    return None


def _buscar(identidad: Tuple[Any, ...]) -> Optional[str]:
    """The device of the one port listed now whose key is ``identidad``;
    None if no port or several have it."""
    halladas = [p.device for p in _listar() if _clave(p) == identidad]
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
