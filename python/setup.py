"""The build of the package's distribution (pyproject.toml says what it is).

``pip install ./python`` after the project's build puts the built library
``libdarvelh.so.1`` and the simulated board ``placa-simulada`` in the package,
where the package looks first, so that the installed package needs nothing
else: taken from ``DARVEL_LIB`` and ``DARVEL_SIM`` if they are set, else from
the source tree's plain build (``build/``, where ``cmake --preset normal``
puts it).  One that is not there is left out with a warning; the package then
looks for the library through the system's loader.
"""

from __future__ import annotations

import os
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

CONSTRUCCION = Path(__file__).resolve().parent.parent / "build"

# (name in the package, the variable that names another copy, the built one)
BINARIOS = [
    ("libdarvelh.so.1", "DARVEL_LIB", CONSTRUCCION / "src" / "libdarvel" / "libdarvelh.so.1"),
    ("placa-simulada", "DARVEL_SIM", CONSTRUCCION / "sim" / "placa-simulada"),
]


class ConBinarios(build_py):
    """The package's modules, and beside them the built programs."""

    def run(self) -> None:
        super().run()
        for nombre, variable, construido in BINARIOS:
            origen = Path(os.environ.get(variable) or construido)
            if not origen.is_file():
                self.warn(f"{origen} no existe: el paquete queda sin {nombre} "
                          "(construya el proyecto antes, o indique su ruta en "
                          f"{variable})")
                continue
            # The mode goes with it: the board program stays executable.
            self.copy_file(str(origen), os.path.join(self.build_lib, "darvel", nombre))


class ParaEstaPlataforma(Distribution):
    """A distribution that carries a compiled library is for this platform
    only, though it has no extension module."""

    def has_ext_modules(self) -> bool:
        return True


setup(cmdclass={"build_py": ConBinarios}, distclass=ParaEstaPlataforma)
