"""pytest plugin of the package: the fixture ``simulated_board``.

Registered through the ``pytest11`` entry point when the package is
installed, so a user's test needs no import for it::

    import darvel

    def test_ping(simulated_board):
        with darvel.open(simulated_board) as board:
            board.ping()
"""

from __future__ import annotations

from typing import Iterator

import pytest

from . import testing


@pytest.fixture
def simulated_board() -> Iterator[str]:
    """The device path of a simulated board started for this test (default
    identification, unpaced) and stopped after it, also when it fails."""
    with testing.simulated_board() as ruta:
        yield ruta
