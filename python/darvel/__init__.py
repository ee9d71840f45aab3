"""Drive a libdarvel board from Python.

The board runs a small server firmware that answers four services over a
serial line: PING, ID (server type, microcontroller, board and version),
LOAD and STORE of one byte of its 64 KiB memory.  This package is a thin
layer over the C library ``libdarvelh``: the library opens and sets up the
line, runs every exchange with its time limit, cleans the line after a
failure and lets any number of threads share the board.

Example::

    import darvel

    with darvel.open("/dev/ttyUSB0") as board:
        print(board.id())                 # DV-GENERIC-68HC11E2-BRAMEL-1
        board.write(0x1000, b"\\x01\\x02\\x03")
        print(board.read(0x1000, 3))      # b'\\x01\\x02\\x03'
        print(f"{board.ping() * 1e3:.2f} ms")

Failures raise, never return a status:

- ``BoardTimeout`` (a ``TimeoutError``): the board did not answer within the
  library's limit (100 ms);
- ``BoardError`` (an ``OSError``): a wrong answer, or the line failed;
- ``VerifyError`` (a ``BoardError``): ``write`` read back another byte;
- ``ValueError``: an address, value or range out of bounds (nothing is sent),
  or a call on a closed ``Board``;
- ``OSError`` with the system's errno: the device cannot be opened.

The library drives one serial line per process: open one ``Board`` at a
time, and share it between threads.

The shared library is loaded when the package is imported: from the path in
the environment variable ``DARVEL_LIB`` if it is set, else the copy installed
beside the package, else through the system's loader.  If none loads, the
import raises ``ImportError`` naming what was tried.

For tests without hardware, ``darvel.testing.simulated_board()`` starts the
project's simulated board, and the pytest fixture ``simulated_board`` gives
its device path.
"""

from __future__ import annotations

import ctypes
import errno
import operator
import os
import threading
import time
import warnings
import weakref
from typing import Any, NamedTuple, Optional, Sequence, Tuple, Union

from ._biblioteca import lib as _lib

__version__ = "1.0.1"

__all__ = [
    "open",
    "Board",
    "Identity",
    "names",
    "BoardError",
    "BoardTimeout",
    "VerifyError",
]

# Service results of the library.
_OK = 1
_TIMEOUT = 0

_MEMORIA = 0x10000  # addresses 0 .. 0xFFFF

Request = Tuple[Any, ...]
"""A request as the exceptions carry it, e.g. ``("load", 0x1000)``."""


class _FalloPlaca:
    """What BoardError and BoardTimeout have in common."""

    request: Request
    done: Optional[int]

    def _poner(self, request: Request, done: Optional[int]) -> None:
        self.request = request
        self.done = done


class BoardError(OSError, _FalloPlaca):
    """The board gave a wrong answer, or the line failed.

    Attributes:
        request: the call that failed, as a tuple: ``("ping",)``, ``("id",)``,
            ``("load", addr)``, ``("store", addr, value)``,
            ``("read", addr, count)`` or ``("write", addr, length)``.
        done: for ``read`` and ``write``, how many bytes were done before the
            failure (the failed one is at ``addr + done``); ``None`` otherwise.

    The library has already left the line clean for the next call (after a
    pause of 500 ms); trying again is the caller's choice.
    """

    def __init__(self, message: str, request: Request, done: Optional[int] = None) -> None:
        super().__init__(message)
        self._poner(request, done)

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.request, self.done))


class BoardTimeout(TimeoutError, _FalloPlaca):
    """The board did not answer within the library's limit (100 ms).

    Attributes:
        request: the call that failed (see ``BoardError.request``).
        done: for ``read`` and ``write``, how many bytes were done before the
            time-out; ``None`` otherwise.
    """

    def __init__(self, message: str, request: Request, done: Optional[int] = None) -> None:
        super().__init__(message)
        self._poner(request, done)

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.request, self.done))


class VerifyError(BoardError):
    """``write`` read back another byte than the one it had just stored.

    Attributes:
        address: the address of the byte.
        written: the byte that was stored there.
        read_back: the byte that the board then gave back.
        request, done: as in ``BoardError``; ``done`` counts the bytes
            written and verified before this one.
    """

    def __init__(
        self, address: int, written: int, read_back: int, request: Request, done: int
    ) -> None:
        super().__init__(
            f"verificación fallida en 0x{address:04X}: escrito 0x{written:02X}, "
            f"leído 0x{read_back:02X}",
            request,
            done,
        )
        self.address = address
        self.written = written
        self.read_back = read_back

    def __reduce__(self) -> Any:
        return (
            type(self),
            (self.address, self.written, self.read_back, self.request, self.done),
        )


class Identity(NamedTuple):
    """The board's identification, as ``Board.id()`` gives it.

    ``is_``, ``im`` and ``ipv`` are the three codes of the ID answer (server
    type, microcontroller, board number in the high nibble of ``ipv`` and
    version in the low one); ``server``, ``micro`` and ``board`` are their
    names (``"XXXX"`` or ``"XXX"`` for an unknown code) and ``version`` is
    ``ipv & 0x0F``.  ``str()`` gives the clients' identification line, e.g.
    ``DV-GENERIC-68HC11E2-BRAMEL-1``.
    """

    is_: int
    im: int
    ipv: int
    server: str
    micro: str
    board: str
    version: int

    def __str__(self) -> str:
        return f"DV-{self.server}-{self.micro}-{self.board}-{self.version}"


def _entero(nombre: str, valor: Any, tope: int) -> int:
    """``valor`` as an int in 0 .. tope-1, or ValueError."""
    if isinstance(valor, bool):
        raise ValueError(f"{nombre} debe ser un entero, no {valor!r}")
    try:
        n = operator.index(valor)
    except TypeError:
        raise ValueError(f"{nombre} debe ser un entero, no {valor!r}") from None
    if not 0 <= n < tope:
        raise ValueError(f"{nombre} fuera de 0..0x{tope - 1:X}: {valor!r}")
    return n


def _direccion(addr: Any) -> int:
    return _entero("la dirección", addr, _MEMORIA)


def _byte(nombre: str, valor: Any) -> int:
    return _entero(nombre, valor, 0x100)


def _rango(addr: Any, count: Any) -> Tuple[int, int]:
    a = _direccion(addr)
    n = _entero("la cuenta", count, _MEMORIA + 1)
    if a + n > _MEMORIA:
        raise ValueError(f"el rango 0x{a:04X} + {n} pasa de 0xFFFF")
    return a, n


def _nombre(llamada: Any, *codigos: int) -> str:
    # The longest name has 8 characters and its terminator.
    cad = ctypes.create_string_buffer(16)
    llamada(*codigos, cad)
    return cad.value.decode("ascii")


def names(is_: int, im: int, ipv: int) -> Tuple[str, str, str]:
    """Names the three identification codes: ``(server, micro, board)``.

    Uses the library's naming calls, e.g. ``names(0x20, 0x10, 0x11)`` gives
    ``('GENERIC', '68HC11E2', 'BRAMEL')``.  An unknown code gives ``"XXXX"``
    (server, micro) or ``"XXX"`` (board).  Each code must be 0..255
    (ValueError otherwise).
    """
    s = _byte("is_", is_)
    m = _byte("im", im)
    p = _byte("ipv", ipv)
    return (
        _nombre(_lib.dv_tramas_is_to_string, s),
        _nombre(_lib.dv_tramas_im_to_string, m),
        _nombre(_lib.dv_tramas_ipv_to_string, m, p),
    )


def _fallo(resultado: int, que: str, request: Request, done: Optional[int] = None) -> Exception:
    if resultado == _TIMEOUT:
        return BoardTimeout(f"la placa no contestó a {que}", request, done)
    return BoardError(f"respuesta incorrecta o fallo de la línea en {que}", request, done)


# The one open board of the process (the library drives one line).
_cerrojo_abierta = threading.Lock()
_abierta: Optional["weakref.ReferenceType[Board]"] = None


class Board:
    """An open board: its serial line, served by the library's engine.

    Get one with ``darvel.open(device)`` and close it with ``close()``, or
    use it in a ``with`` block, which closes it at the end.  Every method
    makes one or more exchanges with the board and raises on failure:
    ``BoardTimeout`` if the board did not answer within 100 ms,
    ``BoardError`` for a wrong answer, ``ValueError`` for arguments out of
    range (before anything is sent) or after ``close()``.

    Any number of threads may use one ``Board`` at once: the library's
    engine runs their exchanges one at a time, in the order in which they
    came, and each thread gets its own answer.  While one thread waits for
    the board the others run (the calls release the GIL).

    Memory addresses are 0..0xFFFF and values 0..255.  Example::

        with darvel.open("/dev/ttyUSB0") as board:
            board.store(0x1000, 0xFF)
            assert board.load(0x1000) == 0xFF
            data = board.read(0x2000, 16)
    """

    def __init__(self, device: str, fd: int) -> None:
        """Use ``darvel.open()``; this only wraps a descriptor already bound."""
        self._device = device
        self._fd = fd
        self._cerrada = False
        self._cerrojo = threading.Lock()

    @property
    def device(self) -> str:
        """The path of the serial device."""
        return self._device

    @property
    def closed(self) -> bool:
        """True once ``close()`` has run."""
        return self._cerrada

    def __repr__(self) -> str:
        """The device and whether the board is open."""
        estado = "cerrada" if self._cerrada else "abierta"
        return f"<darvel.Board {self._device!r} {estado}>"

    def __enter__(self) -> "Board":
        self._comprobar()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the board: the engine lets the line go, then the descriptor
        is closed.  An exchange in progress is finished first.  Calling it
        again does nothing; any other call afterwards raises ValueError."""
        global _abierta
        with self._cerrojo:
            if self._cerrada:
                return
            self._cerrada = True
            # Binds the engine to no line once the exchange in progress is
            # over; later requests fail at once instead of using the line.
            _lib.dvm_motor_init(-1)
            os.close(self._fd)
        with _cerrojo_abierta:
            if _abierta is not None and _abierta() in (self, None):
                _abierta = None

    def __del__(self) -> None:
        if getattr(self, "_cerrada", True):
            return
        warnings.warn(f"{self!r} sin cerrar", ResourceWarning, source=self)
        try:
            self.close()
        except Exception:
            pass

    def _comprobar(self) -> None:
        if self._cerrada:
            raise ValueError("la placa está cerrada")

    def ping(self) -> float:
        """PING: asks whether the server is there.

        Returns the round trip in seconds (from handing the request to the
        library to its answer, waits behind other threads included)."""
        if self._cerrada:
            self._comprobar()
        t0 = time.perf_counter()
        r = _lib.dvm_ping()
        t1 = time.perf_counter()
        if r != _OK:
            raise _fallo(r, "PING", ("ping",))
        return t1 - t0

    def id(self) -> Identity:
        """ID: the board's codes and their names, as an ``Identity``;
        ``str()`` of it is e.g. ``DV-GENERIC-68HC11E2-BRAMEL-1``."""
        self._comprobar()
        s, m, p = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_ubyte()
        r = _lib.dvm_id(ctypes.byref(s), ctypes.byref(m), ctypes.byref(p))
        if r != _OK:
            raise _fallo(r, "ID", ("id",))
        server, micro, board = names(s.value, m.value, p.value)
        return Identity(s.value, m.value, p.value, server, micro, board, p.value & 0x0F)

    def load(self, addr: int) -> int:
        """LOAD: the byte at ``addr`` (0..0xFFFF), as 0..255."""
        self._comprobar()
        a = _direccion(addr)
        valor = ctypes.c_int()
        r = _lib.dvm_load(a, ctypes.byref(valor))
        if r != _OK:
            raise _fallo(r, f"LOAD 0x{a:04X}", ("load", a))
        # The library gives the byte sign-extended.
        return valor.value & 0xFF

    def store(self, addr: int, value: int) -> None:
        """STORE: writes ``value`` (0..255) at ``addr`` (0..0xFFFF)."""
        self._comprobar()
        a = _direccion(addr)
        v = _byte("el valor", value)
        r = _lib.dvm_store(a, v)
        if r != _OK:
            raise _fallo(r, f"STORE 0x{a:04X}", ("store", a, v))

    def read(self, addr: int, count: int) -> bytes:
        """Reads ``count`` bytes from ``addr`` on, one LOAD each.

        The range must lie within 0..0xFFFF.  On a failure the exception's
        ``done`` says how many bytes had been read."""
        self._comprobar()
        a, n = _rango(addr, count)
        request = ("read", a, n)
        datos = bytearray(n)
        valor = ctypes.c_int()
        ref = ctypes.byref(valor)
        load = _lib.dvm_load
        for i in range(n):
            r = load(a + i, ref)
            if r != _OK:
                raise _fallo(r, f"LOAD 0x{a + i:04X}", request, i)
            datos[i] = valor.value & 0xFF
        return bytes(datos)

    def write(
        self,
        addr: int,
        data: Union[bytes, bytearray, memoryview, Sequence[int]],
        verify: bool = True,
    ) -> None:
        """Writes ``data`` from ``addr`` on, one STORE each.

        ``data`` is bytes-like (or a sequence of ints 0..255); the range must
        lie within 0..0xFFFF.  With ``verify`` (the default) each byte is
        read back right after it is stored, and another byte raises
        ``VerifyError``.  On a failure the exception's ``done`` says how many
        bytes had been written (and verified)."""
        self._comprobar()
        if isinstance(data, (int, str)):
            raise ValueError(f"los datos deben ser bytes, no {type(data).__name__}")
        try:
            datos = bytes(data)
        except (TypeError, ValueError) as e:
            raise ValueError(f"los datos deben ser bytes: {e}") from None
        a, n = _rango(addr, len(datos))
        request = ("write", a, n)
        valor = ctypes.c_int()
        ref = ctypes.byref(valor)
        store, load = _lib.dvm_store, _lib.dvm_load
        for i, b in enumerate(datos):
            r = store(a + i, b)
            if r != _OK:
                raise _fallo(r, f"STORE 0x{a + i:04X}", request, i)
            if verify:
                r = load(a + i, ref)
                if r != _OK:
                    raise _fallo(r, f"LOAD 0x{a + i:04X}", request, i)
                leido = valor.value & 0xFF
                if leido != b:
                    raise VerifyError(a + i, b, leido, request, i)


def open(device: Union[str, "os.PathLike[str]"]) -> Board:
    """Opens the serial device of a board and starts the library's engine.

    The line is set to the board's settings (9600 baud, 8N1, raw).  Raises
    ``OSError`` with the system's errno if the device cannot be opened or
    set up, and ``RuntimeError`` if a board is already open: the library
    drives one line per process, so close the other one first.

    Use the result in a ``with`` block, or call its ``close()``::

        with darvel.open("/dev/ttyUSB0") as board:
            board.ping()
    """
    global _abierta
    ruta = os.fspath(device)
    if not isinstance(ruta, str):
        raise TypeError(f"el dispositivo debe ser una ruta de texto, no {ruta!r}")
    with _cerrojo_abierta:
        otra = _abierta() if _abierta is not None else None
        if otra is not None and not otra.closed:
            raise RuntimeError(
                "la biblioteca maneja una sola línea por proceso: cierre antes "
                f"la placa abierta en {otra.device}"
            )
        fd = _lib.dv_serial_open(os.fsencode(ruta))
        if fd < 0:
            err = ctypes.get_errno() or errno.EIO
            raise OSError(err, os.strerror(err), ruta)
        os.set_inheritable(fd, False)
        _lib.dvm_motor_init(fd)
        placa = Board(ruta, fd)
        _abierta = weakref.ref(placa)
    return placa


for _clase in (Board, Identity, BoardError, BoardTimeout, VerifyError):
    _clase.__module__ = __name__
del _clase
