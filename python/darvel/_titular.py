"""Who holds a line: the library's ``dv_puerto_titular``.

``BoardBusy`` names the holder, and so does ``darvel.ports()`` for a busy
port.
"""

from __future__ import annotations

import ctypes
import os
from typing import Optional, Tuple

from ._biblioteca import lib as _lib


def quien_tiene(ruta: str) -> Tuple[Optional[int], Optional[str]]:
    """(pid, command) of the process that holds the line (its lock, a UUCP
    lock file, an open descriptor: the library's ``dv_puerto_titular``),
    each None where it cannot be told."""
    pid = ctypes.c_int(0)
    orden = ctypes.create_string_buffer(64)
    if _lib.dv_puerto_titular(os.fsencode(ruta), ctypes.byref(pid), orden, len(orden)) != 1:
        return None, None
    if pid.value <= 0:
        return None, None
    return pid.value, orden.value.decode("utf-8", errors="replace") or None
