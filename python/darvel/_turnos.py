"""The turns of the calls on one board.

At most one thread at a time holds the line's pointer in a call into the
library (``ocupada``); the others queue in ``esperan`` and each is handed
the turn in order.  So when ``empezar_cierre`` has seen the turn come back,
no thread is in the library with the pointer nor about to enter it, and
the line may be freed: a call that came a moment too late finds the board
closed instead of a line that another board may own by then.
"""

from __future__ import annotations

import collections
import threading
from typing import Callable, Deque, Optional


class Espera:
    """A call's turn on a board: ``turno`` once the call holds it, taken at
    once or handed over by the call before it.  A call that waits sleeps on
    ``listo`` until then or until the board closes."""

    __slots__ = ("listo", "turno")

    def __init__(self) -> None:
        self.listo: Optional[threading.Lock] = None
        self.turno = False


class Turnos:
    """The queue of one board's calls, and its close.

    ``cerrada``: the close has begun (no turn is given from then on);
    ``hecha``: it has finished."""

    def __init__(self) -> None:
        self.cerrada = False
        self.hecha = False
        self._nuevo_estado()

    def _nuevo_estado(self) -> None:
        self._cerrojo = threading.Lock()
        self._libre = threading.Condition(self._cerrojo)  # the turn came back, or closed
        self.ocupada = False
        self.esperan: Deque[Espera] = collections.deque()
        self._cerrando = False

    def tras_fork(self) -> None:
        """In a child made by fork, where only the forking thread lives on:
        turns held or awaited by the others, and a close in progress, are
        gone with them."""
        self._nuevo_estado()

    def _pasar(self) -> None:
        """Hands the turn to the next call, or lets it go; under _cerrojo."""
        if self.esperan:
            siguiente = self.esperan.popleft()
            siguiente.turno = True
            siguiente.listo.release()  # type: ignore[union-attr]
        else:
            self.ocupada = False
            if self._cerrando:
                self._libre.notify_all()

    def tomar(self, espera: Espera) -> None:
        """Waits for the caller's turn, which ``espera.turno`` records from
        the moment it is had: the caller hands it on (``soltar``) whatever
        is raised afterwards, even before this returns.  Raises ValueError
        if the board is (or gets) closed."""
        with self._cerrojo:
            if self.cerrada:
                raise ValueError("board closed")
            if not self.ocupada:
                # One statement: no signal comes between the turn taken and
                # its record.
                espera.turno = self.ocupada = True
                return
            espera.listo = threading.Lock()
            espera.listo.acquire()
            self.esperan.append(espera)
        try:
            espera.listo.acquire()
        except BaseException:  # KeyboardInterrupt: leave the queue, unless
            with self._cerrojo:  # the turn came meanwhile (the caller's then)
                if not espera.turno and espera in self.esperan:
                    self.esperan.remove(espera)
            raise
        with self._cerrojo:
            if not self.cerrada:
                return
        raise ValueError("board closed")

    def soltar(self, espera: Espera) -> None:
        """Hands the caller's turn on, if it had it."""
        if espera.turno:
            with self._cerrojo:
                self._pasar()

    def empezar_cierre(self, al_empezar: Callable[[], None]) -> bool:
        """Begins the close: calls still waiting for their turn end with
        ValueError ("board closed"), as does any call afterwards, and this
        waits for the call in its turn to finish.  ``al_empezar`` is called
        first, under the queue's lock.  False if the board was closed
        already (a close in another thread is waited for)."""
        with self._cerrojo:
            while self._cerrando:
                self._libre.wait()
            if self.hecha:
                return False
            self.cerrada = True
            self._cerrando = True
            al_empezar()
            for espera in self.esperan:
                espera.listo.release()  # type: ignore[union-attr]
            self.esperan.clear()
            try:
                while self.ocupada:
                    self._libre.wait()
            except BaseException:  # another close() may finish it
                self._cerrando = False
                self._libre.notify_all()
                raise
            return True

    def acabar_cierre(self) -> None:
        """Ends the close that ``empezar_cierre`` began."""
        with self._cerrojo:
            self.hecha = True
            self._cerrando = False
            self._libre.notify_all()
