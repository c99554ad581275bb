"""orv: the Python face of the orv library."""

import sys as _sys

from . import _orv
from ._orv import *  # noqa: F401,F403

# The module's exceptions and most of its classes name "_orv" as their
# module (the rest name "orv._orv", which resolves already); pickle finds a
# class by importing that name, so it must resolve to this extension, or no
# exception or value of the module could cross a process boundary.
_sys.modules.setdefault("_orv", _orv)

__version__ = _orv.__version__

# The module's names in its registration order, then the package's own.
__all__: list[str] = list(_orv.__all__) + ["migration_error_kind", "group_error_kind"]


def _kind_after(prefix: str, error: BaseException | str) -> str | None:
    text = error if isinstance(error, str) else str(error) if isinstance(error, BaseException) else None
    if text is None:
        raise TypeError(f"expected an exception or its message, got {type(error).__name__}")
    if not text.startswith(prefix):
        return None
    rest = text[len(prefix):]
    end = rest.find(": ")
    kind = rest if end < 0 else rest[:end]
    return kind or None


def migration_error_kind(error: BaseException | str) -> str | None:
    """The kind word of a ``MigrationError`` (or of its message): the text
    after ``daemon: migration: `` up to the next ``": "`` or the end, for
    instance ``"not-ready"`` or ``"target-unavailable"``. None for a message
    of another form."""
    return _kind_after("daemon: migration: ", error)


def group_error_kind(error: BaseException | str) -> str | None:
    """The kind word of a ``GroupError`` (or of its message): the text after
    ``daemon: group: `` up to the next ``": "`` or the end, for instance
    ``"placement-failed"`` or ``"invalid-config"``. None for a message of
    another form."""
    return _kind_after("daemon: group: ", error)
