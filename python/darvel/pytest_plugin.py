"""The fixture ``simulated_board``, for a ``conftest.py`` that names this
module in ``pytest_plugins``.  The installed package registers the same
fixture by itself (module ``_darvel_pytest``), so that is seldom needed."""

from __future__ import annotations

from _darvel_pytest import simulated_board

__all__ = ["simulated_board"]
