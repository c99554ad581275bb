"""A child process holding one operator key: reads a signing payload on
stdin (hex), writes its signature dict as JSON on stdout. With "twice" it
writes the same signature two times."""

import json
import sys

from orv import OperatorIdentity


def main():
    seed = bytes.fromhex(sys.argv[1])
    op = OperatorIdentity.from_seed(seed)
    payload = bytes.fromhex(sys.stdin.readline().strip())
    sig = op.sign_payload(payload)
    out = {"operator_id": sig["operator_id"], "signature": sig["signature"].hex()}
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
