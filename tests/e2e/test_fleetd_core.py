"""fleetd in simulated routers against the dev controller's HTTPS API and MQTT broker: it enrolls,
keeps its files private, holds its session with its certificate, subscribes by model, asks for its
configuration, runs command tasks, leaves its last will, survives broker restarts and outages,
ends by its watchdog or on SIGTERM, and retries enrollment as the controller answers."""

import datetime
import os
import signal
import sys
import time


sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.lab import CLOUD_ADDRESS  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
# rabbit_cloud: the broker of the sites when ORSO_BROKER is rabbitmq.
from routersim.pytest_plugin import fleet_site_fixture, rabbit_cloud, sim_lab  # noqa: E402,F401  (fixtures)

TENANT = "tenant-e2e"
CONNECTED = "Connected to broker successfully."
ENROLLED = "Authentication succeeded on attempt %d."


site = fleet_site_fixture(TENANT)


def subscribed(agent):
    return [m for m in agent.messages() if m.startswith("Subscribed to ")]


def expected_subscriptions(mac, overlay):
    names = ["actions", "remote_access", "firmware_upgrade", "snmpactions", "bulk_config", "ipsla"]
    if overlay:
        names += ["conf_sync", "conf_req", "conf_hints"]
    lines = ["Subscribed to topic: cmd/%s/%s/%s" % (TENANT, mac, n) for n in names]
    return lines + ["Subscribed to control topic: control/%s/%s/%s" % (TENANT, mac, n)
                    for n in ("snmpmonitor", "devicetemplates", "vantra_conf")]


def modes(router, paths):
    res = router.exec(["stat", "-c", "%a %n", *paths], check=True)
    return dict(reversed(line.split(" ", 1)) for line in res.stdout.splitlines())


def uci_get(router, option):
    return router.exec(["uci", "-q", "get", option]).stdout.strip()


def test_enrolls_holds_its_session_and_runs_commands(site):
    macs = {"ORSO-RX5": "02:52:58:35:0e:01", "ORSO-BX1": "02:42:58:31:0e:02"}
    routers = {model: site.router(model, mac) for model, mac in macs.items()}
    agents = {model: site.agent(r) for model, r in routers.items()}

    for model, agent in agents.items():
        router, mac = routers[model], macs[model]
        agent.wait_output(ENROLLED % 1, 20)
        agent.wait_message(CONNECTED, 10)
        # Enrolled files: private from the first byte, the key a PKCS#8 PEM, the certificate
        # issued for this MAC address by the CA that also signed the broker's.
        files = ["/etc/mqtt", "/etc/mqtt/client.key", "/etc/mqtt/tenantid", "/etc/mqtt/1",
                 "/etc/mqtt/1/probeip", "/etc/mqtt/1/client.crt", "/etc/mqtt/1/ca.crt"]
        assert modes(router, files) == {f: "700" if f in ("/etc/mqtt", "/etc/mqtt/1") else "600" for f in files}
        assert router.read_file("/etc/mqtt/client.key").startswith("-----BEGIN PRIVATE KEY-----\n")
        assert router.read_file("/etc/mqtt/tenantid") == TENANT
        assert router.read_file("/etc/mqtt/1/probeip") == CLOUD_ADDRESS
        verified = router.exec(["openssl", "verify", "-CAfile", "/etc/mqtt/1/ca.crt", "/etc/mqtt/1/client.crt"])
        assert verified.returncode == 0, verified.stdout + verified.stderr
        subject = router.exec(["openssl", "x509", "-noout", "-subject", "-in", "/etc/mqtt/1/client.crt"],
                              check=True).stdout
        assert subject.strip() == "subject=CN = %s" % mac

        # 12 subscriptions on a model that runs the overlay daemon, 9 on one that does not.
        wait_for("subscriptions", lambda: len(subscribed(agent)) >= 9, 10)
        time.sleep(0.5)
        assert subscribed(agent) == expected_subscriptions(mac, model == "ORSO-RX5")
        # The first configuration request of an installation, and the one-shot check after connecting.
        wait_for("config request", lambda: site.messages("config_request", mac), 10)
        assert site.messages("config_request", mac) == [{"initial_request": True}]
        assert router.read_file("/etc/mqtt/initial.state") == "false"
        agent.wait_message("Checking Sysupgrade Tasks", 10)
        # The internal heartbeat feeds the watchdog.
        agent.wait_message("Got Heartbeat, resetting flag", 15)

    # A command on a subscribed topic runs its handler as a task with the payload as sent; the
    # identity in the UCI values is the agent's own, never the payload's.
    router, mac, agent = routers["ORSO-RX5"], macs["ORSO-RX5"], agents["ORSO-RX5"]
    site.controller.publish(mac, "control/%s/%s/vantra_conf" % (TENANT, mac),
                            {"sio_url": "wss://203.0.113.1:9443", "tls_skip_verify": True,
                             "mac_address": "02:00:00:00:00:99"})
    agent.wait_message("vantra_conf: Updated 'vantrad' config for section 'globals'.", 10)
    assert uci_get(router, "vantrad.globals.sio_url") == "wss://203.0.113.1:9443"
    assert uci_get(router, "vantrad.globals.tls_skip_verify") == "1"
    assert uci_get(router, "vantrad.globals.mac_address") == mac
    assert uci_get(router, "vantrad.globals.tenant_id") == TENANT
    # No overlay daemon runs here, so telling it fails; the settings stay committed.
    assert any(m.startswith("vantra_conf: rpc-bridge runtime.updated failed: ") for m in agent.messages())
    assert "Received message on topic 'control/%s/%s/vantra_conf'" % (TENANT, mac) in agent.output()
    assert {"Adding Task for subscribe", "Added Task for subscribe"} <= set(agent.messages())

    # A command the agent does not know the action of is received and does nothing.
    site.controller.publish(mac, "cmd/%s/%s/remote_access" % (TENANT, mac), {"action": "open", "request_id": "r"})
    agent.wait_output("Received message on topic 'cmd/%s/%s/remote_access'" % (TENANT, mac), 10)

    # Killed: the broker publishes the last will. Started again by procd: enrolled afresh with a
    # new key, and the configuration request is no longer the first.
    old_key = router.read_file("/etc/mqtt/client.key")
    assert agent.kill() == -signal.SIGKILL
    wait_for("last will", lambda: site.wills(mac), 5)
    assert site.wills(mac) == [{"mac": mac, "tenant": TENANT, "status": "graceful_exit"}]
    agent.wait_respawn(15)
    agent.wait_output(ENROLLED % 1, 20)
    wait_for("second config request", lambda: len(site.messages("config_request", mac)) == 2, 15)
    assert site.messages("config_request", mac)[1] == {"initial_request": False}
    assert router.read_file("/etc/mqtt/client.key") != old_key

    # SIGTERM: exit 0 without disconnecting, so the broker publishes the will again.
    assert agent.stop() == 0
    # Task workers still running at the signal may log after this line.
    assert "ORSO-Agent Gracefully exiting..." in agent.messages()
    wait_for("last will after SIGTERM", lambda: len(site.wills(mac)) == 2, 5)
    assert agents["ORSO-BX1"].stop() == 0


# How long the agent may take to connect again once a restarted broker is back, in seconds: fleetd
# tries every 10 s and gives a connection 15 s for its CONNACK. A restarted RabbitMQ node opens its
# listener well before it answers connections (while it rejoins the cluster): an attempt made then
# waits out those 15 s and the 10 s before the next.
RECONNECTED = {"mosquitto": 15, "rabbitmq": 40}


def test_survives_a_broker_restart(site):
    mac = "02:52:58:35:0e:11"
    router = site.router("ORSO-RX5", mac)
    # A firmware upgrade recorded before the reboot that installed it.
    for args in (["add", "fleetd", "firmware_task"], ["set", "fleetd.@firmware_task[-1].request_id=fw-42"],
                 ["commit", "fleetd"]):
        router.exec(["uci", *args], check=True)
    agent = site.agent(router)
    agent.wait_message(CONNECTED, 20)
    agent.wait_message("Upgrade Done", 10)
    wait_for("upgrade completed", lambda: site.messages("firmware_upgrade_response", mac), 5)
    assert router.exec(["uci", "-q", "get", "fleetd.@firmware_task[-1].request_id"]).returncode == 1
    site.controller.restart_broker(down_ms=2000)
    wait_for("disconnect", lambda: [m for m in agent.messages()
                                    if m.startswith("Disconnected from the MQTT broker with return code ")], 15)
    assert "Disconnected from the MQTT broker with return code 0" not in agent.messages()
    agent.wait_message("Unexpected disconnection. Attempting to reconnect...", 15)
    agent.wait_message(CONNECTED, RECONNECTED[site.broker], times=2)
    wait_for("resubscribed", lambda: len(subscribed(agent)) == 24, 10)
    assert subscribed(agent)[12:] == expected_subscriptions(mac, True)
    wait_for("second config request", lambda: len(site.messages("config_request", mac)) == 2, 10)
    assert site.messages("config_request", mac) == [{"initial_request": True}, {"initial_request": False}]
    # The scheduler was emptied on the disconnect: the one-shot check ran once per connection, and
    # the completed upgrade was reported once.
    time.sleep(2)
    assert agent.count("Checking Sysupgrade Tasks") == 2
    assert site.messages("firmware_upgrade_response", mac) == [{"request_id": "fw-42", "response_code": 607}]
    assert agent.running()
    assert agent.stop() == 0


# The agent's clock while the broker is away: attempts 10 s / scale apart, 50 of them, each
# given 15 s / scale for its CONNACK. A RabbitMQ node takes up to half a minute to start on a
# loaded machine, and answers its first connections slowly: its agent runs at half the speed.
UNREACHABLE_SCALE = {"mosquitto": 10, "rabbitmq": 5}


def test_waits_for_an_unreachable_broker(site):
    mac = "02:52:58:35:0e:21"
    site.controller.stop_broker()
    agent = site.agent(site.router("ORSO-RX5", mac), scale=UNREACHABLE_SCALE[site.broker])
    agent.wait_message("Reconnection attempt 3 failed out of 50, retrying in 10 seconds...", 20)
    site.controller.start_broker()
    agent.wait_message(CONNECTED, RECONNECTED[site.broker])
    # Each attempt fed the watchdog, which never fired.
    assert "MQTT logic appears dead or stuck, exiting..." not in agent.messages()
    wait_for("config request", lambda: site.messages("config_request", mac), 10)
    assert agent.stop() == 0


def test_watchdog_ends_a_stuck_agent(site):
    agent = site.agent(site.router("ORSO-RX5", "02:52:58:35:0e:31"), scale=50)
    agent.wait_message(CONNECTED, 20)
    # The broker goes away for good: 50 attempts, then no sign of progress for 30 s (of the clock).
    site.controller.stop_broker()
    assert agent.wait_exit(40) == 0
    messages = agent.messages()
    assert "Failed to connect after 50 attempts." in messages
    assert "Reconnection attempt failed. Will retry..." in messages
    assert messages.index("MQTT logic appears dead or stuck, exiting...") < messages.index("ORSO-Agent exiting...")
    # procd starts it again, as after any end: the watchdog's exit does not count towards giving up.
    agent.wait_respawn(15)
    agent.stop()


def test_enrollment_retries_as_the_controller_answers(site):
    controller = site.controller
    # Three refusals, then enrolled on the fourth attempt of the same cycle.
    controller.set_faults(unauthorized=3)
    first = site.agent(site.router("ORSO-RX5", "02:52:58:35:0e:41"), scale=200)
    first.wait_output(ENROLLED % 4, 20)
    assert [l for l in first.output() if l.startswith("Device not Authorized")] == [
        "Device not Authorized, Retrying authentication (Attempt %d of 100)." % n for n in (1, 2, 3)]
    assert first.count("Device is Not Authorized- Error Code 401") == 3
    wait_for("4 enrollment requests", lambda: len(controller.enrollments("02:52:58:35:0e:41")) == 4, 5)
    assert first.stop() == 0

    # A refused enrollment ends the cycle at once; the next cycle comes 30 s (of the clock) later.
    controller.set_faults(code=4001)
    second = site.agent(site.router("ORSO-BX1", "02:42:58:31:0e:42"), scale=200)
    second.wait_message("API request failed, retrying in 30 seconds...", 20)
    assert "Unexpected response code: 4001" in second.messages()
    assert "Authentication failed, no more retries left or server denied further attempts." in second.output()
    controller.set_faults()
    second.wait_output(ENROLLED % 1, 20)
    second.wait_message(CONNECTED, 10)
    assert second.stop() == 0

    # 401 on every attempt: 101 attempts, then the cycle fails and the next one succeeds.
    controller.set_faults(unauthorized=101)
    third = site.agent(site.router("ORSO-LX2", "02:4c:58:32:0e:43"), scale=200)
    third.wait_message("API request failed, retrying in 30 seconds...", 60)
    # The next cycle may already have begun: count the refused requests only.
    def refused():
        return [e for e in controller.enrollments("02:4c:58:32:0e:43") if e["outcome"] == "unauthorized"]
    wait_for("101 refused enrollment requests", lambda: len(refused()) == 101, 5)
    assert third.output().count("Device not Authorized, Retrying authentication (Attempt 100 of 100).") == 1
    third.wait_output(ENROLLED % 1, 20)
    assert third.stop() == 0


def test_broker_host_name_is_checked_unless_allowed(site):
    # The broker's certificate names its address; reached under another name, it matches only
    # when allow_insecure switches the host-name check off.
    site.controller.set_probing_servers([{"probeip": "broker.e2e.test", "crt": True, "ca": True, "priority": 1}])
    results = {}
    for allow, mac in ((None, "02:52:58:35:0e:51"), (True, "02:42:58:31:0e:52")):
        router = site.router("ORSO-RX5" if allow is None else "ORSO-BX1", mac, allow_insecure=allow)
        router.write_file("/etc/hosts", "127.0.0.1 localhost\n%s broker.e2e.test\n" % CLOUD_ADDRESS)
        results[allow] = site.agent(router)
    strict, relaxed = results[None], results[True]
    assert strict.wait_exit(30) == 1
    assert "TLS/SSL setup failed, check certificates and paths" in strict.messages()
    assert strict.messages()[-1] == "Failed to connect to MQTT broker."
    relaxed.wait_message(CONNECTED, 20)
    assert relaxed.stop() == 0
    # procd starts the failed agent again, which fails the same way.
    strict.wait_respawn(15)
    assert strict.wait_exit(30) == 1
    assert strict.messages()[-1] == "Failed to connect to MQTT broker."
    strict.stop()


# How long after a client fell silent each broker gives it up (and publishes its will), in seconds
# of fleetd's keep-alive (10 s): mosquitto after one and a half periods; RabbitMQ 3.10 checks the
# socket once a period and gives up at the second check without data.
SILENCE_GIVEN_UP = {"mosquitto": (10, 25), "rabbitmq": (20, 35)}
# Whether the broker publishes the will of a session another connection with its client ID ended:
# mosquitto does, RabbitMQ 3.10 ends it without.
TAKEOVER_WILL = {"mosquitto": True, "rabbitmq": False}


def test_a_frozen_agent_is_given_up_after_its_keep_alive(site):
    mac = "02:52:58:35:0e:61"
    agent = site.agent(site.router("ORSO-RX5", mac))
    agent.wait_message(CONNECTED, 20)
    wait_for("subscriptions", lambda: len(subscribed(agent)) == 12, 10)
    # Frozen, the agent sends nothing while its connection stays open: the broker publishes the
    # will once the keep-alive and its grace have passed, not before.
    low, high = SILENCE_GIVEN_UP[site.broker]
    pid = agent.host_pid()
    os.kill(pid, signal.SIGSTOP)
    frozen = time.time()
    try:
        wait_for("last will", lambda: site.wills(mac), high + 5)
    finally:
        os.kill(pid, signal.SIGCONT)
    # Timed as the controller received it (the cloud has this clock), not as polling found it,
    # which on a loaded machine comes seconds later.
    received = [e["time"] for e in site.controller.mqtt_messages("device-offline") if e["payload"].get("mac") == mac]
    waited = datetime.datetime.fromisoformat(received[0]).timestamp() - frozen
    assert low <= waited <= high, waited
    # Thawed, it finds its connection gone and connects again.
    agent.wait_message("Unexpected disconnection. Attempting to reconnect...", 20)
    agent.wait_message(CONNECTED, 15, times=2)
    wait_for("resubscribed", lambda: len(subscribed(agent)) == 24, 10)
    assert agent.stop() == 0


def test_a_second_session_of_a_device_takes_over(site):
    # Two routers with the same identity (the client ID is the MAC address): the later connection
    # ends the earlier one, which sees an unexpected disconnection.
    mac = "02:52:58:35:0e:71"
    first = site.agent(site.router("ORSO-RX5", mac))
    first.wait_message(CONNECTED, 20)
    second = site.agent(site.router("ORSO-RX5", mac))
    second.wait_message(CONNECTED, 20)
    wait_for("first disconnected", lambda: [m for m in first.messages()
                                            if m.startswith("Disconnected from the MQTT broker with return code ")], 10)
    assert "Disconnected from the MQTT broker with return code 0" not in first.messages()
    # A will would follow the takeover within milliseconds; the first agent reconnects only 10 s later.
    time.sleep(2)
    expected = [{"mac": mac, "tenant": TENANT, "status": "graceful_exit"}] if TAKEOVER_WILL[site.broker] else []
    assert site.wills(mac) == expected
    assert second.stop() == 0
    assert first.stop() == 0
