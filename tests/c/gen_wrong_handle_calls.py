#!/usr/bin/env python3
"""Writes the call table of the wrong-handle test from the C header.

For every export and every handle it takes as input, one small function that
calls the export with a given pointer in that handle's place, a valid handle
of the right kind in every other handle's place (a fresh node reference where
one is taken over) and neutral values elsewhere: "" for texts, a zeroed
scratch buffer for every other pointer, 0 for numbers. The test calls each
with a handle of every other kind and with NULL, and compares. Generated at
build time, so an export added to the header is covered without a word
here."""

import re
import sys

# The opaque handle types of the header and the test's names for their kinds.
KINDS = {
    "OrvBusHandle": "K_BUS",
    "OrvRedisDedupHandle": "K_REDIS_DEDUP",
    "ShardGroup": "K_SHARD_GROUP",
    "OrvIdentityHandle": "K_IDENTITY",
    "OrvRedexHandle": "K_REDEX",
    "OrvRedexFileHandle": "K_REDEX_FILE",
    "OrvRedexTailHandle": "K_REDEX_TAIL",
    "OrvMeshHandle": "K_MESH",
    "MeshNodeRef": "K_NODE_REF",
    "OrvMeshStreamHandle": "K_STREAM",
    "OrvMeshStreamInboxHandle": "K_INBOX",
    "OrvMeshBlobAdapterHandle": "K_BLOB_ADAPTER",
    "OrvFoldQueryClientHandle": "K_FOLD_CLIENT",
    "OrvRegistryClientHandle": "K_REGISTRY_CLIENT",
    "OrvTasksAdapterHandle": "K_TASKS",
    "OrvMemoriesAdapterHandle": "K_MEMORIES",
    "OrvWorkflowAdapterHandle": "K_WORKFLOW",
    "OrvTasksWatchHandle": "K_TASKS_WATCH",
    "OrvMemoriesWatchHandle": "K_MEMORIES_WATCH",
    "OrvDbHandle": "K_ORVDB",
    "OrvTriggerEngineHandle": "K_TRIGGER_ENGINE",
    "ChannelRegistryRef": "K_CHANNEL_CONFIGS",
}

NUMBERS = {"int32_t", "int64_t", "ptrdiff_t", "size_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int", "double"}


def declarations(header):
    body = header[header.index('extern "C"'):]
    body = re.sub(r"/\*.*?\*/", " ", body, flags=re.S)
    for decl in re.findall(r"ORV_API\s+([^;]*?)\s*;", body, re.S):
        decl = " ".join(decl.split())
        m = re.match(r"(.*?)\b(orv_\w+)\s*\((.*)\)$", decl)
        if not m:
            raise SystemExit(f"gen_wrong_handle_calls: cannot read {decl!r}")
        ret, name, args = m.groups()
        params = [] if args.strip() in ("", "void") else [a.strip() for a in args.split(",")]
        yield ret.strip(), name, params


def param_type(param):
    """The type of a parameter, its array bound folded into a pointer."""
    m = re.match(r"(.*?)\s*\b(\w+)\s*(\[\d*\])?$", param)
    if not m:
        raise SystemExit(f"gen_wrong_handle_calls: cannot read parameter {param!r}")
    t, _, bound = m.groups()
    t = " ".join(t.replace("*", " * ").split()).replace(" *", "*")
    return t + ("*" if bound else "")


def handle_input(t):
    """The kind of a handle taken as input (not an out-argument), or None."""
    m = re.match(r"(?:const )?(\w+)\*$", t)
    return m.group(1) if m and m.group(1) in KINDS else None


def argument(t, is_target, target_expr):
    if is_target:
        return f"({t}){target_expr}"
    kind = handle_input(t)
    if kind == "MeshNodeRef":
        return "wh_fresh_node_ref()"
    if kind:
        return f"({t})wh_handle({KINDS[kind]})"
    if t == "const char*":
        return "\"\""
    if t in NUMBERS:
        return f"({t})0"
    if t.endswith("*"):
        return f"({t})(void*)wh_scratch"
    raise SystemExit(f"gen_wrong_handle_calls: no neutral value for {t!r}")


def result_kind(ret):
    if ret == "void":
        return "WH_NONE"
    if ret.endswith("*"):
        return "WH_POINTER"
    if ret in NUMBERS:
        return "WH_NUMBER"
    raise SystemExit(f"gen_wrong_handle_calls: unknown result type {ret!r}")


def main():
    header_path, out_path = sys.argv[1], sys.argv[2]
    with open(header_path, encoding="utf-8") as f:
        header = f.read()
    functions, rows = [], []
    for ret, name, params in declarations(header):
        types = [param_type(p) for p in params]
        for i, t in enumerate(types):
            kind = handle_input(t)
            if kind is None:
                continue
            fn = f"wh_{name}_{i}"
            args = ", ".join(argument(u, j == i, "h") for j, u in enumerate(types))
            call = f"{name}({args})"
            rk = result_kind(ret)
            if rk == "WH_NONE":
                body = f"{call};\n  return 0;"
            elif rk == "WH_POINTER":
                body = f"return (int64_t)(intptr_t){call};"
            else:
                body = f"return (int64_t){call};"
            functions.append(f"static int64_t {fn}(void* h) {{\n  {body}\n}}\n")
            rows.append(f'    {{"{name}", {i}, {KINDS[kind]}, {rk}, {fn}}},')
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("/* Generated from orv.h by tests/c/gen_wrong_handle_calls.py; not edited by hand. */\n")
        f.write("\n".join(functions))
        f.write("\nstatic const struct WrongHandleCall kWrongHandleCalls[] = {\n")
        f.write("\n".join(rows))
        f.write("\n};\n")


if __name__ == "__main__":
    main()
