"""Deployment markers: stored texts, byte-exact checks, several markers per uuid."""

import json
import uuid

import pytest

import zelk_graph as z


def test_store_and_check_exact(fresh):
    lines = fresh(
        """
        print(z.check_deployment_marker("a"))
        print(z.store_deployment_marker("a"))
        # The marker took the first slot: the next record gets the second.
        print(z.insert_rule(None, "d", "probe"))
        for probe in ("a", "A", "a ", " a", "", "b"):
            print(z.check_deployment_marker(probe))
        """
    ).stdout.splitlines()
    assert lines == [
        "False",
        '{"msg":"Deployment marker a stored","status":"success"}',
        '{"msg":"Rule inserted","node_key":"NodeKey(2v1)","status":"success"}',
        "True",
        "False",
        "False",
        "False",
        "False",
        "False",
    ]


def test_check_returns_bool():
    u = str(uuid.uuid4())
    assert z.check_deployment_marker(u) is False
    z.store_deployment_marker(u)
    assert z.check_deployment_marker(u) is True


def test_same_uuid_twice_is_two_markers(fresh):
    lines = fresh(
        """
        print(z.store_deployment_marker("dup"))
        print(z.store_deployment_marker("dup"))
        print(z.insert_rule(None, "d", "probe"))
        print(z.check_deployment_marker("dup"))
        """
    ).stdout.splitlines()
    assert lines == [
        '{"msg":"Deployment marker dup stored","status":"success"}',
        '{"msg":"Deployment marker dup stored","status":"success"}',
        '{"msg":"Rule inserted","node_key":"NodeKey(3v1)","status":"success"}',
        "True",
    ]


@pytest.mark.parametrize(
    "text",
    [
        "",
        "not-a-uuid",
        'quote " backslash \\',
        "ctl \x01 \n \t \x1f",
        "nul \x00 mid",
        "ÄÖÜ 雪 🚢",
    ],
)
def test_any_text_is_a_uuid(text):
    u = text + str(uuid.uuid4()) if text else text
    out = z.store_deployment_marker(u)
    assert "\x00" not in out and "\n" not in out
    assert json.loads(out) == {"msg": f"Deployment marker {u} stored", "status": "success"}
    assert out.startswith('{"msg":')
    assert z.check_deployment_marker(u) is True
    assert z.check_deployment_marker(u + "\x00") is False


def test_other_kinds_with_same_text_do_not_count():
    u = str(uuid.uuid4())
    # A rule, a goal and a curated source carrying the text are not markers.
    z.insert_rule(None, u, u)
    z.store_project_goal(u, u, u)
    z.store_curated_source("TrustedSource", u, u)
    assert z.check_deployment_marker(u) is False


def test_marker_type_without_uuid_property_does_not_count(fresh):
    # A curated source stored under the type "DeploymentMarker" is a node of
    # that kind without a "uuid" property: the check ignores it.
    lines = fresh(
        """
        z.store_curated_source("DeploymentMarker", "x", "x")
        print(z.check_deployment_marker("x"))
        print(z.check_deployment_marker(""))
        """
    ).stdout.splitlines()
    assert lines == ["False", "False"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: z.store_deployment_marker(None), "argument 'uuid': 'None' is not an instance of 'str'"),
        (lambda: z.store_deployment_marker(uuid.uuid4()), "argument 'uuid': 'UUID' object is not an instance of 'str'"),
        (lambda: z.check_deployment_marker(b"a"), "argument 'uuid': 'bytes' object is not an instance of 'str'"),
        (lambda: z.check_deployment_marker(), "check_deployment_marker() missing 1 required positional argument: 'uuid'"),
        (lambda: z.store_deployment_marker("a", "b"), "store_deployment_marker() takes 1 positional arguments but 2 were given"),
        (lambda: z.store_deployment_marker(id="a"), "store_deployment_marker() got an unexpected keyword argument 'id'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_marker_node_fields(fresh):
    lines = fresh(
        """
        z.store_deployment_marker("a")
        print(z.fetch_nodes_by_type("DeploymentMarker"))
        """
    ).stdout.splitlines()
    assert lines == [
        '{"nodes":[{"marker":0,"node_key":"NodeKey(1v1)","node_type":"DeploymentMarker","uuid":"a"}],"status":"success"}'
    ]


def test_generic_node_of_marker_type_does_not_count(fresh):
    lines = fresh(
        """
        z.insert_node_with_edges("DeploymentMarker", "a")
        z.insert_node_with_edges("DeploymentMarker", '{"uuid":"a"}')
        print(z.check_deployment_marker("a"))
        print(len(json.loads(z.fetch_nodes_by_type("DeploymentMarker"))["nodes"]))
        """
    ).stdout.splitlines()
    assert lines == ["False", "2"]


def test_check_true_until_every_copy_is_deleted(fresh):
    lines = fresh(
        """
        z.store_deployment_marker("dup")
        z.store_deployment_marker("dup")
        print(z.check_deployment_marker("dup"))
        print(z.delete_node("NodeKey(1v1)"))
        print(z.check_deployment_marker("dup"))
        print(z.delete_node("NodeKey(2v1)"))
        print(z.check_deployment_marker("dup"))
        print(z.store_deployment_marker("dup"))
        print(z.check_deployment_marker("dup"))
        """
    ).stdout.splitlines()
    assert lines == [
        "True",
        '{"msg":"Node deleted","status":"success"}',
        "True",
        '{"msg":"Node deleted","status":"success"}',
        "False",
        '{"msg":"Deployment marker dup stored","status":"success"}',
        "True",
    ]
