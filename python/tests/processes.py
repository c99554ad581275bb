"""Stopping a child process in a test. SIGSTOP takes effect only when one of
the child's threads is next scheduled, and until then the others run on: on a
busy machine a child can go on for milliseconds after the signal was sent.
A test that means "the child is stopped" waits until the stop is reported.

A child that a test stops is started in its own process group (OWN_GROUP as
Popen's keywords): the kernel continues every stopped process of a group that
loses its last parent outside it, as when the shell that started the run goes
away, and the stopped child would answer again."""

import os
import signal
import time

OWN_GROUP = {"process_group": 0}


def stop(proc, timeout=30.0):
    """SIGSTOP to the Popen child `proc`; returns once all its threads have
    stopped. A child that had ended already has its exit status kept."""
    os.kill(proc.pid, signal.SIGSTOP)
    deadline = time.monotonic() + timeout
    while True:
        pid, status = os.waitpid(proc.pid, os.WUNTRACED | os.WNOHANG)
        if pid:
            if not os.WIFSTOPPED(status):
                proc.returncode = os.waitstatus_to_exitcode(status)
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"process {proc.pid} did not stop")
        time.sleep(0.002)


def resume(proc):
    """SIGCONT to a child that may have been stopped; nothing if it ended."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGCONT)
