"""Shared fixtures: the package from this source tree, simulated boards with
any options of placa-simulada, and a watch for board programs left running."""

from __future__ import annotations

import contextlib
import os
import sys
import uuid
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

FUENTE = Path(__file__).resolve().parents[1]
if str(FUENTE) not in sys.path:
    sys.path.insert(0, str(FUENTE))

import darvel  # noqa: E402
from darvel import testing  # noqa: E402

assert Path(darvel.__file__).resolve().parent == FUENTE / "darvel", darvel.__file__


@pytest.fixture
def placa() -> Iterator[Callable[..., darvel.Board]]:
    """placa(*opciones) starts placa-simulada with those options and opens it;
    both end with the test."""
    with contextlib.ExitStack() as pila:

        def abrir(*opciones: str) -> darvel.Board:
            ruta = pila.enter_context(testing._arrancar(opciones))
            return pila.enter_context(darvel.open(ruta))

        yield abrir


@pytest.fixture
def marca(monkeypatch: pytest.MonkeyPatch) -> Callable[[], List[int]]:
    """Marks every process started from now on through the environment;
    the function returned lists the marked ones still alive."""
    valor = uuid.uuid4().hex
    monkeypatch.setenv("DARVEL_PRUEBA_MARCA", valor)
    buscado = f"DARVEL_PRUEBA_MARCA={valor}".encode()

    def vivos() -> List[int]:
        pids = []
        for entrada in os.listdir("/proc"):
            if not entrada.isdigit() or int(entrada) == os.getpid():
                continue
            try:
                with open(f"/proc/{entrada}/environ", "rb") as f:
                    entorno = f.read().split(b"\0")
                with open(f"/proc/{entrada}/stat", "rb") as f:
                    zombi = f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
            except OSError:
                continue
            if buscado in entorno and not zombi:
                pids.append(int(entrada))
        return pids

    return vivos
