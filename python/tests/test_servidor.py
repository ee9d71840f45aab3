"""A board served by ``darvel serve``, opened as ``darvel://HOST:PORT``: the
package's calls, ``Board.batch``, and the server's refusals and end as the
package raises them."""

from __future__ import annotations

import errno
import os
import re
import subprocess
import time
from pathlib import Path
from typing import Iterator

import pytest

import darvel
from darvel import testing

DARVEL = Path(os.environ.get("DARVEL_CONSTRUCCION", "../build")) / "src" / "herramienta" / "darvel"


def servir(ruta: str, *opciones: str) -> "tuple[subprocess.Popen, str]":
    """``darvel serve`` on 127.0.0.1 and a free port: the process and its URL."""
    p = subprocess.Popen([str(DARVEL), "serve", "--listen", "127.0.0.1:0", *opciones, ruta],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert p.stderr is not None
    fin = time.monotonic() + 10
    linea = b""
    while time.monotonic() < fin:
        linea = p.stderr.readline()
        m = re.search(rb"sirviendo en (127\.0\.0\.1:\d+)", linea)
        if m:
            return p, "darvel://" + m.group(1).decode()
        if not linea and p.poll() is not None:
            break
    p.kill()
    p.wait(5)
    raise AssertionError(f"darvel serve no arrancó: {linea!r}")


@pytest.fixture
def servida() -> Iterator["tuple[subprocess.Popen, str]"]:
    if not DARVEL.exists():
        pytest.skip(f"no hay {DARVEL}")
    with testing.simulated_board() as ruta:
        p, url = servir(ruta)
        try:
            yield p, url
        finally:
            p.terminate()
            assert p.wait(10) == 0


def test_una_placa_servida_es_como_una_local(servida):
    _, url = servida
    with darvel.open(url) as b:
        assert str(b.id()) == "DV-GENERIC-68HC11E2-BRAMEL-1"
        b.write(0x1000, bytes(range(200)))
        assert b.read(0x1000, 200) == bytes(range(200))
        assert b.ping() > 0


def test_batch(servida):
    _, url = servida
    with darvel.open(url) as b:
        r = b.batch([("store", 0x20, 7), ("load", 0x20), ("ping",), ("id",)])
        assert r[:3] == [None, 7, None]
        assert str(r[3]) == "DV-GENERIC-68HC11E2-BRAMEL-1"
        with pytest.raises(ValueError):
            b.batch([("load", 0x10000)])
        with pytest.raises(ValueError):
            b.batch([("poke", 1)])
        assert b.batch([]) == []


@pytest.mark.parametrize("por_servidor", [False, True], ids=["local", "servida"])
def test_batch_que_falla_a_medias(por_servidor):
    if por_servidor and not DARVEL.exists():
        pytest.skip(f"no hay {DARVEL}")
    # The board answers its first three requests, then nothing.
    with testing._arrancar(["--callar-tras", "3"]) as ruta:
        p, destino = servir(ruta) if por_servidor else (None, ruta)
        try:
            with darvel.open(destino) as b:
                with pytest.raises(darvel.BoardTimeout) as e:
                    b.batch([("load", 1), ("load", 2), ("load", 3), ("load", 4), ("load", 5)])
                assert (e.value.request, e.value.done) == (("load", 4), 3)
                r = b.batch([("ping",), ("load", 6)], stop=False)
                assert all(isinstance(x, darvel.BoardTimeout) for x in r)
                assert [x.done for x in r] == [0, 1]
        finally:
            if p is not None:
                p.terminate()
                p.wait(10)


def test_rechazos_y_fin_del_servidor():
    if not DARVEL.exists():
        pytest.skip(f"no hay {DARVEL}")
    with testing.simulated_board() as ruta:
        p, url = servir(ruta, "--read-only", "--max-clients", "1")
        try:
            with darvel.open(url) as b:
                assert b.load(0) == 0
                with pytest.raises(darvel.BoardError) as e:
                    b.store(0, 1)
                assert e.value.errno == errno.EACCES
                with pytest.raises(darvel.BoardBusy):
                    darvel.open(url)
                p.kill()
                p.wait(10)
                with pytest.raises(darvel.BoardError) as e:
                    b.ping()
                assert e.value.errno == errno.EPIPE
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(10)
