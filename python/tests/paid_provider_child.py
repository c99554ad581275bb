"""A PaymentProvider on an OrvMesh in a child process, driven one line at a
time over its standard input. argv[1] is the PSK in hex, argv[2] the
directory of its engine state, billing log and journal. The provider runs
against the mock facilitator. On start it prints "ready <node_id> <public
key hex> <port>", then answers:
  accept <node id>   -> "accepted"
  start              -> "started"
  provide            -> "provided" (the PaymentProvider is built)
  tools              -> "published" (the priced tool "search", anyone may call)
  serve [journal]    -> "served" | "error <type>: <message>" (paid A2A service "summarise")
  calls              -> "calls <times the tool callback ran>"
  runs               -> "runs <JSON list of the tasks run, with their service and revision>"
  billing            -> "billing <events in the billing log>"
  quit               -> exits
"""

import json
import sys

from orv import OrvMesh
from orv._orv import PaymentProvider
import child_lines

REQUIREMENTS = json.dumps([{"scheme": "mock", "network": "mock:orv", "amount": "1000", "asset": "musd",
                            "payTo": "orv-test-payee", "maxTimeoutSeconds": 60}])
CALLS = []
RUNS = []


async def tool(name, args_json):
    CALLS.append(args_json)
    return f"found:{json.loads(args_json).get('q', '')}"


async def execute(task_id, prompt, context_refs, tags, *, service, revision):
    RUNS.append([task_id, prompt, service, revision])
    return f"ref:{prompt}"


def offer(terms):
    return {"revision": "r1", "description": "paid summaries", "pricing_terms": terms,
            "bounds": {"max_prompt_bytes": 400, "max_context_refs": 4, "max_tags": 4, "max_tag_bytes": 32,
                       "max_in_flight": 64},
            "reservation_ttl_secs": 600, "reservation_retention_secs": 3600, "retention_secs": 3600}


def main():
    directory = sys.argv[2]
    mesh = OrvMesh("127.0.0.1:0", sys.argv[1])
    port = mesh.local_addr.rsplit(":", 1)[1]
    print("ready", mesh.node_id, mesh.public_key, port, flush=True)
    provider = None
    held = []
    for cmd, args in child_lines.commands():
        try:
            if cmd in child_lines.SESSION_VERBS:
                answer = child_lines.session_verb(mesh, cmd, args)
            elif cmd == "provide":
                provider = PaymentProvider(mesh, f"{directory}/engine.json", billing_log_path=f"{directory}/billing.log",
                                           unsafe_dev_mock_facilitator=True)
                answer = "provided"
            elif cmd == "tools":
                terms = provider.pricing_terms(f"{mesh.node_id}/search", REQUIREMENTS)
                held.append(provider.publish_paid_tools([("search", "Paid search", '{"type":"object"}')], tool,
                                                        {"search": terms}, allow_any_caller=True))
                answer = "published"
            elif cmd == "serve":
                journal = args[0] if args else f"{directory}/journal.json"
                terms = provider.pricing_terms(f"{mesh.node_id}/orv.a2a.task/summarise", REQUIREMENTS)
                held.append(provider.serve_a2a_configured(execute, {"summarise": offer(terms)}, journal))
                answer = "served"
            elif cmd == "calls":
                answer = f"calls {len(CALLS)}"
            elif cmd == "runs":
                answer = "runs " + json.dumps(RUNS)
            elif cmd == "billing":
                answer = f"billing {len(provider.read_billing())}"
            elif cmd == "quit":
                break
            else:
                answer = f"unknown {cmd}"
        except Exception as e:  # the test reads the failure from the answer
            answer = f"error {type(e).__name__}: {e}"
        print(answer, flush=True)
    for h in held:
        h.stop()
    mesh.shutdown()


if __name__ == "__main__":
    main()
