"""Drive a libdarvel board from Python.

The board runs a small server firmware that answers its services over a
serial line, each a ``Board`` method: among them PING, ID (server type,
microcontroller, board and version), LOAD and STORE of one byte of its 64 KiB
memory.  This package is a thin
layer over the C library ``libdarvelh``: the library opens and sets up the
line, runs every exchange with its time limit, cleans the line after a
failure and lets any number of threads share the board.

Example::

    import darvel

    with darvel.open("/dev/ttyUSB0") as board:
        print(board.id())                 # DV-GENERIC-68HC11E2-BRAMEL-1
        board.write(0x1000, b"\\x01\\x02\\x03")
        print(board.read(0x1000, 3))      # b'\\x01\\x02\\x03'
        print(f"{board.ping() * 1e3:.2f} ms")

Failures raise, never return a status:

- ``BoardTimeout`` (a ``TimeoutError``): the board did not answer within the
  board's limit (``open(..., timeout=0.1)``);
- ``BoardError`` (an ``OSError``): a wrong answer, or the line failed; its
  ``errno`` says why (``EBADMSG``, ``EPIPE``...) and its message in words;
- ``VerifyError`` (a ``BoardError``): ``write`` read back another byte;
- ``BoardBusy`` (a ``BoardError``): another program has the line;
- ``ValueError``: an address, value or range out of bounds (nothing is sent),
  or a call on a closed ``Board`` (``"board closed"``);
- ``OSError`` with the system's errno: the device cannot be opened.

Any number of boards may be open at once, each on its own line with its own
limits, and each may be used from any number of threads; a path
``tcp://HOST:PORT`` reaches a board served over the network (``ser2net``),
and ``darvel://HOST:PORT`` one served by ``darvel serve``, which runs each
exchange next to the board and shares it between its clients.
A line serves one program at a time: while another program (another
``darvel``, a terminal program) has it open, ``open`` raises ``BoardBusy``
naming that program, or waits for it to go with
``open(device, wait=SECONDS)`` (which also waits for a device that is not
there yet); ``open(device, shared=True)`` takes turns with other programs
that share it, exchange by exchange.

The device may also be a selector that names the port by its USB adapter
or by its board: ``usb:VID:PID[:SERIAL]``, ``serie:SERIAL``,
``ubicacion:LOCATION`` or ``placa:IDENTIFICATION`` (``darvel.ports()``
lists the ports).  A USB adapter is set to hand on what it receives at once
(``low_latency=False`` leaves it as it is), and with
``open(device, reconnect=SECONDS)`` a call whose line hung up (the adapter
was pulled) waits for it to come back and makes its request again.

The shared library is loaded when the package is imported: from the path in
the environment variable ``DARVEL_LIB`` if it is set, else the copy installed
beside the package, else through the system's loader.  If none loads, the
import raises ``ImportError`` naming what was tried.

For tests without hardware, ``darvel.testing.simulated_board()`` starts the
project's simulated board, and the pytest fixture ``simulated_board`` gives
its device path.
"""

from __future__ import annotations

from ._errores import BoardBusy, BoardError, BoardTimeout, LatencyWarning, VerifyError
from ._placa import Board, Identity, names, open

__version__ = "1.0.1"

__all__ = [
    "open",
    "Board",
    "Identity",
    "names",
    "BoardError",
    "BoardTimeout",
    "VerifyError",
    "BoardBusy",
    "LatencyWarning",
]

# Named as the package's own: pickles and help() give darvel.BoardError.
for _clase in (Board, Identity, BoardError, BoardTimeout, VerifyError, BoardBusy,
               LatencyWarning, open, names):
    _clase.__module__ = __name__
del _clase

# The serial ports of the machine and the device selectors (see _puertos).
from ._puertos import Port, ports, resolve  # noqa: E402

__all__ += ["Port", "ports", "resolve"]
