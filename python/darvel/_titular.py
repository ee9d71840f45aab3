"""Who holds a line: the process that holds a device's lock.

``BoardBusy`` names it, and so does ``darvel.ports()`` for a busy port.
"""

from __future__ import annotations

import builtins
import os
from typing import Optional, Tuple


def _cerrojo_de(texto: str, dev: int, ino: int) -> Optional[int]:
    """The process of the first whole-file lock (flock) in ``texto``, the
    text of /proc/locks, on the file ``dev``:``ino``; None if none."""
    buscado = (os.major(dev), os.minor(dev), ino)
    for linea in texto.splitlines():
        campos = linea.split()
        # "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; a process
        # that waits for a lock has "->" after the number.
        if len(campos) < 6 or campos[1] != "FLOCK":
            continue
        try:
            mayor, menor, inodo = campos[5].split(":")
            donde = (int(mayor, 16), int(menor, 16), int(inodo))
            pid = int(campos[4])
        except ValueError:
            continue
        if donde == buscado:
            # 0 or less: a holder that this process cannot name.
            return pid if pid > 0 else None
    return None


def quien_tiene(ruta: str) -> Tuple[Optional[int], Optional[str]]:
    """(pid, command) of the process that holds the line's lock, each None
    where it cannot be found."""
    try:
        st = os.stat(ruta)
        with builtins.open("/proc/locks", encoding="ascii", errors="replace") as f:
            pid = _cerrojo_de(f.read(), st.st_dev, st.st_ino)
    except OSError:
        return None, None
    if pid is None:
        return None, None
    try:
        with builtins.open(f"/proc/{pid}/comm", "rb") as f:
            orden = f.read().rstrip(b"\n").decode("utf-8", errors="replace")
    except OSError:
        return pid, None
    return pid, orden or None
