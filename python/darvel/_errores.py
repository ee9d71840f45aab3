"""The package's exceptions and the words of a failed exchange.

Every exception that the package raises of its own is here: ``BoardError``
(an ``OSError``) and its ``VerifyError`` and ``BoardBusy``, ``BoardTimeout``
(a ``TimeoutError``) and the ``LatencyWarning``; each one pickles to itself.
``mensaje`` gives the text of an exchange that failed with an errno.
"""

from __future__ import annotations

import errno
import os
from typing import Any, Optional, Tuple

Request = Tuple[Any, ...]
"""A request as the exceptions carry it, e.g. ``("load", 0x1000)``."""


class _FalloPlaca:
    """What BoardError and BoardTimeout have in common."""

    request: Request
    done: Optional[int]

    def _poner(self, request: Request, done: Optional[int], numero: Optional[int]) -> None:
        self.request = request
        self.done = done
        # Only errno: with a strerror or a filename, OSError would put its
        # own text in front of the message.
        self.errno = numero  # type: ignore[misc]


class BoardError(OSError, _FalloPlaca):
    """The board gave a wrong answer, or the line failed.

    Attributes:
        request: the call that failed, as a tuple: ``("ping",)``, ``("id",)``,
            ``("load", addr)``, ``("store", addr, value)``,
            ``("read", addr, count)`` or ``("write", addr, length)``.
        done: for ``read`` and ``write``, how many bytes were done before the
            failure (the failed one is at ``addr + done``); ``None`` otherwise.
        errno: the library's reason: ``errno.EBADMSG`` (a wrong or short
            answer), ``errno.EPIPE`` (the line hung up: the adapter was
            unplugged, the connection closed), ``errno.EBUSY`` (a shared line
            that another program kept), ``errno.EBADF`` (a board opened
            before ``os.fork()``, used in the child), or another of the
            system's; ``None`` for a ``VerifyError``.

    After a wrong answer the library has already left the line clean for the
    next call (after the board's settle, 0.5 s unless ``open`` said
    otherwise); trying again is the caller's choice.
    """

    def __init__(
        self, message: str, request: Request, done: Optional[int] = None,
        errno: Optional[int] = None,
    ) -> None:
        super().__init__(message)
        self._poner(request, done, errno)

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.request, self.done, self.errno))


class BoardTimeout(TimeoutError, _FalloPlaca):
    """The board did not answer within its limit (``open(..., timeout=0.1)``).

    Attributes:
        request: the call that failed (see ``BoardError.request``).
        done: for ``read`` and ``write``, how many bytes were done before the
            time-out; ``None`` otherwise.
        errno: ``errno.ETIMEDOUT``.
    """

    def __init__(self, message: str, request: Request, done: Optional[int] = None) -> None:
        super().__init__(message)
        self._poner(request, done, errno.ETIMEDOUT)

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.request, self.done))


class VerifyError(BoardError):
    """``write`` read back another byte than the one it had just stored.

    Attributes:
        address: the address of the byte.
        written: the byte that was stored there.
        read_back: the byte that the board then gave back.
        request, done: as in ``BoardError``; ``done`` counts the bytes
            written and verified before this one; ``errno`` is ``None``.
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
    """The line is in use: another program holds it (it holds the device's
    lock, a UUCP lock file of it, or has it open; or keeps the terminal in
    exclusive mode).

    Raised by ``open``, and by a call on a board opened with ``shared=True``
    whose line another program kept for longer than ``open``'s ``wait``.

    Attributes:
        pid: the process that holds the line, or ``None`` if it cannot be
            found (a program that only set the exclusive mode, or one out of
            sight in another PID namespace).
        command: that process's command name (``/proc/PID/comm``), or
            ``None`` if it cannot be read.
        request: ``("open", device)`` from ``open``, else the call that
            failed (see ``BoardError.request``); ``done`` as there.
        errno: ``errno.EBUSY``.
    """

    def __init__(
        self, device: str, pid: Optional[int] = None, command: Optional[str] = None,
        request: Optional[Request] = None, done: Optional[int] = None,
        during: Optional[str] = None,
    ) -> None:
        quien = ""
        if pid is not None:
            quien = f" por el proceso {pid}"
            if command is not None:
                quien += f" ({command})"
        mensaje = f"{device} está en uso{quien}"
        if during is not None:
            mensaje = f"línea ocupada en {during}: {mensaje}"
        super().__init__(mensaje, ("open", device) if request is None else request, done,
                         errno.EBUSY)
        self.device = device
        self.pid = pid
        self.command = command
        self._durante = during

    def __reduce__(self) -> Any:
        return (type(self), (self.device, self.pid, self.command, self.request, self.done,
                             self._durante))


class LatencyWarning(RuntimeWarning):
    """The FTDI adapter's latency timer is above 1 ms and this process may
    not lower it: every answer of the board comes up to that much later.
    Given once per timer; the message names the timer and the udev rule
    that sets it to 1 ms."""


def _razon(causa: int) -> str:
    """The library's words for the reason ``causa`` (dv_razon)."""
    from ._biblioteca import lib

    return lib.dv_razon(causa).decode("utf-8", "replace")


# How the words of the library's reasons of a failed exchange name the
# request; any other reason: "{que}: {razon}".
_RAZONES = {
    errno.EBADMSG: "{razon} a {que}",
    errno.EPIPE: "{razon} en {que}",
    errno.EBADF: "{razon}: {que}",
}
# EBADMSG when the library names the byte that came in place of the answer.
_RESPUESTA_CON_BYTE = "{razon} 0x{byte:02X} a {que}"


def mensaje(causa: int, que: str, erroneo: int = -1) -> str:
    """The text of the exchange ``que`` (``"LOAD 0x1000"``) that failed with
    the errno ``causa``; ``erroneo``: the byte that came in place of the
    answer (EBADMSG), or -1."""
    if causa == errno.EBADMSG and erroneo >= 0:
        return _RESPUESTA_CON_BYTE.format(razon=_razon(causa), byte=erroneo, que=que)
    return (_RAZONES.get(causa) or "{que}: {razon}").format(que=que, razon=_razon(causa))
