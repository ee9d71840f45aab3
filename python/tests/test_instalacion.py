"""The package as a user gets it: pip-installed into a fresh virtual
environment, or installed by CMake with the library and the board program
beside it.  Each copy pings a simulated board, and a user's test file in a
folder of its own gets the fixture through the installed entry point; where
the library cannot be found, pytest still runs the tests that do not use
the fixture."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Tuple

import pytest

FUENTE = Path(__file__).resolve().parents[1]

USUARIO = '''
import darvel

def test_con_placa(simulated_board):
    with darvel.open(simulated_board) as b:
        assert str(b.id()) == "DV-GENERIC-68HC11E2-BRAMEL-1"
        b.write(0x1000, b"ok")
        assert b.read(0x1000, 2) == b"ok"

def test_que_falla(simulated_board):
    with darvel.open(simulated_board) as b:
        assert b.load(0x1000) == 1, "falla a propósito"
'''

SIN_BIBLIOTECA = '''
def test_ajeno():
    assert 1 + 1 == 2

def test_con_placa(simulated_board):
    pass
'''

PRUEBA_RAPIDA = '''
import darvel, darvel.testing
with darvel.testing.simulated_board() as d, darvel.open(d) as b:
    assert b.ping() > 0
    print(darvel.__file__)
    print(darvel._biblioteca.lib._name)
    print(darvel.testing._buscar_programa())
    print(b.id())
'''


def correr(orden, entorno: Dict[str, str], cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run(orden, env=entorno, cwd=cwd, capture_output=True, text=True,
                          timeout=240)


def con_pip(tmp: Path) -> Tuple[str, Dict[str, str], Path]:
    # As in a clone after the build: the package's folder beside the build
    # folder (this build), and nothing in the environment that names them.
    clon = tmp / "clon"
    fuente = clon / "python"
    shutil.copytree(FUENTE, fuente,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    (clon / "build").symlink_to(os.environ["DARVEL_CONSTRUCCION"], target_is_directory=True)
    entorno = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "DARVEL_LIB", "DARVEL_SIM")}
    entorno["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    venv = tmp / "venv"
    r = correr([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], entorno, tmp)
    assert r.returncode == 0, r.stderr
    python = str(venv / "bin" / "python")
    r = correr([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                str(fuente)], entorno, tmp)
    assert r.returncode == 0, r.stdout + r.stderr
    return python, entorno, venv


def con_cmake(tmp: Path) -> Tuple[str, Dict[str, str], Path]:
    prefijo = tmp / "prefijo"
    r = subprocess.run([os.environ["DARVEL_CMAKE"], "--install", os.environ["DARVEL_CONSTRUCCION"],
                        "--prefix", str(prefijo), "--component", "python"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    sitio = prefijo / "lib" / "python3" / "dist-packages"
    paquete = sitio / "darvel"
    for nombre in ("__init__.py", "_puertos.py", "testing.py", "pytest_plugin.py", "py.typed",
                   "libdarvelh.so.1", "placa-simulada"):
        assert (paquete / nombre).is_file(), nombre
    assert (sitio / "_darvel_pytest.py").is_file()
    assert os.access(paquete / "placa-simulada", os.X_OK)
    # Nothing from the build: the copies beside the package must serve.
    entorno = {k: v for k, v in os.environ.items() if k not in ("DARVEL_LIB", "DARVEL_SIM")}
    entorno["PYTHONPATH"] = str(sitio)
    return sys.executable, entorno, paquete


@pytest.mark.parametrize("instalar", [con_pip, con_cmake], ids=["pip", "cmake"])
def test_instalado(tmp_path, marca, instalar):
    python, entorno, donde = instalar(tmp_path)
    entorno["DARVEL_PRUEBA_MARCA"] = os.environ["DARVEL_PRUEBA_MARCA"]

    r = correr([python, "-c", PRUEBA_RAPIDA], entorno, tmp_path)
    assert r.returncode == 0, r.stderr
    paquete, lib, programa, ident = r.stdout.split("\n")[:4]
    assert Path(paquete).is_relative_to(donde)
    assert (Path(paquete).parent / "py.typed").is_file()
    assert ident == "DV-GENERIC-68HC11E2-BRAMEL-1"
    # Either way the package carries the library and the board program.
    junto = Path(paquete).parent
    assert (lib, programa) == (str(junto / "libdarvelh.so.1"), str(junto / "placa-simulada"))

    usuario = tmp_path / "usuario"
    usuario.mkdir()
    (usuario / "test_usuario.py").write_text(USUARIO)
    r = correr([python, "-m", "pytest", "-p", "no:cacheprovider", "test_usuario.py"],
               entorno, usuario)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "1 failed, 1 passed" in r.stdout, r.stdout
    assert "falla a propósito" in r.stdout
    assert "plugins: darvel-1.0.1" in r.stdout
    assert marca() == []

    # No library: the plugin loads all the same, and only the test that asks
    # for the board fails, saying why.
    (usuario / "test_usuario.py").write_text(SIN_BIBLIOTECA)
    entorno["DARVEL_LIB"] = str(tmp_path / "no-existe" / "libdarvelh.so.1")
    r = correr([python, "-m", "pytest", "-p", "no:cacheprovider", "test_usuario.py"],
               entorno, usuario)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "1 passed, 1 error" in r.stdout, r.stdout
    assert "plugins: darvel-1.0.1" in r.stdout
    assert "no se pudo cargar libdarvelh.so.1" in r.stdout
