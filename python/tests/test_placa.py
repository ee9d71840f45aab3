"""Board against the simulated board: every call, every failure, ranges,
closing, and 16 threads on one board."""

from __future__ import annotations

import errno
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import darvel
from darvel import testing

GENERICA = darvel.Identity(0x20, 0x10, 0x11, "GENERIC", "68HC11E2", "BRAMEL", 1)


def test_servicios(placa):
    b = placa()
    t = b.ping()
    assert isinstance(t, float) and 0 < t < 1
    ident = b.id()
    assert ident == GENERICA
    assert str(ident) == "DV-GENERIC-68HC11E2-BRAMEL-1"
    assert b.load(0x1234) == 0
    for valor in (0x00, 0x7F, 0x80, 0xFF):  # 0x80 and up: not sign-extended
        b.store(0x1234, valor)
        assert b.load(0x1234) == valor


@pytest.mark.parametrize(
    "codigos, nombres",
    [
        ((0x20, 0x10, 0x11), ("GENERIC", "68HC11E2", "BRAMEL")),
        ((0x10, 0x30, 0x05), ("NULL", "P16F876", "USER")),
        ((0x40, 0x20, 0x1F), ("QUIRB", "68HC08", "KESTOR")),
        ((0x00, 0x40, 0x11), ("XXXX", "XXXX", "XXX")),
        ((0x30, 0x10, 0x21), ("TALOSK", "68HC11E2", "XXX")),
    ],
)
def test_nombres(codigos, nombres):
    assert darvel.names(*codigos) == nombres


def test_identidad_de_otra_placa():
    with testing.simulated_board(id=(0x40, 0x20, 0x1F)) as ruta, darvel.open(ruta) as b:
        ident = b.id()
    assert ident == darvel.Identity(0x40, 0x20, 0x1F, "QUIRB", "68HC08", "KESTOR", 15)
    assert str(ident) == "DV-QUIRB-68HC08-KESTOR-15"


def test_placa_a_ritmo_de_linea():
    with testing.simulated_board(paced=True) as ruta, darvel.open(ruta) as b:
        # PING's request and answer cross a 9600-baud line: 1 ms each at least.
        assert b.ping() >= 0.002
        assert b.read(0, 4) == bytes(4)


def test_ida_y_vuelta(placa):
    b = placa()
    azar = random.Random(11)
    datos = bytes(azar.randrange(256) for _ in range(300))
    b.write(0x4000, datos)
    assert b.read(0x4000, 300) == datos
    # The last bytes of the memory, each accepted form of data, no check.
    b.write(0xFFFC, bytearray(b"\xfe\xff\x00\x01"))
    assert b.read(0xFFFC, 4) == b"\xfe\xff\x00\x01"
    b.write(0x10, memoryview(b"ab"), verify=False)
    b.write(0x12, [0x63, 0x64])
    assert b.read(0x10, 4) == b"abcd"
    assert b.read(0x10, 0) == b""
    b.write(0xFFFF, b"")


# Each call must be refused before a request goes out: on a silent board a
# request would end in BoardTimeout instead.
RECHAZADAS = {
    "load(-1)": lambda b: b.load(-1),
    "load(0x10000)": lambda b: b.load(0x10000),
    "load(1.0)": lambda b: b.load(1.0),
    "load('1')": lambda b: b.load("1"),
    "load(True)": lambda b: b.load(True),
    "store(0, 256)": lambda b: b.store(0, 256),
    "store(0, -1)": lambda b: b.store(0, -1),
    "store(0x10000, 0)": lambda b: b.store(0x10000, 0),
    "read(0xFFFF, 2)": lambda b: b.read(0xFFFF, 2),
    "read(0, -1)": lambda b: b.read(0, -1),
    "read(0, 0x10001)": lambda b: b.read(0, 0x10001),
    "read(0x10000, 0)": lambda b: b.read(0x10000, 0),
    "write(0xFFFF, b'ab')": lambda b: b.write(0xFFFF, b"ab"),
    "write(0, [1, 300])": lambda b: b.write(0, [1, 300]),
    "write(0, 'ab')": lambda b: b.write(0, "ab"),
    "write(0, 5)": lambda b: b.write(0, 5),
    "names(256, 0, 0)": lambda b: darvel.names(256, 0, 0),
    "names(0, 0, -1)": lambda b: darvel.names(0, 0, -1),
}


def test_rechazadas_antes_de_enviar(placa):
    b = placa("--silencio")
    for nombre, llamada in RECHAZADAS.items():
        with pytest.raises(ValueError):
            llamada(b)
            pytest.fail(f"{nombre} no se rechazó")


def _servicios():
    """The rows of the protocol table (src/libdarvel/dv-protocolo.h), each
    as its Board method and arguments: 0x1000 where the row takes an
    address, 7 where it takes a value."""
    tabla = Path(__file__).resolve().parents[2] / "src" / "libdarvel" / "dv-protocolo.h"
    filas = re.findall(r'\{"(\w+)", \'.\', \d+, (\d+), (\d+),', tabla.read_text(encoding="utf-8"))
    assert len(filas) >= 4, f"no rows found in {tabla}"
    return [(n.lower(), ([0x1000] if d != "0" else []) + ([7] if v != "0" else []))
            for n, d, v in filas]


SERVICIOS = _servicios()

# call, request carried by the exception, bytes done (None: not counted):
# every service's method, then the calls made of several.
LLAMADAS = [
    (lambda b, m=m, a=a: getattr(b, m)(*a), (m, *a), None) for m, a in SERVICIOS
] + [
    (lambda b: b.read(0x1000, 3), ("read", 0x1000, 3), 0),
    (lambda b: b.write(0x1000, b"xyz"), ("write", 0x1000, 3), 0),
]


def test_cada_servicio_tiene_su_llamada_y_su_metodo(placa):
    from darvel import _biblioteca

    b = placa()
    for metodo, argumentos in SERVICIOS:
        assert f"dv_linea_{metodo}" in _biblioteca._PROTOTIPOS, metodo
        assert (getattr(darvel.Board, metodo).__doc__ or "").strip(), metodo
        getattr(b, metodo)(*argumentos)


def test_sin_respuesta(placa):
    b = placa("--silencio")
    for llamada, peticion, hechos in LLAMADAS:
        with pytest.raises(darvel.BoardTimeout) as e:
            llamada(b)
        assert isinstance(e.value, TimeoutError)
        assert (e.value.request, e.value.done) == (peticion, hechos)


def test_respuesta_mala(placa):
    b = placa("--mal")
    for llamada, peticion, hechos in LLAMADAS:
        with pytest.raises(darvel.BoardError) as e:
            llamada(b)
        assert type(e.value) is darvel.BoardError
        assert isinstance(e.value, OSError) and not isinstance(e.value, TimeoutError)
        assert (e.value.request, e.value.done) == (peticion, hechos)


@pytest.mark.parametrize(
    "callar_tras, llamada, peticion, hechos",
    [
        # Three LOADs answered, the fourth not.
        (3, lambda b: b.read(0x100, 10), ("read", 0x100, 10), 3),
        # STORE and LOAD per byte: the third byte's LOAD gets no answer.
        (5, lambda b: b.write(0x100, b"abcdef"), ("write", 0x100, 6), 2),
        (5, lambda b: b.write(0x100, b"abcdef", verify=False), ("write", 0x100, 6), 5),
    ],
)
def test_falla_a_medias(placa, callar_tras, llamada, peticion, hechos):
    b = placa("--callar-tras", str(callar_tras))
    with pytest.raises(darvel.BoardTimeout) as e:
        llamada(b)
    assert (e.value.request, e.value.done) == (peticion, hechos)


def test_verificacion(placa):
    b = placa("--rom", "1000,10ff")
    with pytest.raises(darvel.VerifyError) as e:
        b.write(0x0FFE, b"\x01\x02\x03\x04")
    v = e.value
    assert isinstance(v, darvel.BoardError)
    assert (v.address, v.written, v.read_back) == (0x1000, 0x03, 0x00)
    assert (v.request, v.done) == (("write", 0x0FFE, 4), 2)
    assert b.read(0x0FFE, 2) == b"\x01\x02"
    b.write(0x1000, b"\x05", verify=False)  # not checked, so not noticed


def test_cerrar_y_volver_a_abrir():
    with testing.simulated_board() as ruta:
        b = darvel.open(ruta)
        with pytest.raises(darvel.BoardBusy) as e:  # its own line, held by b
            darvel.open(ruta)
        assert e.value.pid == os.getpid()
        with b:
            assert not b.closed
        assert b.closed
        b.close()  # a second close does nothing
        for llamada, _, _ in LLAMADAS:
            with pytest.raises(ValueError, match="^board closed$"):
                llamada(b)
        # The line is free again: a new board is served.
        with darvel.open(ruta) as otra:
            assert otra.load(0x1000) == 0


@pytest.mark.parametrize(
    "ruta, numero",
    [("/no/existe/tty", errno.ENOENT), ("/dev/null", errno.ENOTTY)],
)
def test_dispositivo_que_no_abre(ruta, numero):
    with pytest.raises(OSError) as e:
        darvel.open(ruta)
    assert (e.value.errno, e.value.filename) == (numero, ruta)
    assert type(e.value) is not darvel.BoardError


def test_dieciseis_hilos(placa):
    """Each thread owns 16 addresses and checks that every answer is its own."""
    b = placa()
    vueltas = 40
    fallos = []
    salida = threading.Barrier(16)

    def trabajar(k: int) -> None:
        base = 0x2000 + 16 * k
        try:
            salida.wait()
            for v in range(vueltas):
                valor = (k * 16 + v) & 0xFF
                b.store(base + v % 16, valor)
                assert b.load(base + v % 16) == valor
                if v % 8 == 0:
                    assert b.id() == GENERICA
                    b.ping()
                    bloque = bytes((k + i + v) & 0xFF for i in range(16))
                    b.write(base, bloque)
                    assert b.read(base, 16) == bloque
        except BaseException as e:  # collected, so that no thread hides it
            fallos.append((k, e))

    hilos = [threading.Thread(target=trabajar, args=(k,)) for k in range(16)]
    for h in hilos:
        h.start()
    for h in hilos:
        h.join(120)
    assert not any(h.is_alive() for h in hilos)
    assert fallos == []
    for k in range(16):
        assert b.read(0x2000 + 16 * k, 16) != bytes(16)


def test_placa_parada_aunque_falle(marca):
    with pytest.raises(KeyError):
        with testing.simulated_board() as ruta:
            assert marca() != []
            raise KeyError(ruta)
    assert marca() == []


# Starts a board from a thread that then ends, checks that it still serves,
# and waits with it open until it is killed.
PADRE = """
import threading, time
import darvel
from darvel import testing
tablero = testing.simulated_board()
hilo = threading.Thread(target=lambda: rutas.append(tablero.__enter__()))
rutas = []
hilo.start()
hilo.join()
time.sleep(0.5)
with darvel.open(rutas[0]) as b:
    b.ping()
print(rutas[0], flush=True)
time.sleep(300)
"""


def test_placa_muere_con_su_padre(marca):
    padre = subprocess.Popen([sys.executable, "-c", PADRE], stdout=subprocess.PIPE, text=True)
    try:
        assert padre.stdout.readline().startswith("/dev/")
        assert len(marca()) == 2  # the parent and its board
        padre.kill()
        padre.wait()
        fin = time.monotonic() + 20
        while marca() and time.monotonic() < fin:
            time.sleep(0.05)
        assert marca() == []
    finally:
        padre.kill()
        padre.wait()
        padre.stdout.close()
        for pid in marca():
            os.kill(pid, signal.SIGKILL)


def test_documentado():
    publicos = [getattr(darvel, n) for n in darvel.__all__]
    publicos += [testing.simulated_board, darvel, testing]
    publicos += [getattr(darvel.Board, n) for n in dir(darvel.Board) if not n.startswith("_")]
    for objeto in publicos:
        assert (objeto.__doc__ or "").strip(), objeto
