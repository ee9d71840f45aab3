#!/usr/bin/python3
"""The Python package's ping() beside the C call dv_linea_ping, on one simulated board.

    banco_python.py --placa PLACA --ping-c BANCO_PING_C --lib LIBDARVELH
                    [--llamadas N] [--rondas R] [--salida FICHERO]

Starts one placa-simulada and, in R rounds, runs N dv_linea_ping calls from the C
program, then N Board.ping() calls from this interpreter, each against the
same board.  Prints a Markdown section; with --salida it is appended to that
file.  The target: a ping() through the package costs at most 2 x the C call.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import List, Tuple

RAIZ = Path(__file__).resolve().parents[1]
OBJETIVO = 2.0


def ronda_c(programa: str, ruta: str, n: int) -> float:
    r = subprocess.run([programa, ruta, str(n)], capture_output=True, text=True, check=True,
                       timeout=600)
    ns, fallos = r.stdout.split()
    if int(fallos):
        raise SystemExit(f"banco-ping-c: {fallos} llamadas fallaron")
    return float(ns) / 1000.0


def ronda_python(darvel, ruta: str, n: int) -> float:
    with darvel.open(ruta) as placa:
        ping = placa.ping
        for _ in range(1000):
            ping()
        t0 = time.perf_counter()
        for _ in range(n):
            ping()
        t1 = time.perf_counter()
    return (t1 - t0) / n * 1e6


def informe(c: List[float], py: List[float], n: int) -> str:
    mc, mp = statistics.median(c), statistics.median(py)
    razon = mp / mc
    fecha = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    fila = lambda nombre, v: (f"| {nombre} | {statistics.median(v):.1f} | {min(v):.1f} | "
                              f"{max(v):.1f} |")
    return "\n".join([
        "",
        "## Python package: `Board.ping()` beside `dv_linea_ping`",
        "",
        f"Written by `scripts/banco.sh` (`bench/banco_python.py`, `bench/banco_ping_c.c`, "
        f"Release build) on {fecha}, Python {platform.python_version()}, "
        f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} allowed.  One simulated "
        f"board program served both; {len(c)} rounds of {n} calls each (after 1000 warm-up "
        "calls), the C program and the package in turn, one calling thread.",
        "",
        "| caller | us per call, median of rounds | best round | worst round |",
        "|---|---|---|---|",
        fila("C, `dv_linea_ping`", c),
        fila("Python, `Board.ping()`", py),
        "",
        "| figure | measured | target | met |",
        "|---|---|---|---|",
        f"| `Board.ping()` / `dv_linea_ping` | {razon:.3f} | <= {OBJETIVO:g} | "
        f"{'yes' if razon <= OBJETIVO else '**no**'} |",
        "",
    ])


def main() -> int:
    a = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    a.add_argument("--placa", required=True)
    a.add_argument("--ping-c", required=True)
    a.add_argument("--lib", required=True)
    a.add_argument("--llamadas", type=int, default=20000)
    a.add_argument("--rondas", type=int, default=9)
    a.add_argument("--salida")
    o = a.parse_args()

    os.environ["DARVEL_LIB"] = o.lib
    os.environ["DARVEL_SIM"] = o.placa
    sys.path.insert(0, str(RAIZ / "python"))
    import darvel
    from darvel import testing

    c: List[float] = []
    py: List[float] = []
    with testing.simulated_board() as ruta:
        for _ in range(o.rondas):
            c.append(ronda_c(o.ping_c, ruta, o.llamadas))
            py.append(ronda_python(darvel, ruta, o.llamadas))
    texto = informe(c, py, o.llamadas)
    print(texto)
    if o.salida:
        with open(o.salida, "a", encoding="utf-8") as f:
            f.write(texto)
    return 0


if __name__ == "__main__":
    sys.exit(main())
