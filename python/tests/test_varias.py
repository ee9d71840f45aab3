"""Several boards in one program: three at once from several threads each,
limits per board, the library's reason of each failure, close while other
threads call, and a board over TCP through ser2net."""

from __future__ import annotations

import contextlib
import errno
import os
import pickle
import select
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

import darvel
from darvel import testing


class PlacaTardia:
    """A board on a pseudo-terminal of this process that answers each PING
    `retraso` seconds late; colgar() hangs the line up."""

    def __init__(self, retraso: float) -> None:
        self._maestro, self._esclavo = os.openpty()
        self.ruta = os.ttyname(self._esclavo)
        self._retraso = retraso
        self._fin = threading.Event()
        self._hilo = threading.Thread(target=self._servir, daemon=True)
        self._hilo.start()

    def _servir(self) -> None:
        while not self._fin.is_set():
            listos, _, _ = select.select([self._maestro], [], [], 0.05)
            if not listos:
                continue
            try:
                peticion = os.read(self._maestro, 64)
            except OSError:
                return
            for _ in range(peticion.count(b"P")):
                if self._fin.wait(self._retraso):
                    return
                os.write(self._maestro, b"O")

    def colgar(self) -> None:
        self._fin.set()
        self._hilo.join(10)
        if self._maestro >= 0:
            os.close(self._maestro)
            self._maestro = -1

    def cerrar(self) -> None:
        self.colgar()
        os.close(self._esclavo)


@pytest.fixture
def tardia() -> Iterator[Callable[[float], PlacaTardia]]:
    placas: List[PlacaTardia] = []

    def nueva(retraso: float) -> PlacaTardia:
        placas.append(PlacaTardia(retraso))
        return placas[-1]

    yield nueva
    for p in placas:
        p.cerrar()


@pytest.fixture
def simuladas() -> Iterator[Callable[..., str]]:
    """simuladas(*opciones): the path of a new placa-simulada; all end with
    the test."""
    with contextlib.ExitStack() as pila:
        yield lambda *opciones: pila.enter_context(testing._arrancar(opciones))


def en_hilos(trabajos: List[Callable[[], None]]) -> List[BaseException]:
    """Runs each job in its own thread, all at once; the exceptions raised."""
    fallos: List[BaseException] = []
    salida = threading.Barrier(len(trabajos))

    def correr(trabajo: Callable[[], None]) -> None:
        try:
            salida.wait()
            trabajo()
        except BaseException as e:  # collected, so that no thread hides it
            fallos.append(e)

    hilos = [threading.Thread(target=correr, args=(t,)) for t in trabajos]
    for h in hilos:
        h.start()
    for h in hilos:
        h.join(120)
    assert not any(h.is_alive() for h in hilos)
    return fallos


IDENTIDADES = [(0x20, 0x10, 0x11), (0x10, 0x30, 0x05), (0x40, 0x20, 0x1F)]


def test_tres_placas_a_la_vez(simuladas):
    """Four threads on each of three boards, all at once: each answer comes
    from its own board (its own identity, its own memory)."""
    with contextlib.ExitStack() as pila:
        placas = [pila.enter_context(darvel.open(simuladas("--id", ",".join(f"{c:x}" for c in i))))
                  for i in IDENTIDADES]

        # What each thread wrote, by board and thread.
        esperado = [[bytearray(32) for _ in range(4)] for _ in placas]

        def trabajo(n: int, k: int) -> Callable[[], None]:
            b, mio = placas[n], esperado[n][k]

            def hacer() -> None:
                base = 0x3000 + 32 * k  # the same addresses on every board
                for v in range(30):
                    mio[v] = (n * 100 + k * 10 + v) & 0xFF
                    b.store(base + v, mio[v])
                    assert b.load(base + v) == mio[v]
                    if v % 10 == 0:
                        assert b.id()[:3] == IDENTIDADES[n]
                        mio[:] = bytes((n * 50 + k + i) & 0xFF for i in range(32))
                        b.write(base, mio)
                        assert b.read(base, 32) == mio

            return hacer

        assert en_hilos([trabajo(n, k) for n in range(3) for k in range(4)]) == []
        for b, suyo in zip(placas, esperado):
            assert b.read(0x3000, 128) == b"".join(suyo)


def test_limite_por_placa(tardia):
    """Two boards that answer 0.2 s late, open at once: the one with the
    longer limit gets its answer, the other times out at its own."""
    paciente = darvel.open(tardia(0.2).ruta, timeout=0.5)
    corta = darvel.open(tardia(0.2).ruta)
    with paciente, corta:
        assert (paciente.timeout, corta.timeout) == (0.5, 0.1)
        assert paciente.ping() >= 0.2
        with pytest.raises(darvel.BoardTimeout) as e:
            corta.ping()
        assert e.value.errno == errno.ETIMEDOUT
        assert str(e.value) == "sin respuesta a PING en 100 ms"
        assert paciente.ping() >= 0.2


def test_pausa_por_placa(simuladas):
    """A wrong answer takes the board's own settle, not the other's."""
    larga = darvel.open(simuladas("--mal"), settle=1.5)
    corta = darvel.open(simuladas("--mal"), settle=0)
    with larga, corta:
        duraciones = {}
        for nombre, b in (("larga", larga), ("corta", corta)):
            t0 = time.monotonic()
            with pytest.raises(darvel.BoardError):
                b.load(0)
            duraciones[nombre] = time.monotonic() - t0
    assert duraciones["larga"] >= 1.5 > duraciones["corta"]


def sin_respuesta(simuladas, tardia):
    return darvel.open(simuladas("--silencio"))


def respuesta_mala(simuladas, tardia):
    return darvel.open(simuladas("--mal"), settle=0)


def linea_colgada(simuladas, tardia):
    placa = tardia(0)
    b = darvel.open(placa.ruta)
    placa.colgar()
    return b


@pytest.mark.parametrize(
    "preparar, clase, numero, mensaje",
    [
        (sin_respuesta, darvel.BoardTimeout, errno.ETIMEDOUT,
         "sin respuesta a LOAD 0x0010 en 100 ms"),
        (respuesta_mala, darvel.BoardError, errno.EBADMSG,
         "respuesta inesperada 0x3F a LOAD 0x0010"),
        (linea_colgada, darvel.BoardError, errno.EPIPE,
         "la línea se cerró (¿se desconectó el adaptador?) en LOAD 0x0010"),
    ],
    ids=["sin-respuesta", "respuesta-mala", "colgada"],
)
def test_la_razon_de_cada_fallo(simuladas, tardia, preparar, clase, numero, mensaje):
    with preparar(simuladas, tardia) as b:
        with pytest.raises(darvel.BoardError if clase is darvel.BoardError else clase) as e:
            b.load(0x10)
    fallo = e.value
    assert (type(fallo), fallo.errno, str(fallo)) == (clase, numero, mensaje)
    assert (fallo.request, fallo.done) == (("load", 0x10), None)
    copia = pickle.loads(pickle.dumps(fallo))
    assert (type(copia), copia.errno, str(copia), copia.request) == (
        clase, numero, mensaje, fallo.request)


def test_cerrar_mientras_otros_llaman(simuladas):
    """Threads calling on a board that closes end with ValueError, never a
    BoardError, and none reaches the board opened right after it (whose
    byte at 0x40 is 0xAA, where the closed one has 0)."""
    a, b = simuladas(), simuladas()
    with darvel.open(b) as otra:
        otra.store(0x40, 0xAA)
    for vuelta in range(20):
        vieja = darvel.open(a)
        en_marcha = threading.Barrier(9)
        fallos: List[BaseException] = []
        leidos = set()

        def usar() -> None:
            leidos.add(vieja.load(0x40))
            en_marcha.wait()  # all of them calling when the board closes
            try:
                while True:
                    leidos.add(vieja.load(0x40))
            except BaseException as e:
                fallos.append(e)

        hilos = [threading.Thread(target=usar) for _ in range(8)]
        for h in hilos:
            h.start()
        en_marcha.wait()
        vieja.close()
        with darvel.open(b) as nueva:
            for h in hilos:
                h.join(60)
            assert nueva.load(0x40) == 0xAA
        assert not any(h.is_alive() for h in hilos)
        assert [(type(e), str(e)) for e in fallos] == [(ValueError, "board closed")] * 8, vuelta
        assert leidos <= {0}, vuelta


@pytest.mark.parametrize("tras_otra", [False, True], ids=["libre", "tras-otra"])
def test_ctrl_c_al_tomar_el_turno_no_lo_pierde(simuladas, monkeypatch, tras_otra):
    """A KeyboardInterrupt as soon as a call has its turn (free, or handed
    over by the call before it) hands the turn on: later calls and close()
    go on."""
    b = darvel.open(simuladas("--silencio"), timeout=0.3)

    def ping() -> None:
        with contextlib.suppress(darvel.BoardTimeout):
            b.ping()

    antes = None
    if tras_otra:  # another thread's call holds the turn meanwhile
        antes = threading.Thread(target=ping, daemon=True)
        antes.start()
        fin = time.monotonic() + 30
        while not b._turnos.ocupada and time.monotonic() < fin:
            time.sleep(0.001)
    tomar = darvel.Board._tomar

    def interrumpida(self: darvel.Board, *argumentos: object) -> int:
        tomar(self, *argumentos)
        raise KeyboardInterrupt

    with monkeypatch.context() as m:
        m.setattr(darvel.Board, "_tomar", interrumpida)
        with pytest.raises(KeyboardInterrupt):
            b.ping()
    # Daemons: a lost turn leaves them waiting for good.
    despues = [threading.Thread(target=ping, daemon=True),
               threading.Thread(target=b.close, daemon=True)]
    for h in despues:
        h.start()
        h.join(30)
    if antes is not None:
        antes.join(30)
    assert not any(h.is_alive() for h in [antes, *despues] if h is not None)
    assert b.closed


def puerto_libre() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def acepta(puerto: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", puerto), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.mark.skipif(shutil.which("ser2net") is None, reason="ser2net no está instalado")
def test_por_tcp_con_ser2net(simuladas, tmp_path: Path):
    """tcp://HOST:PORT straight to ser2net's port; its end is a hang-up."""
    puerto = puerto_libre()
    (tmp_path / "ser2net.yaml").write_text(
        "%YAML 1.1\n---\n"
        "connection: &placa\n"
        f"  accepter: tcp(nodelay=true),127.0.0.1,{puerto}\n"
        f"  connector: serialdev,{simuladas()},9600n81,local\n"
        "  options:\n"
        "    kickolduser: true\n"
        "    chardelay: false\n")
    with (tmp_path / "ser2net.log").open("wb") as registro:
        servidor = subprocess.Popen(
            ["ser2net", "-n", "-d", "-u", "-c", str(tmp_path / "ser2net.yaml"),
             "-P", str(tmp_path / "ser2net.pid")],
            stdout=registro, stderr=subprocess.STDOUT)
    try:
        fin = time.monotonic() + 20
        while not acepta(puerto):
            assert servidor.poll() is None and time.monotonic() < fin, (
                (tmp_path / "ser2net.log").read_text())
            time.sleep(0.05)
        with darvel.open(f"tcp://127.0.0.1:{puerto}", timeout=1) as b:
            assert b.device == f"tcp://127.0.0.1:{puerto}"
            assert str(b.id()) == "DV-GENERIC-68HC11E2-BRAMEL-1"
            datos = bytes(range(40))
            assert en_hilos([lambda k=k: b.write(0x100 + 10 * k, datos[10 * k:10 * k + 10])
                             for k in range(4)]) == []
            assert b.read(0x100, 40) == datos
            servidor.terminate()
            servidor.wait(20)
            with pytest.raises(darvel.BoardError) as e:
                b.ping()
            assert e.value.errno == errno.EPIPE
    finally:
        servidor.kill()
        servidor.wait()
