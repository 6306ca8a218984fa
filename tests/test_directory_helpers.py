"""The private helpers the companion package is built on: saving to and
loading from a chosen directory (the working directory's snapshot files are
left alone), hybrid search cut to its best `limit` items, and the record
helpers (inserts that answer a key, a record by key, the companion's search)
where the companion does not reach them."""

import json

import pytest

from snapshot_texts import BIN, JSON

def test_save_and_load_in_a_directory_leave_the_working_directory_alone(fresh, tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    out = fresh(
        f"""
        import os
        z.insert_rule(None, "dev", "keep tests small")
        print(z._save_snapshot({str(store)!r}))
        print(json.dumps(sorted(os.listdir("."))))
        z.insert_rule(None, "dev", "written after the save")
        print(z._load_snapshot({str(store)!r}))
        print(z.fetch_rules(None, "dev"))
        """,
        cwd=tmp_path,
    ).json_lines()
    saved, cwd_files, loaded, rules = out
    assert saved == {"msg": "Arena serialized to disk (dual format)", "notices": [], "status": "success"}
    assert cwd_files == ["store"]
    assert sorted(p.name for p in store.iterdir()) == [BIN, JSON]
    assert loaded == {
        "loaded_from": "binary",
        "msg": "Arena loaded from binary disk",
        "notices": [],
        "status": "success",
    }
    assert [r["rule"] for r in rules["rules"]] == ["keep tests small"]


def test_load_reports_the_fallback_as_notices_and_prints_nothing(fresh, tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    result = fresh(
        f"""
        import os
        z.insert_rule(None, "dev", "r")
        z._save_snapshot({str(store)!r})
        os.remove(os.path.join({str(store)!r}, {BIN!r}))
        print(z._load_snapshot({str(store)!r}))
        """
    )
    (loaded,) = result.json_lines()
    assert loaded["loaded_from"] == "json"
    assert loaded["notices"] == ["Binary snapshot not found, checking for JSON snapshot."]
    assert result.stderr == ""


@pytest.mark.parametrize("what", ["empty directory", "no directory"])
def test_nothing_to_load_is_file_not_found_naming_the_directory(fresh, tmp_path, what):
    store = tmp_path / "store"
    if what == "empty directory":
        store.mkdir()
    (line,) = fresh(
        f"""
        import errno
        z.insert_rule(None, "dev", "still here")
        try:
            z._load_snapshot({str(store)!r})
        except FileNotFoundError as e:
            print(json.dumps([e.errno == errno.ENOENT, e.filename, z.fetch_rules(None, "dev")]))
        """
    ).json_lines()
    is_enoent, filename, rules = line
    assert is_enoent and filename == str(store)
    assert json.loads(rules)["rules"][0]["rule"] == "still here"


def test_a_damaged_snapshot_is_an_os_error_with_the_directory(fresh, tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    (store / JSON).write_text("{not json")
    (line,) = fresh(
        f"""
        try:
            z._load_snapshot({str(store)!r})
        except OSError as e:
            print(json.dumps([type(e).__name__, e.filename, str(e.strerror)]))
        """
    ).json_lines()
    kind, filename, message = line
    assert kind == "OSError" and filename == str(store)
    assert message.startswith("JSON Deserialization failed")


def test_saving_into_a_missing_directory_fails_and_names_it(fresh, tmp_path):
    missing = tmp_path / "nowhere"
    (line,) = fresh(
        f"""
        try:
            z._save_snapshot({str(missing)!r})
        except OSError as e:
            print(json.dumps([e.filename, str(e.strerror)]))
        """
    ).json_lines()
    assert line[0] == str(missing)
    assert line[1].startswith("Binary file write failed: ")


def test_a_directory_with_nul_is_refused(fresh):
    (line,) = fresh(
        """
        try:
            z._save_snapshot("a\\x00b")
        except ValueError as e:
            print(json.dumps(str(e)))
        """
    ).json_lines()
    assert line == "directory must not contain NUL"


def test_top_limit_is_the_head_of_the_whole_answer_ties_included(fresh):
    # Many equal scores (identical texts and vectors), so the cut falls among
    # ties: the partial selection must keep hybrid_search's order there too.
    (line,) = fresh(
        """
        vec = [0.5] * 768
        other = [0.1] * 767 + [0.9]
        for i in range(60):
            text = json.dumps({"event": "deploy failed" if i % 3 else "deploy ok"})
            z.insert_episodic_log("ws", "dev", text, vec if i % 2 else other)
        whole = json.loads(z.hybrid_search("ws", "dev", "deploy failed", vec, 0.5))["items"]
        tops = {n: json.loads(z._hybrid_search_top("ws", "dev", "deploy failed", vec, 0.5, n))
                for n in (0, 1, 7, 30, len(whole), 10**6)}
        print(json.dumps([whole, {str(n): t for n, t in tops.items()}]))
        """
    ).json_lines()
    whole, tops = line
    assert len(whole) > 30
    for n, answer in tops.items():
        assert answer["status"] == "success"
        assert answer["items"] == whole[: int(n)]


HELPERS = ["_check_directory", "_export_records", "_get_record", "_hybrid_search_top", "_insert_log", "_insert_marker",
           "_insert_note", "_load_snapshot", "_recent_logs", "_save_snapshot", "_search", "_summarize_records"]


def test_helpers_stay_out_of_all_and_work_on_stores_too():
    import types

    import zelk_graph as z

    assert sorted(n for n in dir(z) if n.startswith("_") and isinstance(getattr(z, n), types.BuiltinFunctionType)
                  and not n.startswith("__")) == HELPERS
    assert not set(HELPERS) & set(z.__all__)
    assert all(hasattr(z._Store, name) for name in HELPERS)


@pytest.mark.parametrize("alpha", [float("nan"), float("inf"), -0.5, 1.5])
def test_the_search_helper_refuses_an_alpha_outside_zero_to_one(fresh, alpha):
    (line,) = fresh(
        f"""
        try:
            z._search("w", "d", "q", None, float({str(alpha)!r}), 10, 7, 0, 1)
        except ValueError as e:
            print(json.dumps(str(e)))
        """
    ).json_lines()
    assert line == "alpha must be a number from 0 to 1."


def test_a_logs_words_are_its_lexical_text_and_its_payload_stays_as_given(fresh):
    (line,) = fresh(
        """
        key = json.loads(z._insert_log("w", "d", '{"a":"b c"}', "a b c", None))["node_key"]
        record = json.loads(z._get_record(key))["record"]
        print(json.dumps([key, record["properties"], json.loads(z.fetch_episodic_logs("w", 5))["logs"][0]["payload"],
                          json.loads(z.hybrid_search("w", "d", "c", [1.0] * 768, 0.0))["items"],
                          json.loads(z.fetch_graph_metrics())["episodic_logs"]]))
        """
    ).json_lines()
    key, properties, payload, items, logs = line
    assert properties == {"developer_id": "d", "payload": '{"a":"b c"}', "semantic_insight": "a b c"}
    assert payload == {"a": "b c"} and logs == 1
    assert items == [{"key": key, "payload": '{"a":"b c"}', "score": 1.0}]  # a log to the 50 functions
