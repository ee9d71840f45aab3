"""The board: ``Board``, its services, its reconnection, and ``open()``.

A ``Board`` holds one line of the library; its calls take turns on it
(see _turnos), a line that hung up is opened again with the same options,
and every option is listed and checked once, by ``Board`` itself: ``open()``
hands them on.
"""

from __future__ import annotations

import ctypes
import errno
import inspect
import math
import numbers
import operator
import os
import sys
import threading
import time
import warnings
import weakref
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _puertos
from ._biblioteca import COMPARTIDA as _COMPARTIDA
from ._biblioteca import LATENCIA_NORMAL as _LATENCIA_NORMAL
from ._biblioteca import SIN_REINICIO as _SIN_REINICIO
from ._biblioteca import LOTE_PARAR as _LOTE_PARAR
from ._biblioteca import SERVICIOS as _SERVICIOS
from ._biblioteca import Ajustes as _Ajustes
from ._biblioteca import LoteOp as _LoteOp
from ._biblioteca import lib as _lib
from ._errores import BoardBusy, BoardError, BoardTimeout, LatencyWarning, Request, VerifyError
from ._errores import mensaje as _mensaje
from ._titular import quien_tiene as _quien_tiene
from ._turnos import Espera as _Espera
from ._turnos import Turnos as _Turnos

# Service results of the library (DV_OK, DV_TIMEOUT, DV_ERROR).
_OK = 1
_TIMEOUT = 0
_ERROR = -1

_MEMORIA = 0x10000  # addresses 0 .. 0xFFFF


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



# Network lines: no adapter of this machine to set.
_REMOTAS = ("tcp://", "rfc2217://", "darvel://")


class _Tandas:
    """The size of the next batch of a long ``read`` or ``write``: each batch
    takes about ``objetivo`` seconds (a KeyboardInterrupt is seen between
    batches), from 16 requests up to 4096."""

    def __init__(self, objetivo: float) -> None:
        self.objetivo = objetivo
        self.tam = 16

    def medida(self, n: int, s: float) -> None:
        if n < self.tam:
            return
        if s < self.objetivo / 2 and self.tam < 4096:
            self.tam *= 2
        elif s > self.objetivo and self.tam > 16:
            self.tam //= 2




# Every board not yet collected, for _tras_fork.
_placas: "weakref.WeakSet[Board]" = weakref.WeakSet()


class Board:
    """An open board: its line, with its own limits.

    Get one with ``darvel.open(device)`` and close it with ``close()``, or
    use it in a ``with`` block, which closes it at the end.  Every method
    makes one or more exchanges with the board and raises on failure:
    ``BoardTimeout`` if the board did not answer within the board's limit
    (``open(..., timeout=0.1)``), ``BoardError`` for a wrong answer or a line
    that failed (its ``errno`` says which), ``ValueError`` for arguments out
    of range (before anything is sent) or once the board is closed.

    Any number of threads may use one ``Board`` at once: its exchanges run
    one at a time, in the order in which they came, and each thread gets its
    own answer.  While one thread waits for the board the others run (the
    calls release the GIL), and boards never wait for each other.

    Memory addresses are 0..0xFFFF and values 0..255.  Example::

        with darvel.open("/dev/ttyUSB0") as board:
            board.store(0x1000, 0xFF)
            assert board.load(0x1000) == 0xFF
            data = board.read(0x2000, 16)
    """

    # Its calls take turns on the line (``_turnos``, see _turnos): so once
    # close() has seen the turn come back, dv_linea_cerrar may free it.

    def __init__(
        self,
        device: Union[str, "os.PathLike[str]"],
        *,
        timeout: float = 0.1,
        settle: float = 0.5,
        shared: bool = False,
        wait: float = 0.0,
        low_latency: bool = True,
        reconnect: float = 0.0,
        reset: Optional[str] = None,
        no_reset: bool = False,
    ) -> None:
        """Opens the board: the same as ``darvel.open()`` with the same
        arguments (see there)."""
        opciones = locals()  # first: the arguments alone, by name
        pedido = os.fspath(device)
        if not isinstance(pedido, str):
            raise TypeError(f"el dispositivo debe ser una ruta de texto, no {pedido!r}")
        if "\0" in pedido:
            # The library takes a C string: it would open the path up to the NUL.
            raise ValueError(f"la ruta del dispositivo tiene un byte nulo: {pedido!r}")
        valores = {campo: leer(opciones[nombre]) for nombre, (campo, leer) in _AJUSTES_DE_LINEA.items()}
        self._espera_ms = _espera_ms(wait)
        self._reconexion = _reconexion(reconnect)
        self._compartida = bool(shared)
        # The line's settings that the options give, set on every line that
        # the board opens (the first and each reconnection's).  A shared line
        # keeps the library's wait for each exchange: a slice of the board's
        # (see _una).
        valores["espera_ms"] = min(_TRAMO_MS, self._espera_ms) if self._compartida else 0
        self._valores = valores
        # The whole record: the first line's settings with those (see _abrir_linea).
        self._ajustes: Optional[_Ajustes] = None
        self._banderas = ((_COMPARTIDA if self._compartida else 0)
                          | (0 if low_latency else _LATENCIA_NORMAL)
                          | (_SIN_REINICIO if no_reset else 0))
        pasos = _pasos_de_reinicio(reset)
        self._latencia: Optional[_puertos._Latencia] = None
        ruta, linea = self._abrir_esperando(pedido, time.monotonic() + _segundos("wait", wait))
        try:
            _reiniciar(linea, pasos, ruta)
        except OSError:
            _lib.dv_linea_cerrar(linea)
            raise
        self._device = ruta
        self._linea: Optional[int] = linea
        # A selector's adapter is looked for by its key when the line comes
        # back, since it may return under another name; a path as it is.
        self._identidad = _puertos._identidad(ruta) if _puertos.is_selector(pedido) else None
        self._turnos = _Turnos()
        self._nuevo_hilo()
        self._fin = threading.Event()  # close() has begun: a reconnection stops
        self._heredada = False  # the parent's board, in a child made by fork
        _placas.add(self)

    def _abrir_linea(self, ruta: str, espera_ms: int) -> int:
        """Opens ``ruta`` with the board's flags and limits, waiting up to
        ``espera_ms`` for a line that another program holds, and lowers the
        adapter's latency timer; the line, or OSError (BoardBusy)."""
        tramo = self._valores["espera_ms"] if self._compartida else espera_ms
        linea, causa = _abrir_interrumpible(os.fsencode(ruta), self._banderas, espera_ms, tramo)
        if not linea:
            if causa == errno.EBUSY:
                raise BoardBusy(ruta, *_quien_tiene(ruta))
            motivo = (_lib.dv_linea_motivo() or b"").decode("utf-8", errors="replace")
            raise OSError(causa, motivo or os.strerror(causa), ruta)
        # The record is filled once, from the first line's own settings (the
        # library's defaults for the fields that no option gives), and every
        # later line gets the same.
        ajustes = self._ajustes
        if ajustes is None:
            ajustes = _Ajustes.nuevos()
            if _lib.dv_linea_ajustes(linea, ctypes.byref(ajustes)) == _OK:
                ajustes.cambiar(**self._valores)
            else:
                ajustes = None
        if ajustes is None or _lib.dv_linea_ajustar(linea, ctypes.byref(ajustes)) != _OK:
            causa = ctypes.get_errno() or errno.EIO
            _lib.dv_linea_cerrar(linea)
            raise OSError(causa, os.strerror(causa), ruta)
        self._ajustes = ajustes
        if not self._banderas & _LATENCIA_NORMAL and not ruta.startswith(_REMOTAS):
            self._latencia = _puertos._Latencia(ruta, self._compartida)
            try:
                _avisar_latencia(self._latencia)
            except BaseException:  # the warning made an error: nothing stays open
                self._soltar_latencia()
                _lib.dv_linea_cerrar(linea)
                raise
        return linea

    def _abrir_esperando(self, pedido: str, fin: float) -> Tuple[str, int]:
        """(path, line) of the device that ``pedido`` names, waiting until
        ``fin`` for a device that is not there yet and then for it to be
        free."""
        while True:
            try:
                ruta = _puertos.resolve(pedido)
                queda = max(0.0, fin - time.monotonic())
                # A shared line waits this long at each exchange too.
                espera = self._espera_ms if self._compartida else min(
                    round(min(queda, _ESPERA_MAX_MS / 1000) * 1000), self._espera_ms)
                return ruta, self._abrir_linea(ruta, espera)
            except BoardBusy:
                raise
            except OSError as e:
                if e.errno not in _AUSENTE or time.monotonic() >= fin:
                    raise
            time.sleep(max(0.0, min(_PASO_ESPERA, fin - time.monotonic())))

    def _nuevo_hilo(self) -> None:
        # Per calling thread: the byte that the board sent in place of the
        # answer letter in that thread's last exchange that failed with
        # EBADMSG, or -1.
        self._hilo = threading.local()

    def _tras_fork(self) -> None:
        # Only the forking thread lives on in the child: turns held or awaited
        # by the others, and a close in progress, are gone with them.  The
        # child lets its copy of the parent's line go at once (the library
        # leaves the terminal's modes to the parent), so that the parent's
        # close() frees the device while the child lives on; the child's calls
        # fail with EBADF.  The latency timer stays the parent's to put back.
        self._turnos.tras_fork()
        self._nuevo_hilo()
        self._latencia = None
        self._heredada = True
        if self._linea is not None:
            _lib.dv_linea_cerrar(self._linea)
            self._linea = None

    @property
    def device(self) -> str:
        """The path of the device (or the ``tcp://HOST:PORT`` given to open);
        for a selector, the port that it named, or that its adapter came
        back as after a reconnection."""
        return self._device

    @property
    def reconnect(self) -> float:
        """How long a call waits for the line to come back after it hung
        up, in seconds (``open(..., reconnect=)``); 0: not at all."""
        return self._reconexion

    @property
    def timeout(self) -> float:
        """The limit for the board's answer, in seconds."""
        return self._valores["respuesta_ms"] / 1000

    @property
    def settle(self) -> float:
        """How long the line settles after a wrong answer, in seconds."""
        return self._valores["pausa_ms"] / 1000

    @property
    def shared(self) -> bool:
        """True if the line is shared with other programs (``open(shared=True)``)."""
        return self._compartida

    @property
    def closed(self) -> bool:
        """True once ``close()`` has begun."""
        return self._turnos.cerrada

    def __repr__(self) -> str:
        """The device and whether the board is open."""
        estado = "cerrada" if self._turnos.cerrada else "abierta"
        return f"<darvel.Board {self._device!r} {estado}>"

    def __enter__(self) -> "Board":
        if self._turnos.cerrada:
            raise ValueError("board closed")
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the board and its line.

        The exchange on the line, if any, is finished first; calls of other
        threads still waiting for their turn end with ``ValueError`` ("board
        closed"), as does any call afterwards, and a call waiting for the
        line to come back (``reconnect``) stops waiting and ends the same way.
        The adapter's latency timer is put back as it was.  Once it returns
        the line is free for any program.  Calling it again does nothing."""
        if not self._turnos.empezar_cierre(self._fin.set):
            return
        linea = self._linea
        # The timer first, while the line's lock keeps other programs out.
        self._soltar_latencia()
        if linea is not None:  # None: lost in a reconnection that did not end
            _lib.dv_linea_cerrar(linea)
        self._linea = None
        self._turnos.acabar_cierre()

    def _soltar_latencia(self) -> None:
        if self._latencia is not None:
            self._latencia.restore()
            self._latencia = None

    def __del__(self) -> None:
        turnos = getattr(self, "_turnos", None)
        if turnos is None or turnos.cerrada:  # not opened, or closed
            return
        warnings.warn(f"{self!r} sin cerrar", ResourceWarning, source=self)
        try:
            self.close()
        except Exception:
            pass

    # --- Turns.

    def _tomar(self, espera: _Espera) -> Optional[int]:
        """Waits for the caller's turn (see ``_Turnos.tomar``): the line, or
        ValueError if the board is (or gets) closed."""
        self._turnos.tomar(espera)
        return self._linea

    def _llamar(self, funcion: Callable[..., int], *argumentos: Any) -> Tuple[int, int]:
        """One call of the library on the line in the caller's turn: its
        result and, on failure, its errno.  With ``reconnect``, a line that
        hung up is reopened and the call made again on it (every request of
        the protocol may be repeated)."""
        espera = _Espera()
        try:
            # In the try: a KeyboardInterrupt right after the turn is taken
            # still hands it on.
            linea = self._tomar(espera)
            r, causa = self._una(funcion, linea, argumentos)
            if causa == errno.EPIPE and self._reconexion > 0:
                fin = time.monotonic() + self._reconexion
                while causa == errno.EPIPE:
                    linea = self._reconectar(fin)
                    if linea is None:
                        break
                    r, causa = self._una(funcion, linea, argumentos)
        finally:
            self._turnos.soltar(espera)
        return r, causa

    def _una(self, funcion: Callable[..., int], linea: Optional[int],
             argumentos: Tuple[Any, ...]) -> Tuple[int, int]:
        if linea is None:  # the parent's, or lost and not back at the last reconnection
            return _ERROR, errno.EBADF if self._heredada else errno.EPIPE
        fin: Optional[float] = None
        while True:
            r = funcion(linea, *argumentos)
            if r == _OK:
                return r, 0
            causa = ctypes.get_errno()
            # A shared line that another program keeps: the library waited a
            # slice of the board's wait, which goes on in more such slices,
            # so that a Ctrl-C acts between them (nothing was sent).
            if causa != errno.EBUSY or not self._compartida or self._espera_ms <= _TRAMO_MS:
                break
            if fin is None:
                fin = time.monotonic() + (self._espera_ms - _TRAMO_MS) / 1000
            elif time.monotonic() >= fin:
                break
        if causa == errno.EBADMSG:  # still in the turn: the line's last exchange is this one
            self._hilo.erroneo = _lib.dv_linea_respuesta_erronea(linea)
        return r, causa

    def _reconectar(self, fin: float) -> Optional[int]:
        """In the caller's turn: closes the line that hung up and opens the
        same device again (the same path; for a selector, its adapter by
        its key, under whatever name) once it is back, by ``fin``.  The new
        line, or None past ``fin``; ValueError once close() has begun."""
        if self._linea is not None:
            self._soltar_latencia()
            _lib.dv_linea_cerrar(self._linea)
            self._linea = None
        while not self._fin.is_set():
            ruta = self._device if self._identidad is None else _puertos._buscar(self._identidad)
            if ruta is not None:
                try:
                    # Another program may hold it for now: tried again here,
                    # not waited for in the library, so that close() stops
                    # this soon.  A shared line keeps its wait per exchange.
                    linea = self._abrir_linea(ruta, 0)
                except OSError:
                    pass  # not back yet, or its node not ready
                else:
                    self._linea, self._device = linea, ruta
                    return linea
            queda = fin - time.monotonic()
            if queda <= 0:
                return None
            self._fin.wait(min(_PASO_ESPERA, queda))
        raise ValueError("board closed")

    def _fallo(self, resultado: int, causa: int, que: str, request: Request,
               done: Optional[int] = None) -> Exception:
        """The exception for a failed exchange."""
        if resultado == _TIMEOUT:
            return BoardTimeout(f"sin respuesta a {que} en {self._valores['respuesta_ms']} ms", request, done)
        if causa == errno.EBADF and self._turnos.cerrada:
            return ValueError("board closed")
        if causa == errno.EBUSY:
            return BoardBusy(self._device, *_quien_tiene(self._device), request=request,
                             done=done, during=que)
        causa = causa or errno.EIO
        mensaje = _mensaje(causa, que, getattr(self._hilo, "erroneo", -1))
        if causa == errno.EPIPE and self._reconexion > 0:
            mensaje += f"; no volvió en {self._reconexion:g} s"
        return BoardError(mensaje, request, done, causa)

    def control(self, dtr: Optional[bool] = None, rts: Optional[bool] = None) -> None:
        """Sets the control lines: ``True`` raises DTR (or RTS), ``False``
        drops it, ``None`` leaves it as it is.  On a serial port they are
        set when this returns; on ``rfc2217://`` the command has been sent.
        Raises ``BoardError`` with ``errno.EINVAL`` on ``tcp://`` (no
        control lines there) and ``errno.ENOTTY`` on a device without
        modem lines (a pseudo-terminal)."""
        nivel = {None: -1, False: 0, True: 1}
        if dtr not in nivel or rts not in nivel:
            raise TypeError(f"dtr y rts son True, False o None, no {dtr!r}, {rts!r}")
        r, causa = self._llamar(_lib.dv_linea_control, nivel[dtr], nivel[rts])
        if r != _OK:
            raise self._fallo(r, causa, "control", ("control", dtr, rts))

    # --- Services.

    def ping(self) -> float:
        """PING: asks whether the server is there.

        Returns the round trip in seconds (from the call to its answer, waits
        behind other threads included)."""
        t0 = time.perf_counter()
        r, causa = self._llamar(_lib.dv_linea_ping)
        t1 = time.perf_counter()
        if r != _OK:
            raise self._fallo(r, causa, "PING", ("ping",))
        return t1 - t0

    def id(self) -> Identity:
        """ID: the board's codes and their names, as an ``Identity``;
        ``str()`` of it is e.g. ``DV-GENERIC-68HC11E2-BRAMEL-1``."""
        s, m, p = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_ubyte()
        r, causa = self._llamar(_lib.dv_linea_id, ctypes.byref(s), ctypes.byref(m),
                                ctypes.byref(p))
        if r != _OK:
            raise self._fallo(r, causa, "ID", ("id",))
        server, micro, board = names(s.value, m.value, p.value)
        return Identity(s.value, m.value, p.value, server, micro, board, p.value & 0x0F)

    def load(self, addr: int) -> int:
        """LOAD: the byte at ``addr`` (0..0xFFFF), as 0..255."""
        a = _direccion(addr)
        valor = ctypes.c_ubyte()
        r, causa = self._llamar(_lib.dv_linea_load, a, ctypes.byref(valor))
        if r != _OK:
            raise self._fallo(r, causa, f"LOAD 0x{a:04X}", ("load", a))
        return valor.value

    def store(self, addr: int, value: int) -> None:
        """STORE: writes ``value`` (0..255) at ``addr`` (0..0xFFFF)."""
        a = _direccion(addr)
        v = _byte("el valor", value)
        r, causa = self._llamar(_lib.dv_linea_store, a, v)
        if r != _OK:
            raise self._fallo(r, causa, f"STORE 0x{a:04X}", ("store", a, v))

    # --- Batches.

    def _peticion(self, p: Any) -> Request:
        """A request of ``batch`` checked and in its canonical form."""
        if not isinstance(p, tuple) or not p or p[0] not in _SERVICIOS:
            raise ValueError(f"petición desconocida: {p!r} (ping, id, load o store)")
        nombre, argumentos = p[0], p[1:]
        esperados = {"ping": 0, "id": 0, "load": 1, "store": 2}[nombre]
        if len(argumentos) != esperados:
            raise ValueError(f"{nombre} lleva {esperados} argumentos: {p!r}")
        if nombre == "load":
            return ("load", _direccion(argumentos[0]))
        if nombre == "store":
            return ("store", _direccion(argumentos[0]), _byte("el valor", argumentos[1]))
        return (nombre,)

    def _lote(self, ops: "ctypes.Array[_LoteOp]", desde: int, n: int) -> Tuple[int, int]:
        """Runs ``ops[desde:desde + n]`` as one batch that stops at its first
        failure: (result, errno) of the batch."""
        vista = ctypes.cast(ctypes.byref(ops, desde * ctypes.sizeof(_LoteOp)),
                            ctypes.POINTER(_LoteOp))
        return self._llamar(_lib.dv_linea_lote, vista, n, _LOTE_PARAR)

    def _fallo_de(self, op: _LoteOp, que: str, request: Request,
                  done: Optional[int] = None) -> Exception:
        self._hilo.erroneo = op.erroneo
        return self._fallo(op.r, op.causa, que, request, done)

    def _tandas(self) -> _Tandas:
        return _Tandas(2.0 if self._device.startswith("darvel://") else 0.2)

    def batch(self, requests: Sequence[Request], *, stop: bool = True) -> list:
        """Runs ``requests`` in order as one batch of the line, each one
        exchange: ``("ping",)``, ``("id",)``, ``("load", addr)`` or
        ``("store", addr, value)``.  No other call of this board comes
        between them, and through ``darvel://`` they go out ahead of their
        answers, so that the network's round trip is paid about once.

        Returns one result per request, in order: ``None`` for PING and
        STORE, the ``Identity`` for ID, the byte for LOAD.  With ``stop``
        (the default) the first request that fails raises its exception
        (``BoardTimeout``, ``BoardError``), whose ``done`` says how many
        requests before it were done; none after it is run.  With
        ``stop=False`` every request is run and a failed one's place in the
        list holds its exception instead of raising it.  Every request is
        checked before anything is sent (``ValueError``)."""
        peticiones = [self._peticion(p) for p in requests]
        n = len(peticiones)
        if n == 0:
            return []
        ops = (_LoteOp * n)()
        for op, p in zip(ops, peticiones):
            op.servicio = _SERVICIOS[p[0]]
            op.dir = p[1] if len(p) > 1 else 0
            op.valor = p[2] if len(p) > 2 else 0
            op.r = _ERROR
        r, causa = self._llamar(_lib.dv_linea_lote, ops, n, _LOTE_PARAR if stop else 0)
        if r != _OK and all(op.r == _OK for op in ops):  # the batch itself failed
            raise self._fallo(r, causa, "lote", ("batch", n), 0)
        resultados: list = []
        for i, (op, p) in enumerate(zip(ops, peticiones)):
            if op.r != _OK:
                que = p[0].upper() + (f" 0x{p[1]:04X}" if len(p) > 1 else "")
                fallo = self._fallo_de(op, que, p, i)
                if stop:
                    raise fallo
                resultados.append(fallo)
            elif p[0] == "load":
                resultados.append(op.valor)
            elif p[0] == "id":
                server, micro, board = names(op.is_, op.im, op.ipv)
                resultados.append(Identity(op.is_, op.im, op.ipv, server, micro, board,
                                           op.ipv & 0x0F))
            else:
                resultados.append(None)
        return resultados

    def read(self, addr: int, count: int) -> bytes:
        """Reads ``count`` bytes from ``addr`` on, one LOAD each (as batches
        of the line, see ``batch``).

        The range must lie within 0..0xFFFF.  On a failure the exception's
        ``done`` says how many bytes had been read."""
        a, n = _rango(addr, count)
        request = ("read", a, n)
        ops = (_LoteOp * n)()
        for i, op in enumerate(ops):
            op.servicio, op.dir, op.r = _SERVICIOS["load"], a + i, _ERROR
        tandas = self._tandas()
        i = 0
        while i < n:
            k = min(tandas.tam, n - i)
            t0 = time.monotonic()
            r, _ = self._lote(ops, i, k)
            tandas.medida(k, time.monotonic() - t0)
            if r != _OK:
                j = next(j for j in range(i, i + k) if ops[j].r != _OK)
                raise self._fallo_de(ops[j], f"LOAD 0x{a + j:04X}", request, j)
            i += k
        return bytes(op.valor for op in ops)

    def write(
        self,
        addr: int,
        data: Union[bytes, bytearray, memoryview, Sequence[int]],
        verify: bool = True,
    ) -> None:
        """Writes ``data`` from ``addr`` on, one STORE each (as batches of the
        line, see ``batch``).

        ``data`` is bytes-like (or a sequence of ints 0..255); the range must
        lie within 0..0xFFFF.  With ``verify`` (the default) each byte is
        read back right after it is stored, and another byte raises
        ``VerifyError`` (bytes after it in the same batch have been written
        too).  On a failure the exception's ``done`` says how many bytes had
        been written (and verified)."""
        if isinstance(data, (int, str)):
            raise ValueError(f"los datos deben ser bytes, no {type(data).__name__}")
        try:
            datos = bytes(data)
        except (TypeError, ValueError) as e:
            raise ValueError(f"los datos deben ser bytes: {e}") from None
        a, n = _rango(addr, len(datos))
        request = ("write", a, n)
        paso = 2 if verify else 1  # STORE, then its LOAD
        ops = (_LoteOp * (n * paso))()
        for i, b in enumerate(datos):
            op = ops[i * paso]
            op.servicio, op.dir, op.valor, op.r = _SERVICIOS["store"], a + i, b, _ERROR
            if verify:
                op = ops[i * paso + 1]
                op.servicio, op.dir, op.r = _SERVICIOS["load"], a + i, _ERROR
        tandas = self._tandas()
        i = 0
        while i < n:
            k = min(max(1, tandas.tam // paso), n - i)
            t0 = time.monotonic()
            r, _ = self._lote(ops, i * paso, k * paso)
            tandas.medida(k * paso, time.monotonic() - t0)
            for j in range(i, i + k):
                for op in ops[j * paso:(j + 1) * paso]:
                    if op.r != _OK:
                        que = f"{'STORE' if op.servicio == _SERVICIOS['store'] else 'LOAD'} 0x{a + j:04X}"
                        raise self._fallo_de(op, que, request, j)
                if verify and ops[j * paso + 1].valor != datos[j]:
                    raise VerifyError(a + j, datos[j], ops[j * paso + 1].valor, request, j)
            if r != _OK:  # not reached: a failed request raised above
                raise self._fallo(r, errno.EIO, "lote", request, i)
            i += k


def _tras_fork() -> None:
    for placa in list(_placas):
        placa._tras_fork()


os.register_at_fork(after_in_child=_tras_fork)


def _segundos(nombre: str, valor: Any) -> float:
    if isinstance(valor, bool) or not isinstance(valor, numbers.Real):
        raise TypeError(f"{nombre} debe ser un número de segundos, no {valor!r}")
    segundos = float(valor)
    if math.isnan(segundos):
        raise ValueError(f"{nombre} debe ser un número de segundos, no {valor!r}")
    return segundos


def _milisegundos(nombre: str, valor: Any, minimo: int, maximo: int) -> int:
    """``valor`` seconds as whole milliseconds within minimo..maximo, or
    ValueError (TypeError for what is not a number)."""
    segundos = _segundos(nombre, valor)
    ms = round(segundos * 1000) if math.isfinite(segundos) else -1
    if not minimo <= ms <= maximo:
        raise ValueError(
            f"{nombre} debe estar entre {minimo / 1000:g} y {maximo / 1000:g} s, no {valor!r}")
    return ms


# The options of Board that are settings of its line (dv_linea_ajustes_t):
# each one's field of the record and how its value is checked and made the
# field's.  The fields that none gives keep the library's defaults.
_AJUSTES_DE_LINEA = {
    "timeout": ("respuesta_ms", lambda v: _milisegundos("timeout", v, 1, 60000)),
    "settle": ("pausa_ms", lambda v: _milisegundos("settle", v, 0, 60000)),
}
# Each names a field of the record, or the import fails here.
_Ajustes.nuevos(**{campo: 0 for campo, _ in _AJUSTES_DE_LINEA.values()})


# The longest wait that the library takes: its int of milliseconds.
_ESPERA_MAX_MS = 2**31 - 1


def _espera_ms(wait: Any) -> int:
    segundos = _segundos("wait", wait)
    if segundos < 0:
        raise ValueError(f"wait debe ser 0 o más segundos, no {wait!r}")
    return min(round(min(segundos, _ESPERA_MAX_MS / 1000) * 1000), _ESPERA_MAX_MS)


def _reconexion(reconnect: Any) -> float:
    segundos = _segundos("reconnect", reconnect)
    if segundos < 0:
        raise ValueError(f"reconnect debe ser 0 o más segundos, no {reconnect!r}")
    return segundos


# The longest that one call into the library waits for a shared line that
# another program keeps, in milliseconds: the library's waits let no signal
# through, so a longer wait is made of such slices.
_TRAMO_MS = 100


def _abrir(ruta: bytes, banderas: int, espera_ms: int, tramo_ms: int) -> Tuple[int, int]:
    """dv_linea_abrir waiting up to ``espera_ms`` for a line that another
    program holds, in calls that wait ``tramo_ms`` each (the wait that a
    shared line keeps for its exchanges): the line and 0, or 0 and the
    errno."""
    fin = time.monotonic() + espera_ms / 1000
    while True:
        linea = _lib.dv_linea_abrir(ruta, banderas, tramo_ms)
        if linea:
            return linea, 0
        causa = ctypes.get_errno() or errno.EIO
        if causa != errno.EBUSY or time.monotonic() >= fin:
            return 0, causa


def _abrir_interrumpible(ruta: bytes, banderas: int, espera_ms: int,
                         tramo_ms: int) -> Tuple[int, int]:
    """_abrir, with a Ctrl-C acted on at once while it waits.

    The library's wait lets no signal through, so in the main thread a
    wait runs in a thread of its own while the main thread waits for it as
    Python waits; if the main thread is interrupted, the line that the
    open gets afterwards is closed at once by that thread."""
    if espera_ms == 0 or threading.current_thread() is not threading.main_thread():
        return _abrir(ruta, banderas, espera_ms, tramo_ms)
    cerrojo = threading.Lock()
    hecha = threading.Event()
    resultado: list = []  # (line, errno) once the open is over
    dejada = [False]  # the caller was interrupted: the line is not wanted

    def abrir() -> None:
        r = _abrir(ruta, banderas, espera_ms, tramo_ms)
        with cerrojo:
            if dejada[0]:
                if r[0]:
                    _lib.dv_linea_cerrar(r[0])
                return
            resultado.append(r)
        hecha.set()

    threading.Thread(target=abrir, name="darvel-abrir", daemon=True).start()
    try:
        hecha.wait()
        return resultado[0]
    except BaseException:
        with cerrojo:
            dejada[0] = True
            if resultado and resultado[0][0]:
                _lib.dv_linea_cerrar(resultado[0][0])
        raise


# What an open fails with while the device is not there (yet): no such path
# or dangling link, no port for the selector, a node whose device is gone,
# nobody listening on the port.
_AUSENTE = frozenset({errno.ENOENT, errno.ENODEV, errno.ENXIO, errno.ECONNREFUSED})

# How often a missing device is looked for again, in seconds.
_PASO_ESPERA = 0.05

_CARPETA = os.path.dirname(os.path.abspath(__file__)) + os.sep

# The latency timers already warned about.
_avisados: "set[str]" = set()
_avisados_cerrojo = threading.Lock()


def _avisar_latencia(latencia: "_puertos._Latencia") -> None:
    aviso = latencia.warning
    if aviso is None or latencia.timer is None:
        return
    with _avisados_cerrojo:
        if latencia.timer in _avisados:
            return
        _avisados.add(latencia.timer)
    # Said of the caller's line: the first frame outside the package.
    nivel, marco = 2, sys._getframe(1)
    while marco is not None and marco.f_code.co_filename.startswith(_CARPETA):
        nivel, marco = nivel + 1, marco.f_back
    warnings.warn(aviso, LatencyWarning, stacklevel=nivel)



def open(device: Union[str, "os.PathLike[str]"], **options: Any) -> Board:
    """Opens the line to a board: a serial device, ``tcp://HOST:PORT`` for a
    board served over the network as raw TCP (e.g. by ``ser2net``),
    ``rfc2217://HOST:PORT`` for one served by telnet with the RFC 2217
    COM-PORT-OPTION (``ser2net``'s ``telnet(rfc2217)``: the remote port is
    set to the board's settings, and bytes 0xFF are exact),
    ``darvel://HOST:PORT`` for one served by ``darvel serve`` (the exchange
    runs at the server with its limits; ``timeout`` here is the wait for the server, plus 3 s for the
    network; a STORE that a read-only server refuses raises ``BoardError``
    with ``errno.EACCES``, a server with as many clients as it takes
    ``BoardBusy``), or a selector that names the port by its adapter or its
    board:

    - ``usb:VID:PID`` or ``usb:VID:PID:SERIAL`` (hexadecimal VID and PID);
    - ``serie:SERIAL``, the adapter's serial number;
    - ``ubicacion:LOCATION``, its USB location (``1-1.6``);
    - ``placa:IDENTIFICATION``, the free port whose board answers ID with
      that line (every free port is asked).

    A selector that no port matches raises ``OSError`` (``errno.ENODEV``)
    listing the ports; one that several match raises ``ValueError`` naming
    them, as does a malformed one.  ``darvel.ports()`` lists the ports.

    A serial line is set to the board's settings (9600 baud, 8N1, raw).
    Any number of boards may be open at once, each with its own limits:

    - ``timeout``: how long to wait for the board's answer, in seconds
      (0.001 to 60, 0.1 by default);
    - ``settle``: how long the line settles after a wrong answer before what
      came is discarded, in seconds (0 to 60, 0.5 by default).

    A line serves one program at a time: if another program has it, this
    raises ``BoardBusy`` (with the ``pid`` and ``command`` of that program,
    where they can be found).  With ``wait`` (seconds, 0 by default) it
    waits up to that long in all for a device that is not there yet (no
    such path, no port for the selector) to appear and then for it to be
    free.  With ``shared=True`` the line is taken for each
    exchange instead of for as long as the board is open, so that programs
    that all share it take turns exchange by exchange; each exchange then
    waits up to ``wait`` for the line (and raises ``BoardBusy`` after it).
    Ctrl-C (``KeyboardInterrupt``) ends any of these waits at once.

    ``low_latency`` (the default) has a USB adapter hand on received bytes
    at once: the port's low-latency flag is set and an FTDI latency timer
    above 1 ms is set to 1 ms, both put back at ``close()``; a timer that
    this process may not write gives a ``LatencyWarning`` once, naming it
    and the udev rule that sets it.  ``low_latency=False`` leaves the port
    as it is.

    ``reconnect`` (seconds, 0 by default): when the line hangs up in a call
    (the adapter was unplugged, the connection closed), the call waits up to
    that long for the same device to come back (the same path; for a
    selector, the same adapter, by its serial number or else its location,
    under whatever name), opens it again with the same options and makes
    its request again; past that time, or with 0, it raises the
    ``BoardError`` with ``errno.EPIPE``.  Other threads' calls wait their
    turn meanwhile.

    ``reset``: a reset sequence run on the control lines after the open and
    before anything else, as darvel's ``--reset``: steps ``D0``/``D1`` (DTR
    down or up), ``R0``/``R1`` (RTS), ``W`` and seconds (a wait, up to 60),
    separated by ``|``, e.g. ``"D0|R1|W0.1|D1|R0|W0.5"``; a step that is not
    one raises ``ValueError`` naming it, a line without control lines
    ``OSError``.  ``no_reset=True`` leaves DTR and RTS alone at the open and
    at ``close()`` (the terminal's HUPCL is cleared), for a board that resets
    when DTR drops.

    Raises ``OSError`` with the system's errno if the device cannot be
    opened or set up or the connection fails (not retried, but for a device
    not there within ``wait``), ``ValueError`` for a path with a NUL byte or
    a limit or wait out of range, and ``TypeError`` for one that is not a
    number.

    Use the result in a ``with`` block, or call its ``close()``::

        with darvel.open("usb:0403:6001", wait=5, reconnect=10) as board:
            board.ping()
    """
    return Board(device, **options)


# The options are Board's, listed and checked there alone: help() and
# inspect show them for open() too.
open.__signature__ = inspect.signature(Board).replace(  # type: ignore[attr-defined]
    return_annotation="Board")


_ESPERA_REINICIO_MAX = 60.0


def _pasos_de_reinicio(texto: Optional[str]) -> List[Tuple[str, float]]:
    """The steps of a reset sequence, as (``"D"``, ``"R"`` or ``"W"``, level
    or seconds); ValueError naming a step that is not one."""
    if texto is None:
        return []
    if not isinstance(texto, str):
        raise TypeError(f"reset es un texto como 'D0|W0.1|D1', no {texto!r}")
    pasos: List[Tuple[str, float]] = []
    for paso in texto.split("|"):
        if len(paso) == 2 and paso[0] in "DR" and paso[1] in "01":
            pasos.append((paso[0], float(paso[1])))
            continue
        segundos = -1.0
        if len(paso) > 1 and paso[0] == "W" and all(c.isdigit() or c == "." for c in paso[1:]):
            try:
                segundos = float(paso[1:])
            except ValueError:
                pass
        if not 0 <= segundos <= _ESPERA_REINICIO_MAX:
            raise ValueError(f"reset: el paso «{paso}» no es D0, D1, R0, R1 ni W y segundos (0..60)")
        pasos.append(("W", segundos))
    return pasos


def _reiniciar(linea: int, pasos: List[Tuple[str, float]], ruta: str) -> None:
    """Runs the steps on the line just opened; OSError if one fails."""
    for que, valor in pasos:
        if que == "W":
            time.sleep(valor)
            continue
        nivel = int(valor)
        r = _lib.dv_linea_control(linea, nivel if que == "D" else -1, nivel if que == "R" else -1)
        if r != _OK:
            causa = ctypes.get_errno() or errno.EIO
            raise OSError(causa, f"no se puede reiniciar la placa: {os.strerror(causa)}", ruta)
