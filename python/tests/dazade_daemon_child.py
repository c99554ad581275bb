"""Hosts three Python daemons under a DazaDE SDK, puts the node into
maintenance through a deck attached to that SDK, and prints the control
event each daemon received as JSON."""

import json

from orv import DazaDeDaemonSdk, DeckClient, Identity, OperatorIdentity


class Daemon:
    def __init__(self, name):
        self.name = name

    def process(self, event):
        return [event["payload"]]


def main():
    with DazaDeDaemonSdk.start({"this_node": 5, "tick_interval_ms": 10}) as sdk:
        handles = [sdk.register_daemon(Daemon(f"d{n}"), Identity.from_seed(bytes([n]) * 32)) for n in (1, 2, 3)]
        deck = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([9]) * 32))
        deck.admin.enter_maintenance(5, 1500)
        events = [h.next_control(30_000) for h in handles]
        for h in handles:
            h.graceful_shutdown(0)
    print(json.dumps(events))


if __name__ == "__main__":
    main()
