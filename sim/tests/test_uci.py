"""The `uci` service: replies, staging in the save directory, committed files."""

import os
import stat

import pytest
from conftest import compact

BASE = "config interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\nconfig rule\n\toption target 'ACCEPT'\n"
LAN = '".anonymous":false,".type":"interface",".name":"lan"'
RULE = '".anonymous":true,".type":"rule",".name":"cfg0292bd"'
BASE_VALUES = (
    '{"values":{"lan":{' + LAN + ',".index":0,"proto":"static","dns":["1.1.1.1"]},'
    '"cfg0292bd":{' + RULE + ',".index":1,"target":"ACCEPT"}}}'
)


@pytest.fixture
def uci(make_daemon):
    d = make_daemon()
    (d.confdir / "test").write_text(BASE)
    d.start()
    return d, d.client()


def changes(client, config="test"):
    status, data = client.call("uci", "changes", {"config": config})
    assert status == 0
    return data["changes"]


def test_get_whole_config_in_file_order(uci):
    _, c = uci
    status, data = c.call("uci", "get", {"config": "test"})
    assert status == 0
    assert compact(data) == BASE_VALUES


@pytest.mark.parametrize(
    "args,status,data",
    [
        ({"section": "lan"}, 0, '{"values":{' + LAN + ',"proto":"static","dns":["1.1.1.1"]}}'),
        ({"section": "lan", "option": "proto"}, 0, '{"value":"static"}'),
        ({"section": "lan", "option": "dns"}, 0, '{"value":["1.1.1.1"]}'),
        ({"section": "@rule[0]"}, 0, '{"values":{' + RULE + ',"target":"ACCEPT"}}'),
        ({"section": "@rule[-1]", "option": "target"}, 0, '{"value":"ACCEPT"}'),
        ({"section": "@interface[0]", "option": "proto"}, 0, '{"value":"static"}'),
        ({"section": "@rule[1]"}, 0, None),
        ({"section": "nosuch"}, 0, None),
        ({"section": "lan", "option": "nosuch"}, 0, None),
        ({"type": "rule"}, 0, '{"values":{"cfg0292bd":{' + RULE + ',".index":1,"target":"ACCEPT"}}}'),
        ({"match": {"proto": "static"}}, 0, '{"values":{"lan":{' + LAN + ',".index":0,"proto":"static","dns":["1.1.1.1"]}}}'),
        ({"match": {"dns": "1.1.1.1"}}, 0, '{"values":{"lan":{' + LAN + ',".index":0,"proto":"static","dns":["1.1.1.1"]}}}'),
        ({"match": {"proto": "dhcp"}}, 0, '{"values":{}}'),
    ],
)
def test_get_variants(uci, args, status, data):
    _, c = uci
    got_status, got = c.call("uci", "get", dict(config="test", **args))
    assert got_status == status
    assert (compact(got) if got is not None else None) == data


@pytest.mark.parametrize(
    "args,status",
    [({"config": "missing"}, 4), ({"config": "../config/test"}, 4), ({}, 2), ({"config": 5}, 2)],
)
def test_get_failures(uci, args, status):
    _, c = uci
    assert c.call("uci", "get", args) == (status, None)


@pytest.mark.parametrize(
    "values,lan",
    [
        ({"proto": "dhcp"}, '"proto":"dhcp","dns":["1.1.1.1"]'),
        (
            {"metric": 42, "neg": -1, "big": 5000000000, "on": True, "off": False},
            '"proto":"static","dns":["1.1.1.1"],"metric":"42","neg":"4294967295","big":"5000000000","on":"1","off":"0"',
        ),
        ({"dns": ["8.8.8.8", 53, True, ["nested"], {"o": 1}]}, '"proto":"static","dns":["8.8.8.8","53","1"]'),
        ({"dns": []}, '"proto":"static"'),
        ({"proto": ""}, '"dns":["1.1.1.1"]'),
        ({"dns": "9.9.9.9"}, '"proto":"static","dns":"9.9.9.9"'),
    ],
)
def test_set_stores_text(uci, values, lan):
    _, c = uci
    assert c.call("uci", "set", {"config": "test", "section": "lan", "values": values}) == (0, None)
    status, data = c.call("uci", "get", {"config": "test", "section": "lan"})
    assert compact(data) == '{"values":{' + LAN + "," + lan + "}}"


@pytest.mark.parametrize(
    "args,status",
    [
        ({"section": "lan", "values": {"x": 1.5}}, 2),
        ({"section": "lan", "values": {"x": None}}, 2),
        ({"section": "lan", "values": {"x": {"a": "b"}}}, 2),
        ({"section": "lan", "values": {"ok": "1", "x": 2.5}}, 2),
        ({"section": "lan", "values": {"bad-name": "1"}}, 2),
        ({"section": "lan", "values": {".name": "lan"}}, 2),
        ({"section": "bad-name", "values": {"x": "1"}}, 2),
        ({"section": "lan"}, 2),
        ({"section": "lan", "values": {}}, 4),
        ({"section": "nosuch", "values": {"x": "1"}}, 4),
        ({"config": "missing", "section": "lan", "values": {"x": "1"}}, 4),
    ],
)
def test_set_refused_saves_nothing(uci, args, status):
    _, c = uci
    assert c.call("uci", "set", dict({"config": "test"}, **args)) == (status, None)
    assert changes(c) == []


def test_set_through_type_index(uci):
    _, c = uci
    assert c.call("uci", "set", {"config": "test", "section": "@rule[-1]", "values": {"target": "DROP"}})[0] == 0
    assert changes(c) == [["set", "cfg0292bd", "target", "DROP"]]


def test_add_generates_names_from_position_and_type(uci):
    _, c = uci
    assert c.call("uci", "add", {"config": "test", "type": "firmware_task"}) == (0, {"section": "cfg039334"})
    assert c.call("uci", "add", {"config": "test", "type": "rule"}) == (0, {"section": "cfg0492bd"})
    status, data = c.call("uci", "get", {"config": "test", "type": "rule"})
    assert list(data["values"]) == ["cfg0292bd", "cfg0492bd"]
    assert data["values"]["cfg0492bd"][".anonymous"] is True


def test_add_after_staged_delete_does_not_reuse_a_name(uci):
    _, c = uci
    assert c.call("uci", "add", {"config": "test", "type": "rule"}) == (0, {"section": "cfg0392bd"})
    assert c.call("uci", "delete", {"config": "test", "section": "cfg0292bd"})[0] == 0
    assert c.call("uci", "add", {"config": "test", "type": "rule"}) == (0, {"section": "cfg0492bd"})
    status, data = c.call("uci", "get", {"config": "test", "type": "rule"})
    assert list(data["values"]) == ["cfg0392bd", "cfg0492bd"]


def test_add_named_and_with_values(uci):
    d, c = uci
    assert c.call("uci", "add", {"config": "test", "type": "rule", "name": "fw"}) == (0, {"section": "fw"})
    assert c.call("uci", "add", {"config": "test", "type": "interface", "name": "lan"}) == (0, {"section": "lan"})
    values = {"request_id": "abc", "tries": 3, "urls": ["a", "b"]}
    assert c.call("uci", "add", {"config": "test", "type": "firmware_task", "values": values}) == (
        0,
        {"section": "cfg049334"},
    )
    assert changes(c) == [
        ["set", "fw", "rule"],
        ["add", "cfg049334", "firmware_task"],
        ["set", "cfg049334", "request_id", "abc"],
        ["set", "cfg049334", "tries", "3"],
        ["list-add", "cfg049334", "urls", "a"],
        ["list-add", "cfg049334", "urls", "b"],
    ]
    assert c.call("uci", "commit", {"config": "test"}) == (0, None)
    assert (d.confdir / "test").read_text() == (
        "\nconfig interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n"
        "\nconfig rule\n\toption target 'ACCEPT'\n"
        "\nconfig rule 'fw'\n"
        "\nconfig firmware_task\n\toption request_id 'abc'\n\toption tries '3'\n\tlist urls 'a'\n\tlist urls 'b'\n"
        "\n"
    )
    # Read back, the anonymous section gets its name from its position again.
    status, data = c.call("uci", "get", {"config": "test", "section": "@firmware_task[0]"})
    assert data["values"][".name"] == "cfg049334"


@pytest.mark.parametrize(
    "args,status",
    [
        ({"type": "bad type"}, 2),
        ({}, 2),
        ({"type": "rule", "name": "bad-name"}, 2),
        ({"type": "rule", "values": {"x": 1.5}}, 2),
        ({"type": "rule", "values": "x"}, 2),
        ({"config": "missing", "type": "rule"}, 4),
    ],
)
def test_add_refused_saves_nothing(uci, args, status):
    _, c = uci
    assert c.call("uci", "add", dict({"config": "test"}, **args)) == (status, None)
    assert changes(c) == []


def test_add_then_rename_gives_a_named_section(uci):
    """What libucilink does for an add with a chosen name: add, rename, set, commit."""
    d, c = uci
    status, data = c.call("uci", "add", {"config": "test", "type": "firmware_task"})
    args = {"config": "test", "section": data["section"], "name": "task1"}
    assert c.call("uci", "rename", args) == (0, None)
    assert c.call("uci", "set", {"config": "test", "section": "task1", "values": {"state": "it's done"}})[0] == 0
    assert c.call("uci", "commit", {"config": "test"}) == (0, None)
    assert (d.confdir / "test").read_text().endswith(
        "\nconfig firmware_task 'task1'\n\toption state 'it'\\''s done'\n\n"
    )
    status, data = c.call("uci", "get", {"config": "test", "section": "task1", "option": "state"})
    assert data == {"value": "it's done"}


@pytest.mark.parametrize(
    "args,staged",
    [
        ({"section": "cfg0292bd", "name": "fw"}, [["rename", "cfg0292bd", "fw"]]),
        ({"section": "lan", "option": "proto", "name": "protocol"}, [["rename", "lan", "proto", "protocol"]]),
        ({"section": "cfg0292bd", "name": "lan"}, [["rename", "cfg0292bd", "lan"]]),
        ({"section": "nosuch", "name": "fw"}, []),
        ({"section": "lan", "option": "nosuch", "name": "x"}, []),
        # Taken literally, unlike get, set and delete: no section is named "@rule[0]".
        ({"section": "@rule[0]", "name": "fw"}, []),
        ({"section": "@interface[-1]", "option": "proto", "name": "protocol"}, []),
    ],
)
def test_rename(uci, args, staged):
    _, c = uci
    assert c.call("uci", "rename", dict({"config": "test"}, **args)) == (0, None)
    assert changes(c) == staged


def test_rename_option_keeps_its_place(uci):
    _, c = uci
    c.call("uci", "rename", {"config": "test", "section": "lan", "option": "proto", "name": "protocol"})
    status, data = c.call("uci", "get", {"config": "test", "section": "lan"})
    assert compact(data) == '{"values":{' + LAN + ',"protocol":"static","dns":["1.1.1.1"]}}'


@pytest.mark.parametrize(
    "args,status",
    [({"section": "cfg0292bd", "name": "bad-name"}, 2), ({"section": "lan"}, 2), ({"config": "missing", "section": "lan", "name": "x"}, 4)],
)
def test_rename_refused(uci, args, status):
    _, c = uci
    assert c.call("uci", "rename", dict({"config": "test"}, **args)) == (status, None)


@pytest.mark.parametrize(
    "args,status,staged",
    [
        ({"section": "lan"}, 0, [["remove", "lan"]]),
        ({"section": "@rule[0]"}, 0, [["remove", "cfg0292bd"]]),
        ({"section": "lan", "option": "proto"}, 0, [["remove", "lan", "proto"]]),
        ({"section": "lan", "options": ["proto", "nosuch", 5]}, 0, [["remove", "lan", "proto"]]),
        ({"section": "lan", "options": ["dns", "proto"]}, 0, [["remove", "lan", "dns"], ["remove", "lan", "proto"]]),
        ({"section": "lan", "options": ["nosuch"]}, 4, []),
        ({"section": "lan", "option": "nosuch"}, 4, []),
        ({"section": "nosuch"}, 4, []),
        ({"config": "missing", "section": "lan"}, 4, []),
        ({}, 2, []),
    ],
)
def test_delete(uci, args, status, staged):
    _, c = uci
    assert c.call("uci", "delete", dict({"config": "test"}, **args)) == (status, None)
    assert changes(c) == staged


def test_changes_delta_file_and_commit(uci):
    d, c = uci
    (d.confdir / "other").write_text("config x 'y'\n")
    c.call("uci", "set", {"config": "test", "section": "lan", "values": {"proto": "dhcp"}})
    c.call("uci", "add", {"config": "test", "type": "rule"})
    c.call("uci", "set", {"config": "test", "section": "lan", "values": {"dns": ["8.8.8.8"]}})
    c.call("uci", "rename", {"config": "test", "section": "cfg0292bd", "name": "fw"})
    c.call("uci", "delete", {"config": "test", "section": "fw"})
    expected = [
        ["set", "lan", "proto", "dhcp"],
        ["add", "cfg0392bd", "rule"],
        ["remove", "lan", "dns"],
        ["list-add", "lan", "dns", "8.8.8.8"],
        ["rename", "cfg0292bd", "fw"],
        ["remove", "fw"],
    ]
    assert changes(c) == expected
    assert c.call("uci", "changes", {}) == (0, {"changes": {"test": expected}})
    assert (d.savedir / "test").read_text() == (
        "test.lan.proto='dhcp'\n+test.cfg0392bd='rule'\n-test.lan.dns\n|test.lan.dns='8.8.8.8'\n"
        "@test.cfg0292bd='fw'\n-test.fw\n"
    )
    assert c.call("uci", "changes", {"config": "missing"}) == (4, None)
    assert c.call("uci", "commit", {"config": "test"}) == (0, None)
    assert (d.confdir / "test").read_text() == (
        "\nconfig interface 'lan'\n\toption proto 'dhcp'\n\tlist dns '8.8.8.8'\n\nconfig rule\n\n"
    )
    assert not (d.savedir / "test").exists()
    assert changes(c) == []
    assert [p.name for p in d.confdir.iterdir() if p.name.startswith(".")] == []


def test_commit_replaces_the_file_and_nothing_pending_leaves_it(uci):
    d, c = uci
    path = d.confdir / "test"
    before = os.stat(path)
    assert c.call("uci", "commit", {"config": "test"}) == (0, None)
    assert path.read_text() == BASE
    assert os.stat(path).st_ino == before.st_ino
    c.call("uci", "set", {"config": "test", "section": "lan", "values": {"proto": "dhcp"}})
    assert c.call("uci", "commit", {"config": "test"}) == (0, None)
    assert os.stat(path).st_ino != before.st_ino  # written beside and renamed over
    assert stat.S_IMODE(os.stat(path).st_mode) == stat.S_IMODE(before.st_mode)


@pytest.mark.parametrize("method", ["commit", "revert"])
def test_commit_revert_failures(uci, method):
    _, c = uci
    assert c.call("uci", method, {"config": "missing"}) == (4, None)
    assert c.call("uci", method, {}) == (2, None)


def test_revert_drops_staged_changes(uci):
    d, c = uci
    c.call("uci", "set", {"config": "test", "section": "lan", "values": {"proto": "dhcp"}})
    assert c.call("uci", "revert", {"config": "test"}) == (0, None)
    assert changes(c) == []
    assert c.call("uci", "get", {"config": "test", "section": "lan", "option": "proto"}) == (0, {"value": "static"})
    assert (d.confdir / "test").read_text() == BASE


def test_configs_and_reload(uci):
    d, c = uci
    (d.confdir / "other").write_text("")
    (d.confdir / "test.bak~").write_text("")
    assert c.call("uci", "configs") == (0, {"configs": ["other", "test"]})
    assert c.call("uci", "reload_config") == (0, None)


HAND_WRITTEN = """# written by hand
package 'hand'

config rule
\toption name allow-ssh   # trailing comment
\toption 'src' "wan"
\toption motd "say \\"hi\\""
\toption note 'it'\\''s'
\toption empty ''

config interface "wan"
\toption proto dhcp
\tlist dns 192.0.2.53
\tlist dns '192.0.2.54'
\toption long 'two
lines'
#config interface 'commented'

config firmware_task
\tlist urls "a b"
"""


def test_parse_hand_written_file(make_daemon):
    d = make_daemon()
    (d.confdir / "hand").write_text(HAND_WRITTEN)
    c = d.start().client()
    status, data = c.call("uci", "get", {"config": "hand"})
    assert status == 0
    assert compact(data) == (
        '{"values":{'
        '"cfg0192bd":{".anonymous":true,".type":"rule",".name":"cfg0192bd",".index":0,'
        '"name":"allow-ssh","src":"wan","motd":"say \\"hi\\"","note":"it\'s","empty":""},'
        '"wan":{".anonymous":false,".type":"interface",".name":"wan",".index":1,'
        '"proto":"dhcp","dns":["192.0.2.53","192.0.2.54"],"long":"two\\nlines"},'
        '"cfg039334":{".anonymous":true,".type":"firmware_task",".name":"cfg039334",".index":2,"urls":["a b"]}}}'
    )


def test_unparsable_file(make_daemon):
    d = make_daemon()
    (d.confdir / "broken").write_text("option x 'y'\n")
    c = d.start().client()
    assert c.call("uci", "get", {"config": "broken"}) == (9, None)


def test_staging_files_and_restart_before_commit(make_daemon):
    d = make_daemon()
    (d.confdir / "test").write_text(BASE)
    c = d.start().client()
    c.call("uci", "set", {"config": "test", "section": "lan", "values": {"proto": "dhcp"}})
    assert stat.S_IMODE(os.stat(d.savedir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(d.savedir / "test").st_mode) == 0o600
    d.stop()
    c = d.start().client()
    assert changes(c) == [["set", "lan", "proto", "dhcp"]]
    assert c.call("uci", "get", {"config": "test", "section": "lan", "option": "proto"}) == (0, {"value": "dhcp"})
    assert (d.confdir / "test").read_text() == BASE
    assert c.call("uci", "commit", {"config": "test"}) == (0, None)
    assert "\toption proto 'dhcp'\n" in (d.confdir / "test").read_text()


def test_changes_staged_by_another_program_are_shared(uci):
    """The `uci` command writes the same delta files; the service sees and commits them."""
    d, c = uci
    d.savedir.mkdir(mode=0o700, exist_ok=True)
    fd = os.open(d.savedir / "test", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.write(fd, b"test.lan.proto='pppoe'\n+test.cfg039334='firmware_task'\ntest.cfg039334.request_id='a'\\''b'\n")
    os.close(fd)
    assert changes(c) == [
        ["set", "lan", "proto", "pppoe"],
        ["add", "cfg039334", "firmware_task"],
        ["set", "cfg039334", "request_id", "a'b"],
    ]
    status, data = c.call("uci", "get", {"config": "test", "section": "@firmware_task[-1]", "option": "request_id"})
    assert data == {"value": "a'b"}
    assert c.call("uci", "commit", {"config": "test"}) == (0, None)
    assert (d.confdir / "test").read_text().endswith("\nconfig firmware_task\n\toption request_id 'a'\\''b'\n\n")
