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


SESSION_VERBS = ("accept", "connect", "start")


def session_verb(mesh, cmd, args):
    """Runs one of the session commands the children share on `mesh` and
    gives its answer."""
    if cmd == "accept":
        mesh.accept(int(args[0]))
        return "accepted"
    if cmd == "connect":
        mesh.connect(args[0], args[1], int(args[2]))
        return "connected"
    if cmd == "start":
        mesh.start()
        return "started"
    raise ValueError(f"not a session command: {cmd}")
