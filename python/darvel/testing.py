"""The project's simulated board, for tests without hardware.

``simulated_board()`` starts the program ``placa-simulada``, which serves the
board's protocol on a pseudo-terminal, and gives the path of the device to
open::

    from darvel.testing import simulated_board

    with simulated_board() as device, darvel.open(device) as board:
        assert str(board.id()) == "DV-GENERIC-68HC11E2-BRAMEL-1"

The program is looked for in the environment variable ``DARVEL_SIM`` (a
path), then beside this package (where the CMake install puts it), then on
``PATH``.  With pytest, the fixture ``simulated_board`` (a plugin that the
package registers) does the same for one test.

The board ends with the ``with`` block, and also when the process that
started it dies without getting there (``os._exit``, a crash, SIGKILL): the
kernel sends it SIGTERM then.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import queue
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator, List, Optional, Sequence, Tuple

__all__ = ["simulated_board"]

PROGRAMA = "placa-simulada"

# Generous bounds: a loaded machine must not turn them into failures.
_ESPERA_ARRANQUE = 20.0
_ESPERA_FIN = 5.0


def _buscar_programa() -> str:
    """The path of ``placa-simulada``: ``DARVEL_SIM``, beside the package or
    on ``PATH``.  Raises FileNotFoundError naming the places tried."""
    propio = os.environ.get("DARVEL_SIM")
    if propio:
        if os.access(propio, os.X_OK) and os.path.isfile(propio):
            return propio
        raise FileNotFoundError(f"DARVEL_SIM={propio}: no es un programa ejecutable")
    junto = Path(__file__).resolve().parent / PROGRAMA
    if os.access(junto, os.X_OK) and junto.is_file():
        return str(junto)
    en_path = shutil.which(PROGRAMA)
    if en_path is not None:
        return en_path
    raise FileNotFoundError(
        f"no se encontró {PROGRAMA}: DARVEL_SIM sin definir, no está en {junto.parent} "
        "ni en PATH"
    )


# prctl(PR_SET_PDEATHSIG, sig): the kernel sends sig to this process when its
# parent ends.  Looked up here, so that the child only calls it.
_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_prctl.restype = ctypes.c_int


def _morir_con(padre: int) -> Callable[[], None]:
    """The child's last step before the program: to end with `padre`."""

    def preparar() -> None:
        # A parent that died before the call is caught by the second test.
        if (_prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0
                or os.getppid() != padre):
            os._exit(127)

    return preparar


class _Lanzador:
    """Starts the board programs from one thread that lasts as long as the
    process.  The kernel takes the thread that forked for the parent of the
    death signal, not the process: a board started from a short-lived
    thread would get SIGTERM as soon as that thread ended."""

    def __init__(self) -> None:
        self._cerrojo = threading.Lock()
        self._cola: "Optional[queue.SimpleQueue[Any]]" = None
        self._pid = -1

    def popen(self, orden: List[str], **opciones: Any) -> "subprocess.Popen[bytes]":
        with self._cerrojo:
            # None yet, or this is a forked child, where the thread is not.
            if self._pid != os.getpid():
                self._cola = queue.SimpleQueue()
                threading.Thread(target=self._servir, args=(self._cola,),
                                 name="darvel-lanzador", daemon=True).start()
                self._pid = os.getpid()
            cola = self._cola
        assert cola is not None
        respuesta: "queue.SimpleQueue[Tuple[bool, Any]]" = queue.SimpleQueue()
        cola.put((orden, opciones, respuesta))
        bien, valor = respuesta.get()
        if not bien:
            raise valor
        return valor

    @staticmethod
    def _servir(cola: "queue.SimpleQueue[Any]") -> None:
        while True:
            orden, opciones, respuesta = cola.get()
            try:
                proceso = subprocess.Popen(
                    orden, preexec_fn=_morir_con(os.getpid()), **opciones)
            except BaseException as e:  # handed to the caller, which raises it
                respuesta.put((False, e))
            else:
                respuesta.put((True, proceso))


_lanzador = _Lanzador()


def _parar(proceso: "subprocess.Popen[bytes]") -> None:
    if proceso.poll() is None:
        proceso.terminate()
        try:
            proceso.wait(_ESPERA_FIN)
        except subprocess.TimeoutExpired:
            proceso.kill()
            proceso.wait()
    if proceso.stdout is not None:
        proceso.stdout.close()


def _primera_linea(proceso: "subprocess.Popen[bytes]", limite: float) -> bytes:
    """The first line of the program's output, within `limite` seconds."""
    assert proceso.stdout is not None
    fd = proceso.stdout.fileno()
    leido = b""
    fin = time.monotonic() + limite
    while b"\n" not in leido:
        queda = fin - time.monotonic()
        if queda <= 0:
            break
        listos, _, _ = select.select([fd], [], [], queda)
        if not listos:
            break
        trozo = os.read(fd, 4096)
        if not trozo:
            break
        leido += trozo
    return leido


@contextlib.contextmanager
def _arrancar(opciones: Sequence[str] = ()) -> Iterator[str]:
    """Runs ``placa-simulada`` with `opciones`; yields its device path and
    stops the program on exit, whatever happened inside."""
    programa = _buscar_programa()
    with tempfile.TemporaryFile() as errores:
        proceso = _lanzador.popen(
            [programa, *opciones],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=errores,
        )
        try:
            linea = _primera_linea(proceso, _ESPERA_ARRANQUE)
            ruta = linea.split(b"\n", 1)[0].decode()
            if b"\n" not in linea or not ruta:
                _parar(proceso)
                errores.seek(0)
                detalle = errores.read().decode(errors="replace").strip()
                raise RuntimeError(
                    f"{programa} no dio su dispositivo (estado {proceso.returncode}): {detalle}"
                )
            yield ruta
        finally:
            _parar(proceso)


def _opciones(id: Tuple[int, int, int], paced: bool) -> List[str]:
    if len(id) != 3 or any(not 0 <= c <= 0xFF for c in id):
        raise ValueError(f"id debe ser tres códigos 0..255, no {id!r}")
    opciones = ["--id", ",".join(f"{c:x}" for c in id)]
    if paced:
        opciones.append("--linea-9600")
    return opciones


def simulated_board(id: Tuple[int, int, int] = (0x20, 0x10, 0x11), paced: bool = False
                    ) -> "contextlib.AbstractContextManager[str]":
    """Starts a simulated board; use it in a ``with`` block, which gives the
    device path to hand to ``darvel.open()`` and stops the board at the end.

    Args:
        id: the identification codes ``(is_, im, ipv)`` that the board
            answers to ID; the default names ``DV-GENERIC-68HC11E2-BRAMEL-1``.
        paced: if true, requests and answers take the time that they would
            take on a real 9600-baud line (about 1 ms a byte); else the board
            answers at once.

    Raises FileNotFoundError if ``placa-simulada`` cannot be found and
    RuntimeError if it does not start.
    """
    return _arrancar(_opciones(id, paced))
