"""Stand-ins inside a router: uci on the bus's staged changes, the SIM status service,
opkg, nlbw, swconfig, sysupgrade and reboot's guard."""

import hashlib
import json
import os
import subprocess
import time

import pytest

from routersim import models
from routersim.state import STANDIN_BIN

TEST_CONFIG = """
config interface 'lan'
\toption proto 'static'
\tlist dns '1.1.1.1'
\tlist dns '8.8.8.8'

config rule
\toption target 'ACCEPT'

"""
BUSCALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "buscall.py")


@pytest.fixture
def router(sim_lab):
    r = sim_lab.router("ORSO-RX5")
    r.write_file("/etc/config/test", TEST_CONFIG)
    return r


def uci(r, *args):
    res = r.exec(["uci", *args])
    return res.stdout, res.stderr, res.returncode


def bus(r, obj, method, args=None):
    res = r.exec(["python3", BUSCALL, obj, method, json.dumps(args or {})], check=True)
    reply = json.loads(res.stdout)
    return reply["status"], reply["data"]


@pytest.mark.parametrize(
    "args, stdout, stderr, code",
    [
        (["get", "test.lan.proto"], "static\n", "", 0),
        (["get", "test.lan"], "interface\n", "", 0),
        (["get", "test.@rule[0].target"], "ACCEPT\n", "", 0),
        (["get", "test.@rule[-1]"], "rule\n", "", 0),
        (["get", "test.lan.dns"], "1.1.1.1 8.8.8.8\n", "", 0),
        (["-q", "get", "test.lan.nope"], "", "", 1),
        (["get", "test.lan.nope"], "", "uci: Entry not found\n", 1),
        (["-q", "get", "test.@rule[1].target"], "", "", 1),
        (["-q", "get", "missing.lan.proto"], "", "", 1),
        (["show", "test"], "test.lan=interface\ntest.lan.proto='static'\ntest.lan.dns='1.1.1.1' '8.8.8.8'\n"
                           "test.@rule[0]=rule\ntest.@rule[0].target='ACCEPT'\n", "", 0),
        (["show", "test.lan.dns"], "test.lan.dns='1.1.1.1' '8.8.8.8'\n", "", 0),
        (["show", "test.@rule[0]"], "test.@rule[0]=rule\ntest.@rule[0].target='ACCEPT'\n", "", 0),
        (["-q", "show", "test.nope"], "", "", 1),
        (["-q", "delete", "test.@firmware_task[-1]"], "", "", 1),
        (["-q", "delete", "test.lan.nope"], "", "", 1),
    ],
)  # fmt: skip
def test_uci_reads(router, args, stdout, stderr, code):
    assert uci(router, *args) == (stdout, stderr, code)


def test_uci_pending_upgrade_record(router):
    # The agent's sequence for a pending firmware upgrade, then its removal.
    assert uci(router, "add", "test", "firmware_task") == ("cfg039334\n", "", 0)
    assert uci(router, "set", "test.@firmware_task[-1].request_id=it's 1") == ("", "", 0)
    assert uci(router, "-q", "get", "test.@firmware_task[-1].request_id") == ("it's 1\n", "", 0)
    assert uci(router, "show", "test.@firmware_task[0]")[0] == (
        "test.@firmware_task[0]=firmware_task\ntest.@firmware_task[0].request_id='it'\\''s 1'\n")
    assert uci(router, "commit", "test") == ("", "", 0)
    assert router.read_file("/etc/config/test") == TEST_CONFIG + "config firmware_task\n\toption request_id 'it'\\''s 1'\n\n"
    assert uci(router, "delete", "test.@firmware_task[-1]") == ("", "", 0)
    assert uci(router, "commit", "test") == ("", "", 0)
    assert router.read_file("/etc/config/test") == TEST_CONFIG
    assert uci(router, "-q", "get", "test.@firmware_task[-1].request_id") == ("", "", 1)
    assert uci(router, "set", "test.wan=interface") == ("", "", 0)
    assert uci(router, "set", "test.wan.proto=dhcp") == ("", "", 0)
    assert uci(router, "set", "test.lan.proto=") == ("", "", 0)
    assert uci(router, "show", "test.wan") == ("test.wan=interface\ntest.wan.proto='dhcp'\n", "", 0)
    assert uci(router, "-q", "get", "test.lan.proto")[2] == 1
    assert uci(router, "-q", "set", "test.nope.proto=x")[2] == 1
    assert uci(router, "frobnicate")[2] == 255
    calls = [c["args"] for c in router.calls("uci")]
    assert calls[:2] == [["add", "test", "firmware_task"], ["set", "test.@firmware_task[-1].request_id=it's 1"]]


def test_uci_command_and_bus_share_staged_changes(router):
    # Staged by the command, seen and committed by the bus.
    uci(router, "set", "test.lan.proto=dhcp")
    assert bus(router, "uci", "get", {"config": "test", "section": "lan", "option": "proto"}) == (0, {"value": "dhcp"})
    assert bus(router, "uci", "changes", {"config": "test"}) == (0, {"changes": [["set", "lan", "proto", "dhcp"]]})
    assert "static" in router.read_file("/etc/config/test")
    assert bus(router, "uci", "commit", {"config": "test"}) == (0, None)
    assert "\toption proto 'dhcp'\n" in router.read_file("/etc/config/test")
    assert router.exec(["test", "-e", "/tmp/.uci/test"]).returncode == 1

    # Staged by the bus, seen and committed by the command.
    status, data = bus(router, "uci", "add", {"config": "test", "type": "firmware_task"})
    assert (status, data) == (0, {"section": "cfg039334"})
    assert bus(router, "uci", "set", {"config": "test", "section": "cfg039334", "values": {"request_id": "r7"}})[0] == 0
    assert uci(router, "-q", "get", "test.@firmware_task[-1].request_id") == ("r7\n", "", 0)
    assert uci(router, "commit", "test") == ("", "", 0)
    assert bus(router, "uci", "changes", {"config": "test"}) == (0, {"changes": []})
    assert "config firmware_task\n\toption request_id 'r7'\n" in router.read_file("/etc/config/test")


SIM_CLIENT = """
import socket, sys
for request in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/tmp/simd_socket")
    s.sendall(request.encode())
    print(repr(s.recv(1024)))
    s.close()
"""


def test_sim_service_answers_from_the_description(sim_lab):
    r = sim_lab.router("ORSO-LX2")
    sims = r.description["sims"]
    requests = ["%s -s sim%d" % (q, n) for n in (1, 2) for q in sims[0]]
    requests += ["state -s sim3", "colour -s sim1", "garbage"]
    res = r.exec(["python3", "-c", SIM_CLIENT, *requests], check=True)
    expected = [repr(sims[n - 1].get(q, "").encode()) for n in (1, 2) for q in sims[0]] + ["b''"] * 3
    assert res.stdout.splitlines() == expected
    assert "imei -s sim1" in requests and "b'356938035643809\\n'" in expected
    assert [c["args"] for c in r.calls("simd")] == [[q] for q in requests]


def test_router_without_sims_has_no_sim_service(sim_lab):
    r = sim_lab.router("ORSO-RX5")
    assert r.exec(["test", "-e", "/tmp/simd_socket"]).returncode == 1


def test_opkg_records_arguments_and_answers_as_configured(router):
    assert router.exec(["opkg", "install", "/tmp/update/a b/x;y.ipk"]).returncode == 0
    router.configure("opkg", {"when": [{"args": ["install", "/tmp/b.ipk"], "exit": 255,
                                        "stderr": "Collected errors:\n * b: failed\n"}],
                              "stdout": "Installing.\n"})
    ok = router.exec(["opkg", "install", "/tmp/a.ipk"])
    failed = router.exec(["opkg", "install", "/tmp/b.ipk"])
    assert (ok.returncode, ok.stdout, ok.stderr) == (0, "Installing.\n", "")
    assert (failed.returncode, failed.stdout, failed.stderr) == (255, "", "Collected errors:\n * b: failed\n")
    assert [c["args"] for c in router.calls("opkg")] == [
        ["install", "/tmp/update/a b/x;y.ipk"], ["install", "/tmp/a.ipk"], ["install", "/tmp/b.ipk"]]


def test_nlbw_and_swconfig_print_the_described_output(router):
    described = models.description("ORSO-RX5")["standins"]
    nlbw = router.exec(["nlbw", "-c", "json"])
    assert nlbw.returncode == 0 and nlbw.stdout == described["nlbw"]["stdout"]
    assert "columns" in json.loads(nlbw.stdout)
    show = router.exec(["sh", "-c", "swconfig dev switch0 show 2>/dev/null"])
    assert show.stdout == described["swconfig"]["stdout"] and "Port 1:" in show.stdout
    assert [c["args"] for c in router.calls("swconfig")] == [["dev", "switch0", "show"]]
    assert [c["args"] for c in router.calls("nlbw")] == [["-c", "json"]]


def test_sysupgrade_records_the_image_and_reboots(router):
    image = "firmware image 1\n"
    router.write_file("/tmp/fw.bin", image)
    start = time.monotonic()
    res = router.exec(["sysupgrade", "-q", "-c", "/tmp/fw.bin"])
    assert res.returncode == 0
    router.wait_stopped(5)
    assert time.monotonic() - start < 5
    (call,) = router.calls("sysupgrade")
    assert call["args"] == ["-q", "-c", "/tmp/fw.bin"]
    assert call["image"] == "/tmp/fw.bin"
    assert call["image_sha256"] == hashlib.sha256(image.encode()).hexdigest()


def test_sysupgrade_configured_to_fail_keeps_the_router_running(router):
    router.configure("sysupgrade", {"exit": 1, "stderr": "Image check failed.\n"})
    res = router.exec(["sysupgrade", "-q", "-c", "/tmp/none.bin"])
    assert (res.returncode, res.stderr) == (1, "Image check failed.\n")
    time.sleep(1)
    assert router.running
    assert router.calls("sysupgrade")[0]["image_sha256"] is None


def test_sysupgrade_cut_off_exits_then_reboots(router):
    # The tool reports that its bus call was cut off, while the installation goes on.
    router.configure("sysupgrade", {"exit": 1, "stdout": "Command failed: Connection failed\n", "reboot": True})
    res = router.exec(["sysupgrade", "-q", "-c", "/tmp/fw.bin"])
    assert (res.returncode, res.stdout) == (1, "Command failed: Connection failed\n")
    router.wait_stopped(5)


def test_stand_ins_refuse_to_run_outside_a_router(router):
    host_records = os.path.lexists("/tmp/standins")
    for tool in ("reboot", "sysupgrade", "uci", "opkg"):
        res = subprocess.run([os.path.join(STANDIN_BIN, tool)], capture_output=True, text=True)
        assert res.returncode == 1 and "refusing" in res.stderr
    # In the router's files but outside its PID namespace: still no reboot.
    res = subprocess.run(["nsenter", "-t", str(router.pid), "-m", "-n", "--", os.path.join(STANDIN_BIN, "reboot")],
                         capture_output=True, text=True)
    assert res.returncode == 1 and "refusing" in res.stderr
    assert router.running
    assert router.calls("reboot") == []
    assert os.path.lexists("/tmp/standins") == host_records
