"""Access registry: authorized e-mail addresses, device keys and the roster.

The graph is shared by every test in this process, so in-process tests use
values made unique per test; tests that need exact key texts or an empty
registry use the `fresh` fixture.
"""

import json
import uuid

import pytest

import zelk_graph as z


def unique(prefix="v"):
    return f"{prefix}-{uuid.uuid4().hex}"


def roster():
    doc = json.loads(z.get_roster())
    assert doc["status"] == "success"
    return doc


def accounts_of(google_uid):
    return [a for a in roster()["developer_accounts"] if a["google_uid"] == google_uid]


def slot_of(result):
    return int(result["node_key"].removeprefix("NodeKey(").split("v")[0])


def provision(uid, team="team", token=None, device=None, name="laptop"):
    token = token if token is not None else unique("hash")
    device = device if device is not None else unique("dev")
    return json.loads(z.provision_api_key(uid, team, token, device, name)), token, device


# --- authorized e-mail addresses -------------------------------------------

ODD_TEXTS = {
    "empty": "",
    "nul": "a\x00b@example.com",
    "non_ascii": "Ünïcödé@例え.jp 😀",
    "blanks": "  padded@example.com \t",
    "long": "x" * 200_000 + "@example.com",
    "json_specials": '"quoted"\\back\nline\u0001@x',
}


@pytest.mark.parametrize("email", ODD_TEXTS.values(), ids=ODD_TEXTS.keys())
def test_address_is_stored_checked_and_revoked_byte_for_byte(email):
    out = json.loads(z.authorize_email(email))
    assert out["email"] == email
    assert out["msg"] == "Email natively authorized in Graph DB."
    assert out["status"] == "success"
    assert out["node_key"].startswith("NodeKey(")
    assert z.is_email_authorized(email) is True
    assert email in roster()["authorized_emails"]

    near_misses = [email + " ", email.upper() if email.upper() != email else email + "x", email[:-1] + "\x00"]
    if email:
        near_misses += [email[:-1], email.strip() if email.strip() != email else " " + email]
    for other in near_misses:
        assert other != email
        assert z.is_email_authorized(other) is False, repr(other[:40])
        assert json.loads(z.revoke_authorized_email(other))["removed_count"] == 0

    assert json.loads(z.revoke_authorized_email(email)) == {"removed_count": 1, "status": "success"}
    assert z.is_email_authorized(email) is False
    assert email not in roster()["authorized_emails"]


def test_letter_case_makes_a_different_address():
    lower = unique("dev") + "@example.com"
    z.authorize_email(lower)
    assert z.is_email_authorized(lower.upper()) is False
    assert json.loads(z.revoke_authorized_email(lower.upper()))["removed_count"] == 0
    assert z.is_email_authorized(lower) is True
    z.revoke_authorized_email(lower)


def test_duplicate_addresses_are_listed_and_revoked_together():
    email = unique("dup") + "@example.com"
    first = json.loads(z.authorize_email(email))["node_key"]
    second = json.loads(z.authorize_email(email))["node_key"]
    assert first != second
    assert roster()["authorized_emails"].count(email) == 2
    assert z.revoke_authorized_email(email) == '{"removed_count":2,"status":"success"}'
    assert z.is_email_authorized(email) is False
    assert roster()["authorized_emails"].count(email) == 0
    assert z.revoke_authorized_email(email) == '{"removed_count":0,"status":"success"}'


def test_authorize_result_text_on_a_fresh_arena(fresh):
    out = fresh(
        """
        print(z.authorize_email("a@example.com"))
        print(z.is_email_authorized("a@example.com"), z.is_email_authorized("b@example.com"))
        print(z.revoke_authorized_email("b@example.com"))
        """
    ).stdout.splitlines()
    assert out == [
        '{"email":"a@example.com","msg":"Email natively authorized in Graph DB.",'
        '"node_key":"NodeKey(1v1)","status":"success"}',
        "True False",
        '{"removed_count":0,"status":"success"}',
    ]


# --- device keys -------------------------------------------------------------


def test_provision_validate_update_revoke_round_trip():
    uid, team = unique("uid"), unique("team")
    out, token, device = provision(uid, team)
    assert set(out) == {"device_id", "google_uid", "msg", "node_key", "status", "team_id"}
    assert out["device_id"] == device and out["google_uid"] == uid and out["team_id"] == team
    assert out["msg"] == "Key provisioned in Graph DB natively." and out["status"] == "success"

    assert json.loads(z.validate_developer_token(token)) == {
        "developer_id": uid,
        "status": "success",
        "team_id": team,
    }
    [listed] = accounts_of(uid)
    assert listed == {
        "device_id": device,
        "device_name": "laptop",
        "google_uid": uid,
        "hostname": "",
        "ide_name": "",
        "team_id": team,
    }

    assert z.update_device_info(token, "host-a", "vim") == '{"msg":"Device info updated","status":"success"}'
    [listed] = accounts_of(uid)
    assert (listed["hostname"], listed["ide_name"]) == ("host-a", "vim")

    assert z.revoke_device_key(device) == '{"removed_count":1,"status":"success"}'
    with pytest.raises(ValueError, match=r"^Token hash not found in Graph DB\.$"):
        z.validate_developer_token(token)
    with pytest.raises(ValueError, match=r"^Token hash not found\.$"):
        z.update_device_info(token, "h", "i")
    assert accounts_of(uid) == []


def test_roster_shows_the_latest_device_info():
    uid = unique("uid")
    _, token, _ = provision(uid)
    for host, ide in [("host-a", "vim"), ("host-b", "emacs"), ("host-a", "code")]:
        z.update_device_info(token, host, ide)
        [listed] = accounts_of(uid)
        assert (listed["hostname"], listed["ide_name"]) == (host, ide)
    z.revoke_developer_account(uid)


@pytest.mark.parametrize(
    "token, accepted",
    [
        ("123456789", False),  # 9 bytes
        ("1234567890", True),  # 10 bytes
        ("é" * 4, False),  # 4 characters, 8 bytes
        ("é" * 5, True),  # 5 characters, 10 bytes
        ("12345678é", True),  # 9 characters, 10 bytes
        ("\x00" * 9, False),
        ("", False),
    ],
)
def test_length_rule_counts_utf8_bytes_and_applies_to_validation_only(token, accepted):
    uid = unique("uid")
    z.provision_api_key(uid, "team", token, unique("dev"), "n")
    # Updating works whatever the length; the record is reached by its hash.
    z.update_device_info(token, "host", "ide")
    if accepted:
        out = json.loads(z.validate_developer_token(token))
        # Other tests may hold the same short hash; the lowest slot answers,
        # so only the shape is certain here.
        assert out["status"] == "success" and set(out) == {"developer_id", "status", "team_id"}
    else:
        with pytest.raises(ValueError, match=r"^Invalid token hash provided\.$"):
            z.validate_developer_token(token)
    assert json.loads(z.revoke_developer_account(uid))["removed_count"] == 1


def test_unknown_hash_of_valid_length_is_not_found():
    with pytest.raises(ValueError, match=r"^Token hash not found in Graph DB\.$"):
        z.validate_developer_token(unique("never-provisioned"))
    with pytest.raises(ValueError, match=r"^Token hash not found\.$"):
        z.update_device_info(unique("never-provisioned"), "h", "i")


def test_hash_near_misses_do_not_validate():
    uid = unique("uid")
    _, token, _ = provision(uid)
    for other in [token + "0", token[:-1], token.upper(), token + "\x00", "\x00" + token, token[:-1] + "\x00"]:
        with pytest.raises(ValueError, match="not found"):
            z.validate_developer_token(other)
    z.revoke_developer_account(uid)


def test_two_devices_of_one_developer_are_revoked_together():
    uid = unique("uid")
    out_a, token_a, dev_a = provision(uid, name="laptop")
    out_b, token_b, dev_b = provision(uid, name="desktop")
    # Listed in slot order, which a reused slot can put before the older one.
    by_slot = sorted([(slot_of(out_a), dev_a), (slot_of(out_b), dev_b)])
    assert [a["device_id"] for a in accounts_of(uid)] == [dev for _, dev in by_slot]
    assert json.loads(z.validate_developer_token(token_a))["developer_id"] == uid
    assert json.loads(z.validate_developer_token(token_b))["developer_id"] == uid

    assert z.revoke_developer_account(uid) == '{"removed_count":2,"status":"success"}'
    for token in (token_a, token_b):
        with pytest.raises(ValueError, match=r"^Token hash not found in Graph DB\.$"):
            z.validate_developer_token(token)
    assert accounts_of(uid) == []
    assert z.revoke_developer_account(uid) == '{"removed_count":0,"status":"success"}'


def test_revoking_one_device_leaves_the_other():
    uid = unique("uid")
    _, token_a, dev_a = provision(uid)
    _, token_b, _ = provision(uid)
    assert json.loads(z.revoke_device_key(dev_a))["removed_count"] == 1
    with pytest.raises(ValueError):
        z.validate_developer_token(token_a)
    assert json.loads(z.validate_developer_token(token_b))["developer_id"] == uid
    z.revoke_developer_account(uid)


def test_same_device_id_twice_gives_two_records_revoked_together():
    device = unique("dev")
    uid_a, uid_b = unique("uid"), unique("uid")
    provision(uid_a, device=device)
    provision(uid_b, device=device)
    assert json.loads(z.revoke_device_key(device))["removed_count"] == 2
    assert accounts_of(uid_a) == accounts_of(uid_b) == []


@pytest.mark.parametrize("fn", [z.revoke_device_key, z.revoke_developer_account])
def test_revoking_what_nobody_holds_counts_zero(fn):
    assert fn(unique("nobody")) == '{"removed_count":0,"status":"success"}'


def test_public_fields_are_opaque_byte_for_byte():
    uid = unique("uid") + "\x00Ü😀"
    team = ""
    device = "dev\x00" + "ß" * 50_000
    name = '"laptop"\n'
    out, token, _ = provision(uid, team=team, device=device, name=name)
    assert (out["google_uid"], out["team_id"], out["device_id"]) == (uid, team, device)
    assert json.loads(z.validate_developer_token(token)) == {"developer_id": uid, "status": "success", "team_id": ""}
    z.update_device_info(token, "", "Ïdé\x00")
    [listed] = accounts_of(uid)
    assert listed == {
        "device_id": device,
        "device_name": name,
        "google_uid": uid,
        "hostname": "",
        "ide_name": "Ïdé\x00",
        "team_id": "",
    }
    # A user id that differs only after a NUL, or by case, is another user.
    assert json.loads(z.revoke_developer_account(uid.split("\x00")[0]))["removed_count"] == 0
    assert json.loads(z.revoke_device_key(device.upper()))["removed_count"] == 0
    assert json.loads(z.revoke_device_key(device))["removed_count"] == 1


def test_empty_and_odd_token_hashes_are_stored_and_matched_exactly():
    uid = unique("uid")
    for token in ["", "\x00", "é" * 3, "h" * 100_000]:
        z.provision_api_key(uid, "t", token, unique("dev"), "n")
        assert z.update_device_info(token, "host", "ide") == '{"msg":"Device info updated","status":"success"}'
    long_token = "h" * 100_000
    assert json.loads(z.validate_developer_token(long_token))["status"] == "success"
    with pytest.raises(ValueError, match="not found"):
        z.validate_developer_token(long_token[:-1] + "i")
    assert json.loads(z.revoke_developer_account(uid))["removed_count"] == 4


# --- tests on a fresh arena ------------------------------------------------


def test_duplicate_hash_answered_by_lower_slot_and_roster_follows_slots(fresh):
    lines = fresh(
        """
        H = "shared-hash-0123"
        p = lambda *a: json.loads(z.provision_api_key(*a))["node_key"]
        print(p("alice", "ta", "hash-of-alice", "dev-a", "A"))
        print(p("bob", "tb", H, "dev-b", "B"))
        print(p("carol", "tc", H, "dev-c", "C"))
        print(z.validate_developer_token(H))
        print(z.revoke_device_key("dev-a"))
        # The freed lowest slot is reused: dave now sits before bob and carol.
        print(p("dave", "td", H, "dev-d", "D"))
        print(z.validate_developer_token(H))
        print(json.dumps([a["google_uid"] for a in json.loads(z.get_roster())["developer_accounts"]]))
        z.update_device_info(H, "dave-host", "dave-ide")
        print(json.dumps([a["hostname"] for a in json.loads(z.get_roster())["developer_accounts"]]))
        print(z.revoke_device_key("dev-d"))
        print(z.validate_developer_token(H))
        """
    ).stdout.splitlines()
    assert lines == [
        "NodeKey(1v1)",
        "NodeKey(2v1)",
        "NodeKey(3v1)",
        '{"developer_id":"bob","status":"success","team_id":"tb"}',
        '{"removed_count":1,"status":"success"}',
        "NodeKey(1v3)",
        '{"developer_id":"dave","status":"success","team_id":"td"}',
        '["dave", "bob", "carol"]',
        '["dave-host", "", ""]',
        '{"removed_count":1,"status":"success"}',
        '{"developer_id":"bob","status":"success","team_id":"tb"}',
    ]


def test_roster_texts_on_a_fresh_arena(fresh):
    lines = fresh(
        """
        print(z.get_roster())
        z.authorize_email("b@x")
        z.store_deployment_marker("not-in-roster")
        z.provision_api_key("u1", "t1", "token-hash-1", "d1", "n1")
        z.authorize_email("a@x")
        z.provision_api_key("u1", "t1", "token-hash-2", "d2", "n2")
        z.authorize_email("b@x")
        print(z.get_roster())
        z.revoke_authorized_email("b@x")  # frees slots 1 and 6, in that order
        z.authorize_email("c@x")  # slot 6, freed last
        z.authorize_email("d@x")  # slot 1: listed before every older record
        print(json.loads(z.get_roster())["authorized_emails"])
        """
    ).stdout.splitlines()
    assert lines[0] == '{"authorized_emails":[],"developer_accounts":[],"status":"success"}'
    assert lines[1] == (
        '{"authorized_emails":["b@x","a@x","b@x"],"developer_accounts":['
        '{"device_id":"d1","device_name":"n1","google_uid":"u1","hostname":"","ide_name":"","team_id":"t1"},'
        '{"device_id":"d2","device_name":"n2","google_uid":"u1","hostname":"","ide_name":"","team_id":"t1"}'
        '],"status":"success"}'
    )
    assert lines[2] == "['d@x', 'a@x', 'c@x']"


def test_provision_result_text_on_a_fresh_arena(fresh):
    out = fresh('print(z.provision_api_key("uid", "team", "secret-hash-value", "dev", "name"))').stdout.strip()
    assert out == (
        '{"device_id":"dev","google_uid":"uid","msg":"Key provisioned in Graph DB natively.",'
        '"node_key":"NodeKey(1v1)","status":"success","team_id":"team"}'
    )


def test_roster_reads_records_of_its_own_kinds_only(fresh):
    doc = fresh(
        """
        z.insert_node_with_edges("LaborRegistry", '{"email":"x"}')
        z.insert_node_with_edges("AuthorizedEmail", "no email property")
        z.insert_node_with_edges("DeveloperAccount", "token-hash-in-metadata")
        print(z.get_roster())
        """
    ).json_lines()[0]
    assert doc == {
        "authorized_emails": [],
        "developer_accounts": [
            {"device_id": "", "device_name": "", "google_uid": "", "hostname": "", "ide_name": "", "team_id": ""}
        ],
        "status": "success",
    }


# --- token hashes never leave the module ------------------------------------


def test_no_registry_output_contains_a_token_hash():
    uid, email = unique("uid"), unique("mail") + "@x"
    tokens = [unique("SECRET-HASH"), unique("SECRET-HASH")]
    devices = [unique("dev"), unique("dev")]
    outputs = [z.authorize_email(email)]
    for token, device in zip(tokens, devices):
        outputs.append(z.provision_api_key(uid, "team", token, device, "name"))
    for token in tokens:
        outputs.append(z.validate_developer_token(token))
        outputs.append(z.update_device_info(token, "host", "ide"))
    outputs += [z.get_roster(), str(z.is_email_authorized(email)), z.revoke_device_key(devices[0])]
    for call in (lambda: z.validate_developer_token(tokens[0]), lambda: z.update_device_info(tokens[0], "h", "i")):
        with pytest.raises(ValueError) as err:
            call()
        outputs.append(str(err.value))
    outputs += [z.get_roster(), z.revoke_developer_account(uid), z.revoke_authorized_email(email), z.get_roster()]
    assert len(outputs) == 16
    assert uid in outputs[7] and '"hostname":"host"' in outputs[7]  # the roster did list the keys
    for out in outputs:
        for token in tokens:
            assert token not in out
            assert "SECRET-HASH" not in out


# --- binding ---------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, args, bad",
    [
        (z.provision_api_key, ["u", "t", "h", "d", "n"], 0),
        (z.provision_api_key, ["u", "t", "h", "d", "n"], 2),
        (z.provision_api_key, ["u", "t", "h", "d", "n"], 4),
        (z.update_device_info, ["h" * 10, "host", "ide"], 2),
        (z.validate_developer_token, ["h" * 10], 0),
        (z.authorize_email, ["e"], 0),
        (z.is_email_authorized, ["e"], 0),
        (z.revoke_authorized_email, ["e"], 0),
        (z.revoke_device_key, ["d"], 0),
        (z.revoke_developer_account, ["u"], 0),
    ],
)
def test_non_str_argument_is_refused_by_name_and_changes_nothing(fn, args, bad):
    import inspect

    name = list(inspect.signature(fn).parameters)[bad]
    args = list(args)
    args[bad] = 12345
    before = z.get_roster()
    with pytest.raises(TypeError, match=rf"^argument '{name}': 'int' object is not an instance of 'str'$"):
        fn(*args)
    assert z.get_roster() == before


def test_get_roster_takes_no_arguments():
    with pytest.raises(TypeError):
        z.get_roster(1)
    with pytest.raises(TypeError):
        z.get_roster(x=1)
