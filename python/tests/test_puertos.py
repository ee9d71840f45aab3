"""The port listing, the probe, the selectors and the latency timer of
darvel._puertos on a fake sysfs and /dev, the same tree and the same
expected output as the C++ suite (tests/herramienta/arbol_puertos.json,
puertos_esperados.json and .txt), with every tty's device node a link to a
simulated board's pseudo-terminal."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import json
import os
import stat
import subprocess
import tempfile
import warnings
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

from darvel import _biblioteca, _placa, _puertos, testing

DATOS = Path(__file__).resolve().parents[2] / "tests" / "herramienta"

# The boards behind the fake ports; the others keep silent.
PLACAS = {"ttyUSB0": "20,10,11", "ttyUSB1": "30,30,12", "ttyUSB8": "40,20,13",
          "ttyUSB9": "40,20,13"}
ID_A = "DV-GENERIC-68HC11E2-BRAMEL-1"
ID_B = "DV-TALOSK-P16F876-VANTIO-2"
ID_C = "DV-QUIRB-68HC08-KESTOR-3"
QUAD = ["ttyUSB8", "ttyUSB9", "ttyUSB10", "ttyUSB11"]


def _escribir(ruta: Path, texto: str) -> None:
    ruta.parent.mkdir(parents=True, exist_ok=True)
    ruta.write_text(texto + "\n")


def _enlazar(destino: os.PathLike, enlace: Path) -> None:
    enlace.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(destino, enlace)


def _driver(disp: Path, directorio: Path) -> None:
    directorio.mkdir(parents=True, exist_ok=True)
    if not (disp / "driver").is_symlink():
        _enlazar(directorio, disp / "driver")


class Arbol:
    """The fake tree of a description under ``raiz``, its boards started in
    ``pila``."""

    def __init__(self, d: dict, raiz: Path, pila: contextlib.ExitStack) -> None:
        self.sys, self.dev = raiz / "sys", raiz / "dev"
        self._pila = pila
        for u in d["usb"]:
            adaptador = self.sys / "devices" / u["ruta"]
            adaptador.mkdir(parents=True)
            for k, v in u["atributos"].items():
                _escribir(adaptador / k, v)
            for k, v in u.get("atributos_hex", {}).items():
                (adaptador / k).write_bytes(bytes.fromhex(v) + b"\n")
            for q in u["puertos"]:
                interfaz = adaptador / f"{adaptador.name}:1.{q['interfaz']}"
                _escribir(interfaz / "bInterfaceNumber", f"{q['interfaz']:02x}")
                _driver(interfaz, self.sys / "bus/usb/drivers" / q["driver_interfaz"])
                puerto = interfaz
                if not q.get("acm", False):
                    puerto = interfaz / q["tty"]
                    _driver(puerto, self.sys / "bus/usb-serial/drivers" / q["driver"])
                    if "latency_timer" in q:
                        _escribir(puerto / "latency_timer", q["latency_timer"])
                self._tty(puerto, q["tty"], {})
                for e in q["by_id"]:
                    _enlazar(f"../../{q['tty']}", self.dev / "serial/by-id" / e)
                _enlazar(f"../../{q['tty']}", self.dev / "serial/by-path" / q["by_path"])
        for o in d["otros"]:
            disp = self.sys / "devices" / o["ruta"]
            disp.mkdir(parents=True, exist_ok=True)
            _driver(disp, self.sys / "bus" / o["bus"] / "drivers" / o["driver"])
            base = o.get("base", [])
            for i, nivel in enumerate(base):
                disp = disp / nivel
                disp.mkdir(parents=True, exist_ok=True)
                _driver(disp, self.sys / "bus/serial-base/drivers" /
                        ("ctrl" if i + 1 < len(base) else "port"))
                if not (disp / "subsystem").is_symlink():
                    _enlazar(self.sys / "bus/serial-base", disp / "subsystem")
            self._tty(disp, o["tty"], o["atributos"])
        for v in d["virtuales"]:
            clase = self.sys / "devices/virtual/tty" / v
            _escribir(clase / "dev", "4:0")
            _enlazar(clase, self.sys / "class/tty" / v)

    def _tty(self, disp: Path, nombre: str, atributos: Dict[str, str]) -> None:
        opciones = ["--id", PLACAS[nombre]] if nombre in PLACAS else ["--silencio"]
        esclavo = self._pila.enter_context(testing._arrancar(opciones))
        st = os.stat(esclavo)
        mm = f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"
        clase = disp / "tty" / nombre
        _escribir(clase / "dev", mm)
        for k, v in atributos.items():
            _escribir(clase / k, v)
        _enlazar("../..", clase / "device")
        _enlazar(clase, self.sys / "class/tty" / nombre)
        _enlazar(clase, self.sys / "dev/char" / mm)
        _enlazar(esclavo, self.dev / nombre)


@pytest.fixture
def arbol(monkeypatch: pytest.MonkeyPatch) -> Iterator[Arbol]:
    with contextlib.ExitStack() as pila:
        raiz = Path(pila.enter_context(tempfile.TemporaryDirectory(prefix="darvel-puertos-")))
        # Open to every user: the latency test reads it as another one.
        os.chmod(raiz, 0o755)
        a = Arbol(json.loads((DATOS / "arbol_puertos.json").read_text()), raiz, pila)
        monkeypatch.setenv("DARVEL_SYSFS", str(a.sys))
        monkeypatch.setenv("DARVEL_DEV", str(a.dev))
        yield a


@pytest.fixture
def retener():
    """retener(ruta) holds the port's lock, as another program would, until
    the test ends."""
    lineas = []

    def coger(ruta: str) -> None:
        linea = _biblioteca.lib.dv_linea_abrir(os.fsencode(ruta), 0, 0)
        assert linea
        lineas.append(linea)

    yield coger
    for linea in lineas:
        _biblioteca.lib.dv_linea_cerrar(linea)


def _esperado(arbol: Arbol, nombre: str) -> str:
    return (DATOS / nombre).read_text(encoding="utf-8").replace("$DEV", str(arbol.dev))


def _mi_orden() -> str:
    with open("/proc/self/comm") as f:
        return f.read().rstrip("\n")


def _nombres(ps: List[_puertos.Port]) -> List[str]:
    return [os.path.basename(p.device) for p in ps]


def test_el_registro_de_puerto_es_el_de_la_cabecera():
    """Python's copy of dv_puerto_t has the C record's fields, in its order,
    at its offsets and sizes: a field moved, missed or resized in either
    is read as another's bytes."""
    salida = subprocess.run([os.environ["DARVEL_REGISTRO_PUERTO"]], check=True,
                            capture_output=True, text=True, timeout=30).stdout
    filas = [l.split() for l in salida.splitlines()]
    assert filas[-1][0] == "sizeof"
    assert ctypes.sizeof(_biblioteca.Puerto) == int(filas[-1][1])
    campos = [(n, int(d), int(t)) for n, d, t in filas[:-1]]
    en_python = [(n, getattr(_biblioteca.Puerto, n).offset, getattr(_biblioteca.Puerto, n).size)
                 for n, _ in _biblioteca.Puerto._fields_]
    assert en_python == campos


def test_campos_y_texto_como_los_esperados(arbol):
    ps = _puertos.ports()
    assert [p.to_dict() for p in ps] == json.loads(_esperado(arbol, "puertos_esperados.json"))
    assert _puertos._texto(ps, unicode=True) == _esperado(arbol, "puertos_esperados.txt")
    # Outside UTF-8 the cut is marked "...".
    linea = next(l for l in _puertos._texto(ps, unicode=False).splitlines() if "ttyUSB4 " in l)
    assert "  SN012345678901234567890123456...  1-1.5  " in linea
    assert linea.endswith("  Prolific\\tTechnology Inc. USB-Serial Controller D\ufffdluxe Editio...")


def test_sondeo_halla_las_placas_y_no_toca_el_puerto_ocupado(arbol, retener):
    retener(str(arbol.dev / "ttyUSB2"))
    ps = {os.path.basename(p.device): p for p in _puertos.ports(probe=True)}
    placas = {"ttyUSB0": ID_A, "ttyUSB1": ID_B, "ttyUSB8": ID_C, "ttyUSB9": ID_C}
    assert {n: p.board for n, p in ps.items() if p.board} == placas
    assert ps["ttyUSB0"].codes == (0x20, 0x10, 0x11)
    ocupado = ps["ttyUSB2"]
    assert (ocupado.board, ocupado.codes) == (None, None)
    assert (ocupado.holder_pid, ocupado.holder_command) == (os.getpid(), _mi_orden())
    d = ps["ttyUSB0"].to_dict()
    assert (d["board"], d["codes"]) == (ID_A, [0x20, 0x10, 0x11])
    assert ps["ttyUSB3"].to_dict()["board"] is None
    assert "board" not in _puertos.ports()[0].to_dict()


@pytest.mark.parametrize("selector, puerto", [
    ("usb:0403:6001", "ttyUSB0"),
    ("usb:10C4:EA60", "ttyUSB1"),
    ("usb:403:6001", "ttyUSB0"),
    ("usb:0403:6001:A10K3ZQ9", "ttyUSB0"),
    ("serie:0001", "ttyUSB1"),
    ("serie:3276384B3036", "ttyACM0"),
    ("ubicacion:1-1.3", "ttyUSB2"),
    ("placa:" + ID_B, "ttyUSB1"),
])
def test_selector_de_un_puerto(arbol, selector, puerto):
    assert _puertos.is_selector(selector)
    assert _puertos.resolve(selector) == str(arbol.dev / puerto)


@pytest.mark.parametrize("selector, candidatos", [
    ("usb:0403:6011", QUAD),
    ("usb:0403:6011:FT4Z8K1M", QUAD),
    ("usb:1a86:7523", ["ttyUSB2", "ttyUSB3"]),
    ("serie:FT4Z8K1M", QUAD),
    ("ubicacion:1-5", QUAD),
    ("placa:" + ID_C, ["ttyUSB8", "ttyUSB9"]),
])
def test_selector_de_varios(arbol, selector, candidatos):
    with pytest.raises(ValueError) as e:
        _puertos.resolve(selector)
    texto = str(e.value)
    assert texto.startswith(f"{selector} señala {len(candidatos)} puertos")
    assert [l.split()[0] for l in texto.splitlines()[1:]] == [
        str(arbol.dev / c) for c in candidatos]


@pytest.mark.parametrize("selector", [
    "usb:0403:6001:a10k3zq9", "usb:dead:beef", "serie:NOHAY", "ubicacion:1-1",
    "placa:DV-NULL-XXXX-XXX-0",
    "placa:" + ID_A,  # held by another program: not a free port
])
def test_selector_sin_puerto(arbol, retener, selector):
    retener(str(arbol.dev / "ttyUSB0"))
    with pytest.raises(OSError) as e:
        _puertos.resolve(selector)
    assert e.value.errno == errno.ENODEV
    lineas = str(e.value).splitlines()
    assert selector in lineas[0]
    assert len(lineas) == 1 + 14  # the list of the ports


@pytest.mark.parametrize("selector", [
    "usb:0403", "usb:0403:", "usb:zz:6001", "usb:12345:6001", "usb:0403:6001:",
    "serie:", "ubicacion:", "placa:",
])
def test_selector_mal_escrito(arbol, selector):
    with pytest.raises(ValueError, match="selector mal escrito"):
        _puertos.resolve(selector)


@pytest.mark.parametrize("ruta", [
    "/dev/ttyUSB0", "tcp://127.0.0.1:3000", "relativa/tty", "USB:0403:6001", "placas:x",
    "/dev/serial/by-path/pci-0000:00:14.0-usb-0:5:1.2-port0",
])
def test_una_ruta_queda_como_es(ruta):
    assert not _puertos.is_selector(ruta)
    assert _puertos.resolve(ruta) == ruta


def _temporizador(arbol: Arbol, tty: str) -> Path:
    return (arbol.sys / "class/tty" / tty / "device/latency_timer").resolve()


def test_latencia_bajada_y_devuelta(arbol):
    t = _temporizador(arbol, "ttyUSB0")
    l = _puertos._Latencia(str(arbol.dev / "ttyUSB0"))
    assert (l.state, l.before, l.warning) == ("lowered", 16, None)
    assert t.read_text() == "1\n"
    l.restore()
    assert t.read_text() == "16\n"
    t.write_text("7\n")
    l.restore()  # once only
    assert t.read_text() == "7\n"


@pytest.mark.parametrize("tty, estado", [
    ("ttyUSB10", "low"), ("ttyUSB1", "none"), ("ttyACM0", "none"), ("no-existe", "none"),
])
def test_latencia_que_no_hay_que_tocar(arbol, tty, estado):
    assert _puertos._Latencia(str(arbol.dev / tty)).state == estado
    assert _temporizador(arbol, "ttyUSB10").read_text() == "1\n"


def _como_otro(arbol: Arbol, tty: str, hacer) -> str:
    """``hacer()``'s text, with the port's latency timer not writable: as
    root every file is, so then it runs in a child that has become the user
    nobody (the port's pseudo-terminal open to it)."""
    os.chmod(_temporizador(arbol, tty), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    if os.geteuid() != 0:
        return hacer()
    os.chmod(arbol.dev / tty, 0o666)
    leer, escribir = os.pipe()
    hijo = os.fork()
    if hijo == 0:
        try:
            os.close(leer)
            os.setgid(65534)
            os.setuid(65534)
            try:
                texto = hacer()
            except BaseException as e:  # told to the parent, which fails
                texto = f"{type(e).__name__}: {e}"
            os.write(escribir, texto.encode())
        finally:
            os._exit(0)
    os.close(escribir)
    with os.fdopen(leer, "rb") as f:
        resultado = f.read().decode()
    os.waitpid(hijo, 0)
    return resultado


def test_latencia_no_escribible_da_el_aviso(arbol):
    t = _temporizador(arbol, "ttyUSB0")

    def bajar() -> str:
        l = _puertos._Latencia(str(arbol.dev / "ttyUSB0"))
        return f"{l.state} {l.error.errno if l.error else 0} {l.warning}"

    resultado = _como_otro(arbol, "ttyUSB0", bajar)
    estado, numero, aviso = resultado.split(" ", 2)
    assert (estado, int(numero)) == ("fixed", errno.EACCES), resultado
    assert "/dev/char/" in aviso and "latency_timer está en 16 ms" in aviso
    assert "99-darvel-ftdi-latencia.rules" in aviso
    assert t.read_text() == "16\n"


def test_latencia_de_varias_compartidas_la_devuelve_la_ultima(arbol):
    """Shared runs on one port (this package's, the tool's --shared): the
    first lowers the timer, and only the last to end puts it back."""
    t = _temporizador(arbol, "ttyUSB0")
    ruta = str(arbol.dev / "ttyUSB0")
    a = _puertos._Latencia(ruta, shared=True)
    b = _puertos._Latencia(ruta, shared=True)
    assert (a.state, a.before, b.state, b.before) == ("lowered", 16, "lowered", 16)
    assert t.read_text() == "1\n"
    a.restore()
    assert t.read_text() == "1\n"
    b.restore()
    assert t.read_text() == "16\n"
    with darvel.open(ruta, shared=True) as p1, darvel.open(ruta, shared=True) as p2:
        assert t.read_text() == "1\n"
        p1.close()
        assert t.read_text() == "1\n"
        assert p2.ping() > 0
    assert t.read_text() == "16\n"


# --- darvel.open over the same tree: selectors, the latency timer, a
# selector's adapter coming back under another name.

import darvel  # noqa: E402


@pytest.mark.parametrize("selector, puerto, placa", [
    ("usb:0403:6001", "ttyUSB0", ID_A),
    ("serie:0001", "ttyUSB1", ID_B),
    ("ubicacion:1-1.6", "ttyUSB0", ID_A),
    ("placa:" + ID_B, "ttyUSB1", ID_B),
])
def test_open_con_selector(arbol, selector, puerto, placa):
    with darvel.open(selector, low_latency=False) as b:
        assert b.device == str(arbol.dev / puerto)
        assert str(b.id()) == placa
        # The listing sees the line held by this process and leaves it alone.
        ps = {os.path.basename(p.device): p for p in darvel.ports(probe=True)}
        assert (ps[puerto].holder_pid, ps[puerto].board) == (os.getpid(), None)
        otra = "ttyUSB1" if puerto == "ttyUSB0" else "ttyUSB0"
        assert ps[otra].board is not None


@pytest.mark.parametrize("selector, error, numero", [
    ("serie:NOHAY", OSError, errno.ENODEV),
    ("usb:1a86:7523", ValueError, None),  # the two CH340
    ("usb:0403", ValueError, None),
])
def test_open_con_selector_sin_puerto_o_con_varios(arbol, selector, error, numero):
    for espera in (0, 0.2):  # waiting does not help a selector that names several
        with pytest.raises(error) as e:
            darvel.open(selector, wait=espera)
        assert type(e.value) is error
        assert getattr(e.value, "errno", None) == numero


@pytest.mark.parametrize("low_latency, abierta", [(True, "1\n"), (False, "16\n")])
def test_open_y_el_temporizador_de_latencia(arbol, low_latency, abierta):
    t = _temporizador(arbol, "ttyUSB0")
    with darvel.open(str(arbol.dev / "ttyUSB0"), low_latency=low_latency):
        assert t.read_text() == abierta
    assert t.read_text() == "16\n"


def test_open_avisa_una_vez_del_temporizador_que_no_se_puede_bajar(arbol, monkeypatch):
    monkeypatch.setattr(_placa, "_avisados", set())
    ruta = str(arbol.dev / "ttyUSB0")

    def abrir() -> str:
        with pytest.warns(darvel.LatencyWarning) as avisos:
            for _ in range(2):
                with darvel.open(ruta) as b:
                    b.ping()
        return f"{len(avisos)} {avisos[0].filename == __file__} {avisos[0].message}"

    cuantos, aqui, texto = _como_otro(arbol, "ttyUSB0", abrir).split(" ", 2)
    assert (cuantos, aqui) == ("1", "True"), texto
    assert "latency_timer está en 16 ms" in texto and "99-darvel-ftdi-latencia.rules" in texto
    assert _temporizador(arbol, "ttyUSB0").read_text() == "16\n"


def test_el_aviso_hecho_error_no_deja_la_linea_abierta(arbol, monkeypatch):
    """With warnings as errors (python -W error) the open raises the
    LatencyWarning having closed the line: the next open has it."""
    monkeypatch.setattr(_placa, "_avisados", set())
    ruta = str(arbol.dev / "ttyUSB0")

    def abrir() -> str:
        with warnings.catch_warnings():
            warnings.simplefilter("error", darvel.LatencyWarning)
            with pytest.raises(darvel.LatencyWarning):
                darvel.open(ruta)
        with darvel.open(ruta, low_latency=False) as b:
            return f"{b.ping() > 0}"

    assert _como_otro(arbol, "ttyUSB0", abrir) == "True"


def test_reconexion_por_selector_halla_el_adaptador_con_otro_nombre(arbol):
    """The adapter of ttyUSB0 is pulled and comes back as ttyUSB7: the path
    is gone, the same serial number is there under the new name."""
    viejo, nuevo = arbol.dev / "ttyUSB0", arbol.dev / "ttyUSB7"
    clase = arbol.sys / "class/tty/ttyUSB0"
    with contextlib.ExitStack() as primera:
        os.unlink(viejo)
        os.symlink(primera.enter_context(testing._arrancar(["--id", PLACAS["ttyUSB0"]])), viejo)
        b = darvel.open("serie:A10K3ZQ9", reconnect=10)
    # The board that it had is gone: its line hung up.
    with contextlib.ExitStack() as pila:
        pila.callback(b.close)
        os.symlink(pila.enter_context(testing._arrancar(["--id", "20,10,12"])), nuevo)
        os.symlink(os.readlink(clase), arbol.sys / "class/tty/ttyUSB7")
        os.unlink(clase)
        os.unlink(viejo)
        assert str(b.id()) == "DV-GENERIC-68HC11E2-BRAMEL-2"
        assert b.device == str(nuevo)
