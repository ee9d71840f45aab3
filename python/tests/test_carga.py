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


def test_ajustes_como_los_describe_la_biblioteca():
    """Ajustes is laid out from the library's description of the C record
    (which the library's own test holds to its header): no field by hand."""
    import ctypes

    from darvel import _biblioteca

    describir = _biblioteca._describir(_biblioteca.lib)
    descritos = []
    while True:
        nombre, desplazamiento = describir(len(descritos))
        if nombre is None:
            break
        descritos.append((nombre, desplazamiento))
    assert [n for n, _ in descritos][:3] == ["respuesta_ms", "pausa_ms", "espera_ms"]
    assert _biblioteca.Ajustes._fields_ == [("tam", ctypes.c_size_t)] + [
        (n, ctypes.c_int) for n, _ in descritos]
    assert [(n, getattr(_biblioteca.Ajustes, n).offset) for n, _ in descritos] == descritos
    assert ctypes.sizeof(_biblioteca.Ajustes) == desplazamiento
    with pytest.raises(AttributeError):
        _biblioteca.Ajustes.nuevos(respuesta=1)


@pytest.mark.parametrize("campos, tam, bien", [
    ([("a", 8), ("b", 12)], 16, True),
    ([("a", 8), ("b", 16)], 24, False),  # b is not an int after a
    ([("a", 8)], 40, False),  # the record is longer than its fields
    ([("a", 4)], 8, False),  # a over tam
])
def test_una_descripcion_que_ctypes_no_sigue_no_se_carga(campos, tam, bien):
    from darvel import _biblioteca

    def describir(i):
        return campos[i] if i < len(campos) else (None, tam)

    if bien:
        assert [n for n, _ in _biblioteca._campos_de_ajustes(describir)] == ["tam", "a", "b"]
    else:
        with pytest.raises(OSError, match="dv_linea_ajustes_t"):
            _biblioteca._campos_de_ajustes(describir)
