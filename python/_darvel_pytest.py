"""pytest plugin of the package darvel: the fixture ``simulated_board``.

Registered through the ``pytest11`` entry point when the package is
installed, so a user's test needs no import for it::

    import darvel

    def test_ping(simulated_board):
        with darvel.open(simulated_board) as board:
            board.ping()

A module of its own, outside the package: importing anything of ``darvel``
loads the library, and pytest loads every registered plugin when it starts.
Here the library is loaded only when a test asks for the fixture, so a
machine where it is missing still runs its other tests.
"""

from __future__ import annotations

from typing import Iterator

import pytest


@pytest.fixture
def simulated_board() -> Iterator[str]:
    """The device path of a simulated board started for this test (default
    identification, unpaced) and stopped after it, also when it fails."""
    from darvel import testing

    with testing.simulated_board() as ruta:
        yield ruta
