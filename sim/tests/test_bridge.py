"""The JSON bridge socket and the rpc-bridge object."""

import socket

import pytest

TEST_CONFIG = "config globals 'globals'\n\toption sio_url 'https://ctl.example'\n"


@pytest.fixture
def bridged(make_daemon, tmp_path):
    d = make_daemon(env={"VANTRA_SOCK": str(tmp_path / "vantra.sock")})
    (d.confdir / "vantrad").write_text(TEST_CONFIG)
    return d.start()


def test_uci_get_through_the_bridge(bridged):
    assert bridged.bridge("uci", "get", {"config": "vantrad"}) == (
        b'{"id":1,"result":{"values":{"globals":{".anonymous":false,".type":"globals",".name":"globals",'
        b'".index":0,"sio_url":"https://ctl.example"}}},"error":null}\n'
    )
    assert bridged.calls()[-1] == {"object": "uci", "method": "get", "args": {"config": "vantrad"}, "status": 0}


@pytest.mark.parametrize(
    "request_bytes,answer",
    [
        (b'{"id":1,"object":"uci","method":"get","params":{"config":"missing"}}\n', b'{"id":1,"result":null,"error":4}\n'),
        (b'{"id":1,"object":"uci","method":"nosuch","params":{}}\n', b'{"id":1,"result":null,"error":3}\n'),
        (b'{"id":1,"object":"nosuch","method":"get","params":{}}\n', b'{"id":1,"result":null,"error":4}\n'),
        (b'{"id":1,"method":"get","params":{}}\n', b'{"id":1,"result":null,"error":2}\n'),
        (b'{"id":1,"object":"uci","method":"get","params":[]}\n', b'{"id":1,"result":null,"error":2}\n'),
        (b"not json\n", b'{"id":null,"result":null,"error":12}\n'),
        # No parameters at all, and an answer without data: an empty result object.
        (b'{"id":1,"object":"uci","method":"reload_config"}\n', b'{"id":1,"result":{},"error":null}\n'),
        # The request may end with the end of the stream instead of a newline.
        (b'{"id":7,"object":"uci","method":"get","params":{"config":"vantrad","section":"globals","option":"sio_url"}}',
         b'{"id":7,"result":{"value":"https://ctl.example"},"error":null}\n'),
    ],
)
def test_bridge_answers(bridged, request_bytes, answer):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(str(bridged.bridge_socket))
        s.sendall(request_bytes)
        s.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := s.recv(4096):
            out += chunk
    assert out == answer


def test_bridge_reaches_client_objects(bridged):
    owner = bridged.client()
    owner.add_object("orso-agent", ["publish"])
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(str(bridged.bridge_socket))
        s.sendall(b'{"id":1,"object":"orso-agent","method":"publish","params":{"topic":"t","message":"m"}}\n')
        invoke = owner.next_invoke()
        assert invoke["args"] == {"topic": "t", "message": "m"}
        owner.send({"op": "result", "seq": invoke["seq"], "status": 0, "data": {"status": "ok"}})
        assert s.makefile("rb").read() == b'{"id":1,"result":{"status":"ok"},"error":null}\n'


@pytest.fixture
def rpc_listener(tmp_path):
    lis = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lis.bind(str(tmp_path / "vantra.sock"))
    lis.listen(4)
    lis.settimeout(10)
    yield lis
    lis.close()


def read_all(conn):
    conn.settimeout(10)
    out = b""
    while chunk := conn.recv(4096):
        out += chunk
    return out


def test_rpc_bridge_hands_over_one_line(bridged, rpc_listener):
    c = bridged.client()
    assert c.call("rpc-bridge", "call", {"method": "runtime.updated", "params": {}}) == (0, None)
    conn, _ = rpc_listener.accept()
    with conn:
        f = conn.makefile("rb")
        assert f.readline() == b'{"spec":"vantra.rpc.v1","id":1,"method":"runtime.updated","params":{}}\n'
        conn.sendall(b'{"spec":"vantra.rpc.v1","id":1,"result":{"ok":true}}\n')
        assert read_all(conn) == b""  # nothing more, and the bridge closes after the answer


def test_rpc_bridge_without_params_and_without_an_answer(bridged, rpc_listener):
    c = bridged.client()
    assert c.call("rpc-bridge", "call", {"method": "state.get"}) == (0, None)
    conn, _ = rpc_listener.accept()
    with conn:
        # Not answering: the bridge gives up after a short wait and closes.
        assert read_all(conn) == b'{"spec":"vantra.rpc.v1","id":1,"method":"state.get","params":{}}\n'
    # The bus kept serving meanwhile.
    assert c.lookup("uci") == 0


@pytest.mark.parametrize("args", [{}, {"method": 5}, {"method": ""}, {"params": {}}])
def test_rpc_bridge_needs_a_method(bridged, rpc_listener, args):
    assert bridged.client().call("rpc-bridge", "call", args) == (2, None)


def test_rpc_bridge_without_rpc_socket(bridged):
    assert bridged.client().call("rpc-bridge", "call", {"method": "runtime.updated", "params": {}}) == (10, None)
    assert bridged.bridge("rpc-bridge", "call", {"method": "runtime.updated"}) == b'{"id":1,"result":null,"error":10}\n'
