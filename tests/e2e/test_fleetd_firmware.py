"""fleetd's firmware upgrade in simulated routers: the image downloaded over HTTPS from the dev
controller, checked and handed to the sysupgrade stand-in, which reboots the router; the
completion reported after the next connection, once."""

import hashlib
import os
import sys
import time


sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-firmware"
# libcurl's whole-transfer limit in the agent: a later answer is a time-out.
TRANSFER_LIMIT_S = 20
PENDING = ["uci", "-q", "get", "fleetd.@firmware_task[-1].request_id"]
CUT_OFF = "Command failed: Connection failed\n"


site = fleet_site_fixture(TENANT)


def connected(site, mac):
    router = site.router("ORSO-RX5", mac)
    agent = site.agent(router)
    wait_for("config request", lambda: site.messages("config_request", mac), 30)
    return router, agent


def upgrade(site, mac, request_id, url, checksum, keep=True):
    payload = {"request_id": request_id, "checksum": checksum, "firmware_url": url, "keep": keep}
    site.controller.publish(mac, site.topic("cmd", mac, "firmware_upgrade"), payload)


def codes(site, mac, request_id):
    return [p["response_code"] for p in site.messages("firmware_upgrade_response", mac)
            if p["request_id"] == request_id]


def wait_codes(site, mac, request_id, expected, timeout=15):
    wait_for("%s answered %s" % (request_id, expected), lambda: len(codes(site, mac, request_id)) >= len(expected),
             timeout)
    assert codes(site, mac, request_id) == expected
    for payload in site.messages("firmware_upgrade_response", mac):
        assert list(payload) == ["request_id", "response_code"]


def reboot_and_reconnect(site, router, mac, request_id):
    """The router down after the upgrade, started again with its pending record and a new agent,
    which connects."""
    router.wait_stopped(15)
    router.boot()
    assert router.exec(PENDING).stdout == request_id + "\n"
    requests = len(site.messages("config_request", mac))
    agent = site.agent(router)
    wait_for("config request after the reboot", lambda: len(site.messages("config_request", mac)) > requests, 30)
    return agent


def test_matching_image_is_installed_and_its_completion_reported_once(site, tmp_path):
    mac = "02:52:58:35:1f:01"
    router, agent = connected(site, mac)
    router.configure("sysupgrade", {"exit": 0})
    data = os.urandom(3 * 1024 * 1024 + 11)
    (tmp_path / "rx5-2.0.bin").write_bytes(data)
    url = site.controller.set_firmware(str(tmp_path / "rx5-2.0.bin"))
    digest = hashlib.sha256(data).hexdigest()
    request_id = "fw/2.0 rx5"
    upgrade(site, mac, request_id, url, digest, keep=False)

    wait_codes(site, mac, request_id, [611, 603, 605, 606, 600])
    router.wait_stopped(15)
    (call,) = router.calls("sysupgrade")
    assert call["args"] == ["-q", "-c", "/tmp/fw_2_0_rx5.bin"]
    assert call["image_sha256"] == digest
    log = agent.log()
    for line in ("Request ID: fw/2.0 rx5", "Checksum: " + digest, "Firmware URL: " + url,
                 "Keep user configurations: No"):
        assert ("INFO", line) in log
    # Recorded through the uci tool, each value one argument, and committed before the reboot.
    assert [c["args"] for c in router.calls("uci") if c["args"][0] != "-q"] == [
        ["add", "fleetd", "firmware_task"], ["set", "fleetd.@firmware_task[-1].request_id=fw/2.0 rx5"],
        ["commit", "fleetd"]]

    agent = reboot_and_reconnect(site, router, mac, request_id)
    wait_codes(site, mac, request_id, [611, 603, 605, 606, 600, 607])
    agent.wait_message("Upgrade Done", 10)
    assert router.exec(PENDING).returncode == 1

    # The next connection finds nothing to report.
    site.controller.restart_broker(down_ms=500)
    agent.wait_message("Checking Sysupgrade Tasks", 30, times=2)
    time.sleep(1)
    assert codes(site, mac, request_id) == [611, 603, 605, 606, 600, 607]


def test_download_and_digest_failures_stop_before_the_installation(site, tmp_path):
    mac = "02:52:58:35:1f:02"
    router, agent = connected(site, mac)
    data = os.urandom(1024 * 1024)
    (tmp_path / "fw.bin").write_bytes(data)
    (tmp_path / "slow.bin").write_bytes(data)
    url = site.controller.set_firmware(str(tmp_path / "fw.bin"))
    slow = site.controller.set_firmware(str(tmp_path / "slow.bin"), delay_ms=(TRANSFER_LIMIT_S + 5) * 1000)
    digest = hashlib.sha256(data).hexdigest()
    cases = [  # request id, URL, checksum, answers, image left in /tmp
        ("upper", url, digest.upper(), [611, 603, 605, 602], True),
        ("short", url, digest[:63], [611, 603, 605, 602], True),
        ("missing", url.replace("fw.bin", "nothing.bin"), digest, [611, 603, 601], False),
        ("timeout", slow, digest, [611, 603, 604], False),
    ]
    # Each command runs on its own worker: the slow one does not hold up the others.
    for request_id, image_url, checksum, _, _ in cases:
        upgrade(site, mac, request_id, image_url, checksum)
    for request_id, _, _, answers, kept in cases:
        wait_codes(site, mac, request_id, answers, timeout=TRANSFER_LIMIT_S + 15)
        left = router.exec(["sha256sum", "/tmp/%s.bin" % request_id])
        assert (left.returncode == 0) == kept, request_id
        if kept:
            assert left.stdout.split()[0] == digest
    assert ("ERROR", "Invalid JSON payload") not in agent.log()
    assert router.calls("sysupgrade") == []
    assert router.exec(PENDING).returncode == 1
    # The slow answer found the agent gone.
    wait_for("slow answer", lambda: any(e["name"] == "slow.bin" for e in site.controller.entries("firmware")), 15)
    assert {e["name"]: e["status"] for e in site.controller.entries("firmware")} == {
        "fw.bin": 200, "nothing.bin": 404, "slow.bin": None}


def test_invalid_payloads_get_no_answer(site, tmp_path):
    mac = "02:52:58:35:1f:03"
    router, agent = connected(site, mac)
    valid = {"request_id": "bad", "checksum": "0" * 64, "firmware_url": "https://203.0.113.1:8443/x", "keep": True}
    payloads = [dict(valid, keep="true"), {k: v for k, v in valid.items() if k != "checksum"},
                dict(valid, request_id=7), "[]", "not json", ""]
    for payload in payloads:
        site.controller.publish(mac, site.topic("cmd", mac, "firmware_upgrade"), payload, raw=isinstance(payload, str))
    agent.wait_message("Invalid JSON payload", 15, times=len(payloads))
    time.sleep(1)
    assert site.messages("firmware_upgrade_response", mac) == []
    assert site.controller.entries("firmware") == []


def test_failed_installation_answers_608_and_a_cut_off_call_counts_as_installed(site, tmp_path):
    mac = "02:52:58:35:1f:04"
    router, agent = connected(site, mac)
    data = os.urandom(512 * 1024)
    (tmp_path / "fw.bin").write_bytes(data)
    url = site.controller.set_firmware(str(tmp_path / "fw.bin"))
    digest = hashlib.sha256(data).hexdigest()

    router.configure("sysupgrade", {"exit": 1, "stderr": "Image check failed.\n"})
    upgrade(site, mac, "refused", url, digest)
    wait_codes(site, mac, "refused", [611, 603, 605, 606, 600, 608])
    assert router.exec(PENDING).returncode == 1
    assert router.exec(["test", "-e", "/tmp/sysupgrade_output.txt"]).returncode == 1
    assert router.exec(["sha256sum", "/tmp/refused.bin"]).stdout.split()[0] == digest
    assert router.running

    # The upgrade took the bus away under sysupgrade's last call: it goes on and reboots.
    router.configure("sysupgrade", {"exit": 255, "stderr": CUT_OFF, "reboot": True})
    upgrade(site, mac, "cut-off", url, digest)
    wait_codes(site, mac, "cut-off", [611, 603, 605, 606, 600])
    agent.wait_message("sysupgrade lost its bus call to the upgrade it started: the upgrade goes on", 10)
    assert [c["args"] for c in router.calls("sysupgrade")] == [["-q", "-c", "/tmp/refused.bin"],
                                                                ["-q", "-c", "/tmp/cut-off.bin"]]
    agent = reboot_and_reconnect(site, router, mac, "cut-off")
    wait_codes(site, mac, "cut-off", [611, 603, 605, 606, 600, 607])
    assert codes(site, mac, "refused") == [611, 603, 605, 606, 600, 608]
