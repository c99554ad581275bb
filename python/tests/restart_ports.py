"""Ports for processes that tests kill and start again on the same port."""

import random
import socket


# Sockets of the other protocol on the ports restartable_port chose: held for
# this process's life, they keep every test that picks ports this way (here
# and in the C++ suites) off a port while its process is down.
_held = []


def restartable_port(kind=socket.SOCK_DGRAM):
    """A free port on 127.0.0.1 for a process that is killed and started
    again on it. It lies below the kernel's ephemeral range, so no socket
    bound to port 0 and no connection's local port (of this test or of any
    other running beside it) takes it over while its process is down."""
    other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    rng = random.SystemRandom()
    for _ in range(1000):
        port = rng.randrange(10000, max(first_ephemeral, 10001))
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        hold = socket.socket(socket.AF_INET, other)
        try:
            hold.bind(("127.0.0.1", port))
        except OSError:
            hold.close()
            continue
        _held.append(hold)
        return port
    raise RuntimeError("no free port below the ephemeral range")


def restartable_udp_port():
    return restartable_port(socket.SOCK_DGRAM)
