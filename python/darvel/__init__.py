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
- ``BoardBusy`` (a ``BoardError``): another program has the line open;
- ``ValueError``: an address, value or range out of bounds (nothing is sent),
  or a call on a closed ``Board``;
- ``OSError`` with the system's errno: the device cannot be opened.

The library drives one serial line per process: open one ``Board`` at a
time, and share it between threads.  A line serves one program at a time:
while another program (another ``darvel``, a terminal program) has it open,
``open`` raises ``BoardBusy`` naming that program, or waits for it to go
with ``open(device, wait=SECONDS)``.

The shared library is loaded when the package is imported: from the path in
the environment variable ``DARVEL_LIB`` if it is set, else the copy installed
beside the package, else through the system's loader.  If none loads, the
import raises ``ImportError`` naming what was tried.

For tests without hardware, ``darvel.testing.simulated_board()`` starts the
project's simulated board, and the pytest fixture ``simulated_board`` gives
its device path.
"""

from __future__ import annotations

import builtins
import ctypes
import errno
import fcntl
import math
import numbers
import operator
import os
import termios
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
    "BoardBusy",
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


class BoardBusy(BoardError):
    """The line is in use: another program holds it open (it holds the
    device's lock, or keeps the terminal in exclusive mode).

    Attributes:
        pid: the process that holds the line's lock, or ``None`` if it
            cannot be found (a program that only set the exclusive mode, or
            one out of sight in another PID namespace).
        command: that process's command name (``/proc/PID/comm``), or
            ``None`` if it cannot be read.
        request: ``("open", device)``; ``done`` is ``None``.
        errno: ``errno.EBUSY``.
    """

    def __init__(
        self, device: str, pid: Optional[int] = None, command: Optional[str] = None
    ) -> None:
        quien = ""
        if pid is not None:
            quien = f" por el proceso {pid}"
            if command is not None:
                quien += f" ({command})"
        super().__init__(f"{device} está en uso{quien}", ("open", device))
        # Only errno: with a strerror or a filename, OSError would put its
        # own text in front of the message.
        self.errno = errno.EBUSY
        self.pid = pid
        self.command = command

    def __reduce__(self) -> Any:
        return (type(self), (self.request[1], self.pid, self.command))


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


class _Linea:
    """The line that ``open`` bound the engine to: its descriptor (-1 once
    let go) and the board that uses it (weakly: a board dropped without
    ``close`` lets the line go when it is collected)."""

    __slots__ = ("fd", "placa")

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.placa: Optional["weakref.ReferenceType[Board]"] = None


# The line that the engine is bound to (the library drives one per process).
# Binding, rebinding to no line and closing the descriptor all happen under
# this lock, so that a close cannot undo the binding of the next open.
# Reentrant: a board's __del__ may run in a thread that holds it already.
_cerrojo_linea = threading.RLock()
_vinculada: Optional[_Linea] = None


def _soltar(linea: _Linea) -> None:
    """Lets the line go, once: binds the engine to no line once the exchange
    in progress is over (later requests fail at once), takes the terminal out
    of exclusive mode and closes the descriptor.  Takes _cerrojo_linea."""
    global _vinculada
    with _cerrojo_linea:
        if linea.fd < 0:
            return
        if _vinculada is linea:
            _lib.dvm_motor_init(-1)
            _vinculada = None
        # The exclusive mode stays with the terminal, not with the descriptor:
        # a pseudo-terminal that another process keeps open (the simulated
        # board) would refuse every later program but root's.
        try:
            fcntl.ioctl(linea.fd, termios.TIOCNXCL)
        except OSError:
            pass
        os.close(linea.fd)
        linea.fd = -1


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

    def __init__(self, device: str, linea: _Linea) -> None:
        """Use ``darvel.open()``; this only wraps a line already bound."""
        self._device = device
        self._linea = linea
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
        with self._cerrojo:
            if self._cerrada:
                return
            # Calls from now on are refused here; the line is let go once
            # the exchange in progress is over.
            self._cerrada = True
            _soltar(self._linea)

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


# Between two tries of a busy line.
_PAUSA_OCUPADA = 0.05


def _espera(wait: Any) -> float:
    if isinstance(wait, bool) or not isinstance(wait, numbers.Real):
        raise TypeError(f"wait debe ser un número de segundos, no {wait!r}")
    segundos = float(wait)
    if math.isnan(segundos) or segundos < 0:
        raise ValueError(f"wait debe ser 0 o más segundos, no {wait!r}")
    return segundos


def _cerrojo_de(texto: str, dev: int, ino: int) -> Optional[int]:
    """The process of the first whole-file lock (flock) in ``texto``, the
    text of /proc/locks, on the file ``dev``:``ino``; None if none."""
    buscado = (os.major(dev), os.minor(dev), ino)
    for linea in texto.splitlines():
        campos = linea.split()
        # "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; a process
        # that waits for a lock has "->" after the number.
        if len(campos) < 6 or campos[1] != "FLOCK":
            continue
        try:
            mayor, menor, inodo = campos[5].split(":")
            donde = (int(mayor, 16), int(menor, 16), int(inodo))
            pid = int(campos[4])
        except ValueError:
            continue
        if donde == buscado:
            # 0 or less: a holder that this process cannot name.
            return pid if pid > 0 else None
    return None


def _quien_tiene(ruta: str) -> Tuple[Optional[int], Optional[str]]:
    """(pid, command) of the process that holds the line's lock, each None
    where it cannot be found."""
    try:
        st = os.stat(ruta)
        with builtins.open("/proc/locks", encoding="ascii", errors="replace") as f:
            pid = _cerrojo_de(f.read(), st.st_dev, st.st_ino)
    except OSError:
        return None, None
    if pid is None:
        return None, None
    try:
        with builtins.open(f"/proc/{pid}/comm", "rb") as f:
            orden = f.read().rstrip(b"\n").decode("utf-8", errors="replace")
    except OSError:
        return pid, None
    return pid, orden or None


def _abrir(ruta: str) -> Board:
    """One try: opens the line, binds the engine to it, gives its Board."""
    global _vinculada
    with _cerrojo_linea:
        vieja = _vinculada
        if vieja is not None:
            otra = vieja.placa() if vieja.placa is not None else None
            if otra is not None and not otra.closed:
                raise RuntimeError(
                    "la biblioteca maneja una sola línea por proceso: cierre antes "
                    f"la placa abierta en {otra.device}"
                )
            # Closed, or dropped and not yet collected: its close may not have
            # come this far yet, so the line is let go here, once for both.
            _soltar(vieja)
        fd = _lib.dv_serial_open(os.fsencode(ruta))
        if fd < 0:
            err = ctypes.get_errno() or errno.EIO
            raise OSError(err, os.strerror(err), ruta)
        linea = _Linea(fd)
        _lib.dvm_motor_init(fd)
        _vinculada = linea
        placa = Board(ruta, linea)
        linea.placa = weakref.ref(placa)
    return placa


def open(device: Union[str, "os.PathLike[str]"], *, wait: float = 0.0) -> Board:
    """Opens the serial device of a board and starts the library's engine.

    The line is set to the board's settings (9600 baud, 8N1, raw).  A line
    serves one program at a time: if another program has it open, this
    raises ``BoardBusy`` (with the ``pid`` and ``command`` of that program,
    where they can be found), or, with ``wait`` (seconds, 0 by default),
    tries again until that time has passed.  Raises ``OSError`` with the
    system's errno if the device cannot be opened or set up (not retried),
    ``ValueError`` for a path with a NUL byte or a negative ``wait``, and
    ``RuntimeError`` if a board is already open in this process: the
    library drives one line per process, so close the other one first.

    Use the result in a ``with`` block, or call its ``close()``::

        with darvel.open("/dev/ttyUSB0", wait=5) as board:
            board.ping()
    """
    ruta = os.fspath(device)
    if not isinstance(ruta, str):
        raise TypeError(f"el dispositivo debe ser una ruta de texto, no {ruta!r}")
    if "\0" in ruta:
        # The library takes a C string: it would open the path up to the NUL.
        raise ValueError(f"la ruta del dispositivo tiene un byte nulo: {ruta!r}")
    fin = time.monotonic() + _espera(wait)
    while True:
        try:
            return _abrir(ruta)
        except OSError as e:
            if e.errno != errno.EBUSY:
                raise
            queda = fin - time.monotonic()
            if queda <= 0:
                raise BoardBusy(ruta, *_quien_tiene(ruta)) from None
        time.sleep(min(_PAUSA_OCUPADA, queda))


for _clase in (Board, Identity, BoardError, BoardTimeout, VerifyError, BoardBusy):
    _clase.__module__ = __name__
del _clase

# The serial ports of the machine and the device selectors (see _puertos).
from ._puertos import Port, ports, resolve  # noqa: E402

__all__ += ["Port", "ports", "resolve"]
