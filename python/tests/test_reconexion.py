"""A device that is not there yet (open's wait) and a line that hangs up and
comes back (reconnect): a simulated board reached through a socat
pseudo-terminal whose link is the device, socat stopped part way and started
again on the same link."""

from __future__ import annotations

import contextlib
import errno
import os
import random
import select
import shutil
import subprocess
import tempfile
import threading
import time
import tty
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

import darvel
from darvel import testing

pytestmark = pytest.mark.skipif(shutil.which("socat") is None,
                                reason="socat no está instalado (paquete socat)")

# Generous bounds on waits, so that a fault fails instead of hanging.
LIMITE = 30.0


def _esperar(condicion, limite: float = LIMITE) -> bool:
    fin = time.monotonic() + limite
    while not condicion():
        if time.monotonic() > fin:
            return False
        time.sleep(0.01)
    return True


class Enlace:
    """socat between the board's pseudo-terminal and a new one whose link is
    ``ruta``: stopping it hangs the line up and removes the link."""

    def __init__(self, esclavo: str, ruta: Path) -> None:
        self.esclavo, self.ruta = esclavo, ruta
        self._socat: Optional[subprocess.Popen] = None
        self.arrancado = threading.Event()  # started again after a stop
        self.corte: Optional[threading.Timer] = None

    def arrancar(self) -> None:
        self._socat = testing._lanzador.popen(
            ["socat", f"pty,link={self.ruta},raw,echo=0", f"FILE:{self.esclavo},raw,echo=0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert _esperar(self.ruta.exists), "socat no hizo su enlace"

    def parar(self) -> None:
        if self._socat is not None:
            self._socat.terminate()
            self._socat.wait()
            self._socat = None

    def cortar(self, tras: float, vuelta: Optional[float]) -> None:
        """In ``tras`` seconds stops socat and, ``vuelta`` seconds after
        that, starts it again (never for None)."""

        def hacer() -> None:
            self.parar()
            if vuelta is not None:
                time.sleep(vuelta)
                self.arrancar()
                self.arrancado.set()

        self.corte = threading.Timer(tras, hacer)
        self.corte.start()


@pytest.fixture
def carpeta() -> Iterator[Path]:
    with tempfile.TemporaryDirectory(prefix="darvel-reconexion-") as c:
        yield Path(c)


@pytest.fixture
def enlace(carpeta: Path) -> Iterator[Enlace]:
    """A paced board (each exchange takes a real line's time, so that a
    loop is surely cut part way) behind socat."""
    with testing._arrancar(["--linea-9600"]) as esclavo:
        e = Enlace(esclavo, carpeta / "tty")
        e.arrancar()
        try:
            yield e
        finally:
            if e.corte is not None:  # a restart in flight, before its board ends
                e.corte.join()
            e.parar()


def test_espera_a_un_dispositivo_que_aun_no_esta(carpeta):
    ruta = carpeta / "placa"
    with pytest.raises(FileNotFoundError):
        darvel.open(ruta)  # no wait: at once
    with contextlib.ExitStack() as pila:
        placa = threading.Timer(
            0.5, lambda: pila.enter_context(testing._arrancar(["--enlace", str(ruta)])))
        placa.start()
        pila.callback(placa.join)
        with darvel.open(ruta, wait=LIMITE) as b:
            assert str(b.id()) == "DV-GENERIC-68HC11E2-BRAMEL-1"


DATOS = bytes(random.Random(16).randrange(256) for _ in range(300))
DIR = 0x4000


def _cargar(b: darvel.Board) -> bytes:
    return bytes(b.load(DIR + i) for i in range(len(DATOS)))


def _escribir(b: darvel.Board) -> bytes:
    b.write(DIR, DATOS)  # STORE and its LOAD of verification, byte by byte
    return b.read(DIR, len(DATOS))


@pytest.mark.parametrize("hacer", [_cargar, _escribir])
def test_reconexion_rehace_la_peticion_cortada(enlace, hacer):
    with darvel.open(enlace.ruta, low_latency=False, reconnect=5) as b:
        if hacer is _cargar:
            b.write(DIR, DATOS, verify=False)
        enlace.cortar(0.5, 1.0)
        assert hacer(b) == DATOS
        # It did run across the cut: the line came back before the end.
        assert enlace.arrancado.is_set()
        assert b.device == str(enlace.ruta)


@pytest.mark.parametrize("hacer, peticion", [(_cargar, "load"), (_escribir, "write")])
def test_sin_reconexion_el_corte_es_epipe(enlace, hacer, peticion):
    with darvel.open(enlace.ruta) as b:
        enlace.cortar(0.5, None)
        with pytest.raises(darvel.BoardError) as e:
            hacer(b)
    assert e.value.errno == errno.EPIPE
    assert e.value.request[0] == peticion
    assert "la línea se cerró" in str(e.value) and "volvió" not in str(e.value)


@pytest.mark.parametrize("respuesta", [b"L", b"?"], ids=["corta", "otro-byte"])
def test_reconexion_tras_una_respuesta_a_medias(carpeta, respuesta):
    """A board that goes away part way through its answer (a short answer or
    a stray byte, then the hang-up while the line settles) hung up the line:
    reconnect takes over on the board that comes back."""
    ruta = carpeta / "tty"
    maestro, esclavo = os.openpty()
    tty.setraw(esclavo)
    os.symlink(os.ttyname(esclavo), ruta)
    with contextlib.ExitStack() as pila:
        pila.callback(os.close, esclavo)
        otra = pila.enter_context(testing._arrancar([]))
        with darvel.open(otra) as b:
            b.store(DIR, 0x5A)

        def irse() -> None:
            try:
                if select.select([maestro], [], [], LIMITE)[0]:
                    os.read(maestro, 16)
                    os.write(maestro, respuesta)
                    time.sleep(0.3)  # past the answer's limit, within the settle
                    enlace = carpeta / "nuevo"
                    os.symlink(otra, enlace)
                    os.replace(enlace, ruta)
            finally:
                os.close(maestro)

        b = pila.enter_context(darvel.open(ruta, low_latency=False, reconnect=LIMITE))
        hilo = threading.Thread(target=irse)
        hilo.start()
        pila.callback(hilo.join)
        assert b.load(DIR) == 0x5A


def test_reconexion_que_no_vuelve_a_tiempo(enlace):
    with darvel.open(enlace.ruta, reconnect=0.3) as b:
        enlace.parar()
        for _ in range(2):  # the next call looks for it again
            with pytest.raises(darvel.BoardError) as e:
                b.ping()
            assert e.value.errno == errno.EPIPE
            assert "no volvió en 0.3 s" in str(e.value)
        enlace.arrancar()
        assert b.ping() > 0


def test_cerrar_durante_la_reconexion(enlace):
    """The call waiting for the line and those queued behind it end with
    "board closed" as soon as close() begins."""
    b = darvel.open(enlace.ruta, reconnect=600)
    enlace.parar()
    resultados: List[BaseException] = []

    def llamar() -> None:
        try:
            b.load(DIR)
        except BaseException as e:  # noqa: B902 - every outcome is checked
            resultados.append(e)

    # Daemons: a fault leaves them waiting for the whole reconnection.
    hilos = [threading.Thread(target=llamar, daemon=True) for _ in range(3)]
    for h in hilos:
        h.start()
    assert _esperar(lambda: b._linea is None and len(b._turnos.esperan) == 2)
    cierre = threading.Thread(target=b.close, daemon=True)
    cierre.start()
    for h in [cierre, *hilos]:
        h.join(LIMITE)
    assert not any(h.is_alive() for h in [cierre, *hilos])
    assert [str(r) for r in resultados] == ["board closed"] * 3
    assert all(type(r) is ValueError for r in resultados)
    # Nothing is left open: another program has the device back.
    enlace.arrancar()
    with darvel.open(enlace.ruta) as otra:
        assert otra.ping() > 0


def _ajustes(b: darvel.Board):
    from darvel import _biblioteca

    a = _biblioteca.Ajustes.nuevos()
    assert _biblioteca.lib.dv_linea_ajustes(b._linea, a) == 1
    return a.respuesta_ms, a.pausa_ms, a.espera_ms


def test_la_linea_que_vuelve_tiene_los_ajustes_de_la_placa(enlace):
    with darvel.open(enlace.ruta, low_latency=False, reconnect=5, timeout=0.3, settle=0.05,
                     shared=True, wait=2) as b:
        primera = b._linea
        assert _ajustes(b) == (300, 50, 100)
        enlace.cortar(0.2, 0.5)
        fin = time.monotonic() + LIMITE
        while not enlace.arrancado.is_set() and time.monotonic() < fin:
            b.ping()
        b.ping()
        assert b._linea != primera
        assert _ajustes(b) == (300, 50, 100)
