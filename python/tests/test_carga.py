"""Loading of the library, each time in a fresh interpreter."""

from __future__ import annotations

import ctypes.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

FUENTE = Path(__file__).resolve().parents[1]


def importar(entorno: dict, pythonpath: Path = FUENTE) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "DARVEL_LIB"}
    env.update(entorno, PYTHONPATH=str(pythonpath))
    return subprocess.run(
        [sys.executable, "-c", "import darvel; print(darvel._biblioteca.lib._name)"],
        env=env, cwd=pythonpath, capture_output=True, text=True, timeout=60,
    )


def test_darvel_lib_manda():
    r = importar({"DARVEL_LIB": os.environ["DARVEL_LIB"]})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == os.environ["DARVEL_LIB"]


@pytest.mark.parametrize("clase", ["no existe", "texto", "otra biblioteca"])
def test_darvel_lib_equivocada(tmp_path, clase):
    if clase == "no existe":
        ruta = tmp_path / "libdarvelh.so.1"
    elif clase == "texto":
        ruta = tmp_path / "libdarvelh.so.1"
        ruta.write_text("no soy una biblioteca\n")
    else:
        ruta = Path(_libc())  # a real shared library without the calls
    r = importar({"DARVEL_LIB": str(ruta)})
    assert r.returncode != 0
    assert "ImportError" in r.stderr
    assert f"DARVEL_LIB ({ruta})" in r.stderr
    if clase == "otra biblioteca":
        assert "no es libdarvelh" in r.stderr


def _libc() -> str:
    nombre = ctypes.util.find_library("c")
    assert nombre
    return nombre


def test_sin_biblioteca(tmp_path):
    if ctypes.util.find_library("darvelh"):
        pytest.skip("hay una libdarvelh instalada en el sistema")
    shutil.copytree(FUENTE / "darvel", tmp_path / "darvel")
    r = importar({"LD_LIBRARY_PATH": ""}, pythonpath=tmp_path)
    assert r.returncode != 0
    assert "ImportError" in r.stderr
    for probado in ("junto al paquete", str(tmp_path / "darvel" / "libdarvelh.so.1"),
                    "cargador del sistema (libdarvelh.so.1)", "DARVEL_LIB"):
        assert probado in r.stderr


def test_biblioteca_junto_al_paquete(tmp_path):
    shutil.copytree(FUENTE / "darvel", tmp_path / "darvel")
    junto = tmp_path / "darvel" / "libdarvelh.so.1"
    shutil.copy(os.environ["DARVEL_LIB"], junto)
    r = importar({}, pythonpath=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(junto)
