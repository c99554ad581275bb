"""What the line-driven child processes share: the commands their parent
writes, one per line on standard input."""

import sys


def commands():
    """(command, arguments) for each line that is not blank, until the
    parent closes the pipe."""
    for line in sys.stdin:
        words = line.split()
        if words:
            yield words[0], words[1:]
