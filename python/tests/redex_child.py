"""A child process of the event-log tests, on the Python face.

  redex_child.py write DIR CHANNEL COUNT   append COUNT derived events, close
  redex_child.py dump DIR CHANNEL          print [[seq, hex, checksum], ...]
  redex_child.py crash DIR CHANNEL POLICY AT_LEAST
      check a gap-free run of at least AT_LEAST derived events from seq 0 and
      print "ok COUNT"; then append single events and batches until killed,
      printing every seq the log acknowledged.
"""

import json
import sys
import time

from orv import _orv
from redex_payloads import POLICIES, payload_of


def open_channel(directory, channel, **options):
    return _orv.Redex(directory).open_file(channel, persistent=True, **options)


def main(argv):
    mode, directory, channel = argv[1], argv[2], argv[3]
    if mode == "write":
        f = open_channel(directory, channel)
        first = len(f)
        for i in range(int(argv[4])):
            assert f.append(payload_of(first + i)) == first + i
        f.close()
        print("ok", first, first + int(argv[4]))
        return 0
    if mode == "dump":
        f = open_channel(directory, channel)
        print(json.dumps([[e.seq, e.payload.hex(), e.checksum] for e in f.read_range(0, 2**64 - 1)]))
        return 0
    if mode == "crash":
        f = open_channel(directory, channel, **POLICIES[argv[4]])
        events = f.read_range(0, 2**64 - 1)
        for i, e in enumerate(events):
            if e.seq != i or e.payload != payload_of(i):
                print(f"event {i} is seq {e.seq} with a wrong or torn payload", file=sys.stderr)
                return 4
        if len(events) != len(f) or len(events) < int(argv[5]):
            print(f"{len(events)} events, {argv[5]} acknowledged", file=sys.stderr)
            return 5
        print("ok", len(events), flush=True)
        nxt = len(events)
        for round_ in range(100000):
            if round_ % 3 == 2:
                count = 1 + round_ % 5
                first = f.append_batch([payload_of(nxt + i) for i in range(count)])
                assert first == nxt
                for i in range(count):
                    print(first + i)
                nxt += count
            else:
                assert f.append(payload_of(nxt)) == nxt
                print(nxt)
                nxt += 1
            sys.stdout.flush()
            time.sleep(0.0001)  # paced, so a round's kill lands among a few dozen appends
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
