"""Secrets stay secret: no output of any function (result, exception text,
diagnostic line) holds a token hash; snapshot files are private to their
owner; a token hash validates only when it matches in full.

That the comparison of token hashes takes the same time whatever their
content is checked in the core tests (tests/core/test_constant_time.cpp);
timing is not measured here.
"""

import json
import os
import stat
import textwrap
from pathlib import Path

import pytest

from signatures import NAMES

HERE = Path(__file__).resolve().parent
PRELUDE = f"sys.path.insert(0, {str(HERE)!r})\n"

# Every record kind, for the listings that take a type or category.
KINDS = ["DeveloperAccount", "AuthorizedEmail", "Rule", "KnowledgeItem", "ProactiveInsight", "CoreIdentity",
         "UserPsychProfile", "ProjectGoal", "ResearchMetric", "TrustedSource", "ExternalKnowledge",
         "DeploymentMarker", "LaborRegistry", "OrvaneEpisodicLog", "OrvaneRecommendation", "all", ""]


@pytest.mark.parametrize("name", NAMES)
def test_no_result_or_refusal_shows_a_token_hash(fresh, name):
    out = fresh(PRELUDE + textwrap.dedent(f"""
        from calls import PARAMS, populate, token_of, valid_kwargs, domain_errors, wrong_type_value
        name = {name!r}
        populate(z, "sec")
        z.update_device_info(token_of("sec"), "host", "ide")
        z.authorize_email("sec@example.org")
        z.snapshot_arena()
        calls = [valid_kwargs(name, "sec")]
        for param, kind in PARAMS[name]:
            if param in ("node_type_query", "source_type", "category"):
                calls += [dict(calls[0], **{{param: k}}) for k in {KINDS!r}]
            calls.append(dict(calls[0], **{{param: wrong_type_value(kind)[0]}}))
        calls += [kw for n, kw, _, _ in domain_errors("sec") if n == name]
        texts = []
        for kw in calls:
            try:
                texts.append(str(getattr(z, name)(**kw)))
            except Exception as e:
                texts.append(f"{{type(e).__name__}}: {{e}}")
        print(json.dumps([t for t in texts if "TOKENHASH-" in t]))
    """))
    shown = out.json_lines()[-1]
    assert shown == [], f"{name} shows a token hash: {shown[0][:400]}"
    assert "TOKENHASH-" not in out.stderr


def test_load_diagnostics_do_not_quote_a_damaged_token_hash(fresh):
    # A snapshot damaged inside a token hash: neither the diagnostic line of
    # the binary decoder nor the refusal of the JSON decoder quotes it.
    out = fresh(PRELUDE + textwrap.dedent("""
        from calls import token_of
        z.provision_api_key("uid", "team", token_of("sec"), "dev", "box")
        z.snapshot_arena()
        token = token_of("sec").encode()
        data = open(".zelk_arena.bin", "rb").read()
        at = data.index(token) + 12
        open(".zelk_arena.bin", "wb").write(data[:at] + b"\\xff" + data[at + 1:])
        text = open(".zelk_arena.json", encoding="utf-8").read()
        at = text.index(token_of("sec")) + len(token_of("sec"))
        open(".zelk_arena.json", "w", encoding="utf-8").write(text[:at] + "\\x01" + text[at:])
        try:
            z.load_arena()
            print(json.dumps("loaded"))
        except OSError as e:
            print(json.dumps(str(e)))
    """))
    refusal = out.json_lines()[-1]
    assert refusal.startswith("JSON Deserialization failed: ")
    assert "TOKENHASH-" not in refusal
    assert "Binary deserialization failed" in out.stderr
    assert "TOKENHASH-" not in out.stderr


def test_roster_and_registry_results_leave_out_the_hash(fresh):
    out = fresh("""
        r = [z.provision_api_key("u", "t", "TOKENHASH-abcdef-1", "d", "n"),
             z.validate_developer_token("TOKENHASH-abcdef-1"),
             z.update_device_info("TOKENHASH-abcdef-1", "h", "i"),
             z.get_roster(), z.revoke_device_key("d")]
        print(json.dumps(r))
    """)
    for text in out.json_lines()[-1]:
        assert "TOKENHASH" not in text and "abcdef" not in text


@pytest.mark.parametrize("umask, existing_mode", [(0o022, None), (0o000, None), (0o000, 0o644), (0o077, 0o666)])
def test_snapshot_files_are_private(fresh, tmp_path, umask, existing_mode):
    if existing_mode is not None:
        for name in (".zelk_arena.bin", ".zelk_arena.json"):
            (tmp_path / name).write_text("old")
            os.chmod(tmp_path / name, existing_mode)
    fresh(f"""
        import os
        os.umask({umask})
        z.provision_api_key("u", "t", "TOKENHASH-private-1", "d", "n")
        z.snapshot_arena()
    """)
    for name in (".zelk_arena.bin", ".zelk_arena.json"):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == 0o600, name
    # Nothing else is left beside them.
    assert sorted(p.name for p in tmp_path.iterdir()) == [".zelk_arena.bin", ".zelk_arena.json"]


def test_token_hash_validates_only_in_full(fresh):
    out = fresh("""
        h = "0123456789abcdef0123456789abcdef"
        z.provision_api_key("u", "t", h, "d", "n")
        results = []
        for probe in (h, h[:-1], h + "0", h[:-1] + "e", "1" + h[1:], h[:10], h.upper(), h + "\\x00"):
            try:
                results.append(json.loads(z.validate_developer_token(probe))["developer_id"])
            except ValueError as e:
                results.append(str(e))
        print(json.dumps(results))
    """)
    assert out.json_lines()[-1] == ["u"] + ["Token hash not found in Graph DB."] * 7
