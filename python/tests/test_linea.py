"""One program per line: a line held by another program, waiting for it, the
terminal's exclusive mode after close, close racing the next open, and
paths that cannot name a device."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import math
import os
import pickle
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import darvel
from darvel import testing

# Holds the lock that serial programs take on the line (the one that
# dv_serial_open takes), says so, and lets it go after argv[2] seconds.
RETENEDOR = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("cogida", flush=True)
time.sleep(float(sys.argv[2]))
"""


@pytest.fixture
def ruta():
    with testing.simulated_board() as r:
        yield r


@pytest.fixture
def retener():
    """retener(ruta, segundos) starts a process that holds the line's lock for
    that long; it returns once the lock is taken.  Every such process ends
    with the test."""
    procesos = []

    def empezar(ruta: str, segundos: float = 60.0) -> subprocess.Popen:
        p = subprocess.Popen([sys.executable, "-c", RETENEDOR, ruta, str(segundos)],
                             stdout=subprocess.PIPE, text=True)
        procesos.append(p)
        assert p.stdout.readline() == "cogida\n"
        return p

    yield empezar
    for p in procesos:
        p.kill()
        p.wait()
        p.stdout.close()


def comando(pid: int) -> str:
    with open(f"/proc/{pid}/comm") as f:
        return f.read().rstrip("\n")


def test_ocupada_dice_quien(ruta, retener):
    otro = retener(ruta)
    with pytest.raises(darvel.BoardBusy) as e:
        darvel.open(ruta)
    ocupada = e.value
    assert isinstance(ocupada, darvel.BoardError) and isinstance(ocupada, OSError)
    assert ocupada.errno == 16  # EBUSY, as the OSError that it was before
    assert (ocupada.pid, ocupada.command) == (otro.pid, comando(otro.pid))
    assert str(ocupada) == f"{ruta} está en uso por el proceso {otro.pid} ({ocupada.command})"
    assert (ocupada.request, ocupada.done) == (("open", ruta), None)
    copia = pickle.loads(pickle.dumps(ocupada))
    assert (type(copia), str(copia), copia.pid, copia.command) == (
        darvel.BoardBusy, str(ocupada), ocupada.pid, ocupada.command)
    # Nothing of ours is left behind: once the other goes, the line opens.
    otro.kill()
    otro.wait()
    with darvel.open(ruta) as b:
        assert b.load(0) == 0


@pytest.mark.skipif(not os.access("/run/lock", os.W_OK), reason="/run/lock no se puede escribir")
def test_ocupada_por_un_fichero_de_cerrojo(ruta):
    """A program that holds the line by its UUCP lock file alone (it has not
    even opened it) is named as one that holds its lock; shared too."""
    otro = subprocess.Popen(["sleep", "60"])
    nombre = ruta[len("/dev/"):] if ruta.startswith("/dev/") else ruta
    fichero = "/run/lock/LCK.." + nombre.replace("/", "_")
    try:
        fin = time.monotonic() + 10
        while comando(otro.pid) != "sleep" and time.monotonic() < fin:
            time.sleep(0.01)
        with open(fichero, "w") as f:
            f.write(f"{otro.pid:10d}\n")
        for compartida in (False, True):
            with pytest.raises(darvel.BoardBusy) as e:
                darvel.open(ruta, shared=compartida)
            assert (e.value.pid, e.value.command) == (otro.pid, "sleep")
            assert str(e.value) == f"{ruta} está en uso por el proceso {otro.pid} (sleep)"
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(fichero)
        otro.kill()
        otro.wait()
    with darvel.open(ruta) as b:
        assert b.load(0) == 0


@pytest.mark.parametrize(
    "pid, command, mensaje",
    [
        (None, None, "/dev/x está en uso"),
        (42, None, "/dev/x está en uso por el proceso 42"),
        (42, "picocom", "/dev/x está en uso por el proceso 42 (picocom)"),
    ],
)
def test_ocupada_sin_datos(pid, command, mensaje):
    e = darvel.BoardBusy("/dev/x", pid, command)
    assert (str(e), e.pid, e.command) == (mensaje, pid, command)


def test_esperar_a_que_quede_libre(ruta, retener):
    # Held long enough that a loaded machine still finds the holder when
    # the short wait gives up.
    otro = retener(ruta, 3.0)
    # 0 (the default) tries once; a short wait gives up while it is held.
    with pytest.raises(darvel.BoardBusy):
        darvel.open(ruta)
    with pytest.raises(darvel.BoardBusy) as e:
        darvel.open(ruta, wait=0.05)
    assert e.value.pid == otro.pid
    with darvel.open(ruta, wait=30) as b:
        assert b.ping() > 0


@pytest.mark.parametrize(
    "opciones, error",
    [
        ({"wait": -1}, ValueError), ({"wait": math.nan}, ValueError),
        ({"wait": "1"}, TypeError), ({"wait": None}, TypeError), ({"wait": True}, TypeError),
        ({"timeout": 0}, ValueError), ({"timeout": 0.0004}, ValueError),
        ({"timeout": 60.001}, ValueError), ({"timeout": math.inf}, ValueError),
        ({"timeout": math.nan}, ValueError), ({"timeout": "1"}, TypeError),
        ({"settle": -0.001}, ValueError), ({"settle": 61}, ValueError),
        ({"settle": None}, TypeError),
    ],
)
def test_opciones_no_validas(ruta, opciones, error):
    with pytest.raises(error):
        darvel.open(ruta, **opciones)
    with darvel.open(ruta) as b:  # nothing was left open
        b.ping()


@pytest.mark.parametrize(
    "opciones, timeout, settle",
    [({}, 0.1, 0.5), ({"timeout": 0.001, "settle": 0}, 0.001, 0.0),
     ({"timeout": 60, "settle": 60, "wait": math.inf}, 60.0, 60.0)],
)
def test_limites_en_sus_bordes(ruta, opciones, timeout, settle):
    with darvel.open(ruta, **opciones) as b:
        assert (b.timeout, b.settle, b.shared) == (timeout, settle, False)


@pytest.mark.parametrize("que, error", [
    ("fichero", errno.ENOTTY), ("carpeta", errno.EISDIR),
])
def test_espera_no_reintenta_otros_fallos(tmp_path, que, error):
    """wait waits for a missing device and for a busy one, nothing else."""
    ruta = tmp_path / que
    if que == "fichero":
        ruta.write_bytes(b"")
    else:
        ruta.mkdir()
    t0 = time.monotonic()
    with pytest.raises(OSError) as e:
        darvel.open(ruta, wait=60)
    assert e.value.errno == error
    assert time.monotonic() - t0 < 30  # not the whole wait


def test_espera_a_un_dispositivo_que_no_aparece():
    with pytest.raises(FileNotFoundError):
        darvel.open("/no/existe/tty", wait=0.2)


# TIOCGEXCL: whether the terminal is in exclusive mode.
TIOCGEXCL = 0x80045440


def test_sin_modo_exclusivo_al_cerrar(ruta):
    """The simulated board keeps the terminal open between programs; left in
    exclusive mode, no later program but root's could open it."""
    darvel.open(ruta).close()
    fd = os.open(ruta, os.O_RDWR | os.O_NOCTTY)
    try:
        (exclusivo,) = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, bytes(4)))
    finally:
        os.close(fd)
    assert exclusivo == 0


def cerrar_mientras_abre(actual: darvel.Board, siguiente: str) -> darvel.Board:
    """Closes `actual` in the middle of an exchange while another thread
    opens `siguiente` as soon as the line is let go; gives the board that
    the other thread opened."""
    nueva = []
    en_marcha = threading.Event()

    def usar() -> None:
        try:
            while True:
                actual.load(0x20)
                en_marcha.set()
        except (ValueError, darvel.BoardError):  # closed under it
            en_marcha.set()

    def abrir() -> None:
        fin = time.monotonic() + 30
        while time.monotonic() < fin:
            try:
                nueva.append(darvel.open(siguiente))
                return
            except darvel.BoardBusy:  # the other one is still open
                pass

    usuario = threading.Thread(target=usar)
    usuario.start()
    en_marcha.wait(30)
    hilo = threading.Thread(target=abrir)
    hilo.start()
    actual.close()
    hilo.join(60)
    usuario.join(60)
    assert not hilo.is_alive() and not usuario.is_alive() and len(nueva) == 1
    return nueva[0]


def test_cerrar_mientras_otro_hilo_abre():
    """The board opened while the last one closes must be served."""
    with testing.simulated_board() as a, testing.simulated_board() as b:
        actual = darvel.open(a)
        try:
            for vuelta in range(20):
                actual = cerrar_mientras_abre(actual, b if vuelta % 2 == 0 else a)
                assert actual.load(0x10) == 0, f"vuelta {vuelta}"
        finally:
            actual.close()


@pytest.mark.parametrize("ruta_mala", ["\0", "/dev/pts/0\0", "/dev/null\0/x"])
def test_ruta_con_byte_nulo(ruta_mala):
    with pytest.raises(ValueError, match="nulo"):
        darvel.open(ruta_mala)


def test_compartida(ruta, retener):
    """Shared boards take the line per exchange: two of them on one device
    both serve; another program that takes the line stops their exchanges
    (BoardBusy naming it) until it goes; one that holds the line keeps a
    shared open out."""
    with darvel.open(ruta, shared=True) as una, darvel.open(ruta, shared=True) as otra:
        assert una.shared
        una.store(0x30, 7)
        assert otra.load(0x30) == 7
        otro = retener(ruta)
        with pytest.raises(darvel.BoardBusy) as e:
            una.load(0x30)
        ocupada = e.value
        assert (ocupada.errno, ocupada.pid, ocupada.request) == (
            errno.EBUSY, otro.pid, ("load", 0x30))
        assert str(ocupada) == (f"línea ocupada en LOAD 0x0030: {ruta} está en uso por el "
                                f"proceso {otro.pid} ({comando(otro.pid)})")
        copia = pickle.loads(pickle.dumps(ocupada))
        assert (str(copia), copia.request) == (str(ocupada), ocupada.request)
        otro.kill()
        otro.wait()
        assert una.load(0x30) == 7
    with darvel.open(ruta):
        with pytest.raises(darvel.BoardBusy) as e:
            darvel.open(ruta, shared=True)
        assert e.value.pid == os.getpid()


@pytest.mark.parametrize("que", ["open", "open-compartida", "intercambio-compartido"])
def test_ctrl_c_en_la_espera_de_la_linea(ruta, retener, que):
    """Ctrl-C while waiting for a line that another program holds (an open,
    or an exchange of a shared board) acts long before the wait would end,
    and leaves the line and the board as they were."""
    espera = 120.0
    b = darvel.open(ruta, shared=True, wait=espera) if que == "intercambio-compartido" else None
    otro = retener(ruta, 10 * espera)
    senal = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    t0 = time.monotonic()
    senal.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            if b is None:
                darvel.open(ruta, wait=espera, shared=que == "open-compartida").close()
            else:
                b.load(0x10)
        tardo = time.monotonic() - t0
    finally:
        senal.join()
    assert tardo < espera / 2
    otro.kill()
    otro.wait()
    if b is not None:
        assert b.load(0x10) == 0
        b.close()
    with darvel.open(ruta, wait=30) as otra:
        assert otra.ping() > 0


@pytest.mark.parametrize("cerrar_en_el_hijo", [True, False], ids=["cerrada", "sin-cerrar"])
def test_en_un_hijo_de_fork(ruta, cerrar_en_el_hijo):
    """A board opened before fork() fails in the child with EBADF, and may
    be closed there; the parent's board goes on, and once the parent closes
    it the line is free while the child lives on, whether or not the child
    closed its copy."""
    b = darvel.open(ruta)
    b.ping()
    lector, escritor = os.pipe()
    adelante, sigue = os.pipe()  # the parent lets the child end
    pid = os.fork()
    if pid == 0:  # the child: only os._exit leaves it
        os.close(sigue)
        estado = 1
        try:
            try:
                b.ping()
            except darvel.BoardError as e:
                estado = 0 if e.errno == errno.EBADF and "fork()" in str(e) else 2
            if cerrar_en_el_hijo:
                b.close()
                with pytest.raises(ValueError, match="board closed"):
                    b.ping()
        except BaseException:
            estado = 3
        os.write(escritor, bytes([estado]))
        select.select([adelante], [], [], 60)
        os._exit(0)
    os.close(escritor)
    os.close(adelante)
    try:
        with os.fdopen(lector, "rb") as f:
            estado = f.read(1)
        assert estado == b"\0"
        assert b.load(0) == 0
        b.close()
        with darvel.open(ruta) as otra:  # the child still lives
            assert otra.load(0) == 0
    finally:
        os.close(sigue)
        os.waitpid(pid, 0)
        b.close()


def test_lineas_de_control(ruta):
    # A pseudo-terminal has no modem lines: control() and reset= say so.
    with pytest.raises(ValueError, match="«X1»"):
        darvel.open(ruta, reset="D0|X1")
    with darvel.open(ruta, no_reset=True) as b:
        with pytest.raises(darvel.BoardError) as e:
            b.control(dtr=False)
        assert e.value.errno == errno.ENOTTY
        with pytest.raises(TypeError):
            b.control(rts=2)
        b.ping()
    with pytest.raises(OSError) as e:
        darvel.open(ruta, reset="D0|W0.01|D1")
    assert e.value.errno == errno.ENOTTY
    with darvel.open(ruta) as b:  # nothing was left open
        b.ping()
