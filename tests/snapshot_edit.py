"""Crafting graph states that no exported write produces (hand-set markers,
arbitrary property keys, several values under one key) by editing a JSON
snapshot and loading it back.

`HELPERS` is Python source for a `fresh` body: prepend it with `with_helpers`.
"""

import textwrap

HELPERS = textwrap.dedent(
    '''
    import os

    def snapshot():
        z.snapshot_arena()
        with open(".zelk_arena.json", encoding="utf-8") as f:
            return json.loads(f.read())

    def load(arena):
        if os.path.exists(".zelk_arena.bin"):
            os.remove(".zelk_arena.bin")
        with open(".zelk_arena.json", "w", encoding="utf-8") as f:
            f.write(json.dumps(arena, separators=(",", ":"), ensure_ascii=False))
        r = z.load_arena()
        assert r == '{"msg":"Arena hydrated from JSON fallback disk","status":"success"}', r

    def node(arena, idx):
        return arena["nodes"][idx]["value"]

    def set_values(n, key, values):
        """Gives property `key` exactly `values`, oldest write first, each
        with a fresh dot of the node's first actor."""
        props = n["properties"]
        clock = props["clock"]["dots"]
        actor = next(iter(clock), "1")
        members = {}
        for v in values:
            clock[actor] = clock.get(actor, 0) + 1
            members[v] = {"dots": {actor: clock[actor]}}
        last = {actor: clock[actor]}
        props["entries"][key] = {
            "clock": {"dots": dict(last)},
            "val": {"clock": {"dots": dict(last)}, "entries": members, "deferred": {}},
        }
        props["entries"] = dict(sorted(props["entries"].items(), key=lambda kv: kv[0].encode()))

    def drop_key(n, key):
        n["properties"]["entries"].pop(key)
    '''
)


def with_helpers(body):
    return HELPERS + textwrap.dedent(body)
