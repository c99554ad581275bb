"""orv: the Python face of the orv library."""

from . import _orv
from ._orv import *  # noqa: F401,F403

__version__ = _orv.__version__
