"""The bus inside a router, driven by the project's libraries: libucilink changes and commits
configuration through the bus at its real path, and the sample descriptions agree with libmodel."""

import json
import os
import re
import subprocess

import pytest

from routersim import models

BUILD_DIR = os.environ.get("ORSO_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build")
UCILINK = os.path.join(BUILD_DIR, "lib", "libucilink.so")
UCILINK_PROBE = os.path.join(BUILD_DIR, "tests", "ucilink_probe")
LIBMODEL_PROBE = os.path.join(BUILD_DIR, "tests", "libmodel_probe")
BUSCALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "buscall.py")


def ucilink(r, *args):
    res = r.exec([UCILINK_PROBE, UCILINK, *args])
    assert res.returncode != 125, res.stderr
    return res.returncode, res.stdout


@pytest.mark.skipif(not os.path.exists(UCILINK), reason="libucilink is not built in this tree")
def test_libucilink_commits_through_the_bus_and_uci_sees_it(sim_lab):
    r, other = sim_lab.router("ORSO-LX2"), sim_lab.router("ORSO-LX2")
    assert ucilink(r, "add", "fleetd", json.dumps({".type": "firmware_task", "request_id": "fw-42"})) == (0, "")
    # Staged only: the command sees it, the file does not have it yet.
    assert r.exec(["uci", "-q", "get", "fleetd.@firmware_task[-1].request_id"]).stdout == "fw-42\n"
    assert r.read_file("/etc/config/fleetd") == ""
    assert ucilink(r, "set", "vantrad", json.dumps({".name": "globals", "sio_url": "https://203.0.113.1"})) == (0, "")
    assert ucilink(r, "commit", "fleetd") == (0, "")
    assert ucilink(r, "commit", "vantrad") == (0, "")
    res = r.exec(["uci", "-q", "get", "fleetd.@firmware_task[-1].request_id"])
    assert (res.returncode, res.stdout) == (0, "fw-42\n")
    assert r.exec(["uci", "-q", "get", "vantrad.globals.sio_url"]).stdout == "https://203.0.113.1\n"
    assert r.read_file("/etc/config/fleetd") == "\nconfig firmware_task\n\toption request_id 'fw-42'\n\n"
    # The calls went over this router's bus, and nowhere else.
    calls = [(c["object"], c["method"], c["status"]) for c in r.calls("ubus")]
    assert ("uci", "commit", 0) in calls and ("uci", "reload_config", 0) in calls
    assert other.calls("ubus") == []
    assert other.exec(["uci", "-q", "get", "fleetd.@firmware_task[-1].request_id"]).returncode == 1

    code, reply = ucilink(r, "call", "system", "board")
    assert code == 0 and json.loads(reply)["model"] == "ORSO-LX2"
    assert ucilink(r, "call", "nosuch", "method")[0] == 4


@pytest.mark.parametrize("model", models.names())
def test_sample_descriptions_agree_with_libmodel(model):
    facts = json.loads(subprocess.run([LIBMODEL_PROBE, model], capture_output=True, text=True, check=True).stdout)
    doc = models.description(model)
    assert doc["board"]["model"] == model
    # The agent takes the board model as its model on ORSO-OS.
    assert doc["board"]["release"]["distribution"] == "ORSO-OS"
    mac = doc["files"][facts["label_mac_path"]].splitlines()[0]
    assert len(mac) == 17 and all(len(p) == 2 and int(p, 16) >= 0 for p in mac.split(":"))
    assert len(doc.get("sims", [])) == facts["sim_count"]
    assert ("/etc/config/vantrad" in doc["files"]) == bool(facts["vantra"])
    # The ports the agent reports exist in the sample: a switch model's `swconfig` output has a
    # "Port N:" for every name of its row; a device-speed model's interfaces name every device of
    # its row (the device itself exists once a test wires it, as "wan" does).
    if facts["port_kind"] == 1:
        shown = {int(n) for n in re.findall(r"^Port ([0-9]+):$", doc["standins"]["swconfig"]["stdout"], re.M)}
        assert set(range(len(facts["ports"]))) <= shown
    elif facts["port_kind"] in (0, 2):
        assert set(facts["ports"]) <= {i.get("device") for i in doc["interfaces"]}


def test_bus_reports_the_routers_own_board_and_devices(sim_lab):
    r = sim_lab.router("ORSO-RX5")
    cloud = sim_lab.cloud()
    sim_lab.attach(r, cloud)
    res = r.exec(["python3", BUSCALL, "system", "board"], check=True)
    board = json.loads(res.stdout)["data"]
    assert (board["model"], board["hostname"]) == ("ORSO-RX5", "rx5")
    devices = json.loads(r.exec(["python3", BUSCALL, "network.device", "status"], check=True).stdout)["data"]
    assert devices["wan"]["present"] and devices["wan"]["up"]
    assert "eth0" not in devices
    dump = json.loads(r.exec(["python3", BUSCALL, "network.interface", "dump"], check=True).stdout)["data"]
    wan = next(i for i in dump["interface"] if i["interface"] == "wan")
    assert wan["up"] and wan["ipv4-address"] == [{"address": "198.51.100.2", "mask": 30}]
