"""Routing of the bus: lookups, unknown objects and methods, objects of clients, timeouts."""

import time

import pytest


@pytest.fixture
def bus(make_daemon):
    d = make_daemon()
    (d.confdir / "test").write_text("config x 'y'\n")
    return d.start()


@pytest.mark.parametrize(
    "obj,status",
    [("uci", 0), ("system", 0), ("network.interface", 0), ("network.device", 0), ("rpc-bridge", 0), ("nosuch", 4)],
)
def test_lookup(bus, obj, status):
    assert bus.client().lookup(obj) == status


@pytest.mark.parametrize("obj,method,status", [("nosuch", "get", 4), ("uci", "nosuch", 3), ("system", "get", 3)])
def test_unknown_object_and_method(bus, obj, method, status):
    assert bus.client().call(obj, method, {"config": "test"}) == (status, None)
    assert bus.calls()[-1] == {"object": obj, "method": method, "args": {"config": "test"}, "status": status}


def test_malformed_requests(bus):
    c = bus.client()
    assert c.reply(c.submit({"op": "frobnicate"}))["status"] == 1
    assert c.reply(c.submit({"op": "call", "object": "uci", "method": "get", "args": [1]}))["status"] == 2
    c.sock.sendall(b"not json\n")
    assert c.lookup("uci") == 0  # the connection keeps working


def test_registered_object_answers(bus):
    owner, caller = bus.client(), bus.client()
    assert owner.add_object("orso-agent", ["publish"]) == 0
    assert caller.add_object("orso-agent", ["other"]) == 2
    assert caller.lookup("orso-agent") == 0
    seq = caller.submit({"op": "call", "object": "orso-agent", "method": "publish",
                         "args": {"topic": "status", "message": {"a": 1}}, "timeout": 5000})  # fmt: skip
    invoke = owner.next_invoke()
    assert (invoke["op"], invoke["object"], invoke["method"]) == ("invoke", "orso-agent", "publish")
    assert invoke["args"] == {"topic": "status", "message": {"a": 1}}
    owner.send({"op": "result", "seq": invoke["seq"], "status": 0, "data": {"status": "ok", "bytes": 7}})
    reply = caller.reply(seq)
    assert (reply["status"], reply["data"]) == (0, {"status": "ok", "bytes": 7})
    assert caller.call("orso-agent", "nosuch") == (3, None)
    assert bus.calls()[-2]["object"] == "orso-agent" and bus.calls()[-2]["status"] == 0


def test_registered_object_may_answer_an_error_without_data(bus):
    owner, caller = bus.client(), bus.client()
    owner.add_object("svc", ["m"])
    seq = caller.submit({"op": "call", "object": "svc", "method": "m", "args": {}, "timeout": 5000})
    owner.send({"op": "result", "seq": owner.next_invoke()["seq"], "status": 2})
    reply = caller.reply(seq)
    assert reply["status"] == 2 and "data" not in reply


def test_silent_object_times_out(bus):
    owner, caller = bus.client(), bus.client()
    owner.add_object("silent", ["m"])
    start = time.monotonic()
    assert caller.call("silent", "m", timeout_ms=300) == (7, None)
    assert 0.25 < time.monotonic() - start < 3
    owner.next_invoke()  # it was asked
    assert bus.calls()[-1]["status"] == 7


def test_replies_come_in_any_order(bus):
    owner, caller = bus.client(), bus.client()
    owner.add_object("slow", ["m"])
    slow = caller.submit({"op": "call", "object": "slow", "method": "m", "args": {}, "timeout": 5000})
    fast = caller.submit({"op": "call", "object": "uci", "method": "configs", "args": {}, "timeout": 5000})
    assert caller.reply(fast)["data"] == {"configs": ["test"]}
    assert slow not in caller.replies  # answered later than the call made after it
    owner.send({"op": "result", "seq": owner.next_invoke()["seq"], "status": 0})
    assert caller.reply(slow)["status"] == 0


def test_object_goes_away_with_its_client(bus):
    owner, caller = bus.client(), bus.client()
    owner.add_object("gone", ["m"])
    seq = caller.submit({"op": "call", "object": "gone", "method": "m", "args": {}, "timeout": 30000})
    owner.next_invoke()
    owner.close()
    start = time.monotonic()
    assert caller.reply(seq)["status"] == 7
    assert time.monotonic() - start < 5
    assert caller.lookup("gone") == 4


def test_client_calls_its_own_object(bus):
    c = bus.client()
    c.add_object("self", ["ping"])
    seq = c.submit({"op": "call", "object": "self", "method": "ping", "args": {}, "timeout": 5000})
    c.send({"op": "result", "seq": c.next_invoke()["seq"], "status": 0, "data": {"pong": True}})
    assert c.reply(seq)["data"] == {"pong": True}


def test_sigterm_removes_sockets(bus):
    bus.stop()
    assert not bus.socket.exists() and not bus.bridge_socket.exists()


def test_stale_socket_is_replaced(make_daemon):
    d = make_daemon()
    d.start()
    d.proc.kill()
    d.proc.wait()
    assert d.socket.exists()
    d.start()
    assert d.client().lookup("uci") == 0
