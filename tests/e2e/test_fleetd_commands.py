"""fleetd's device actions, bulk configuration, templates and hints in simulated routers, sent by
the dev controller through its broker: real shell commands, the router's own rt_tables and /dev,
a reboot that ends the router, and the watchdog ending an agent whose background was killed."""

import os
import sys
import time


sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-commands"
# The agent's clock runs this many times faster: the reboot's 10 s wait takes half a second.
SCALE = 20
TELEMETRY = {"deviceinfo", "resources", "leds", "arp_table", "route_table", "nlbwmon", "active_dhcp_leases",
             "heartbeat", "conf", "interfaces", "vantra_data", "config_request"}
RT_TABLES = "#\n# reserved values\n#\n128\tprelocal\n255\tlocal\n254\tmain\n#\n# local\n#\n  200 vpn\nlte 201\n"


site = fleet_site_fixture(TENANT)


def connected(site, mac, scale=SCALE, adjust=None):
    """A router of the overlay-compatible model and its agent, subscribed and running its tasks."""
    router = site.router("ORSO-RX5", mac, adjust=adjust)
    agent = site.agent(router, scale=scale)
    wait_for("config request", lambda: site.messages("config_request", mac), 30)
    return router, agent


def send(site, mac, family, name, payload, raw=False):
    site.controller.publish(mac, site.topic(family, mac, name), payload, raw=raw)


def responses(site, mac, request_id, count):
    """The bulk configuration responses of one request, once there are count of them."""
    def of_request():
        return [p for p in site.messages("bulk_config_response", mac) if p.get("request_id") == request_id]
    wait_for("%d responses to %s" % (count, request_id), lambda: len(of_request()) >= count, 15)
    return of_request()


def hint_answers(site, mac):
    """What the agent published on its hints topic (the request travels on a cmd topic of that name)."""
    return [e["payload"] for e in site.controller.mqtt_messages(site.topic("data", mac, "conf_hints"))]


def test_bulk_configuration_answers_with_each_commands_output(site):
    mac = "02:52:58:35:0f:01"
    router, agent = connected(site, mac)
    lines = ["echo hello; echo world", "uci set fleetd.bulk=marker && uci commit fleetd",
             "echo refused; exit 3", "ls /no/such/path", "printf 'caf\\351 %s' $((6 * 7))"]
    send(site, mac, "cmd", "bulk_config", {"request_id": "all-text", "configurationData": lines})
    # A number among the lines fails the request, after every line has run.
    send(site, mac, "cmd", "bulk_config", {"request_id": "with-number",
                                           "configurationData": ["touch /tmp/before", 7, "touch /tmp/after"]})
    send(site, mac, "cmd", "bulk_config", {"request_id": "empty", "configurationData": []})
    send(site, mac, "cmd", "bulk_config", {"request_id": "no-data"})

    started, done = responses(site, mac, "all-text", 2)
    assert started == {"request_id": "all-text", "response_code": "701"}
    assert list(done) == ["request_id", "result_data", "response_code"]
    assert done == {"request_id": "all-text", "response_code": "704", "result_data": [
        {"command": lines[0], "result": "hello\nworld\n"},
        {"command": lines[1], "result": "OK"},          # printed nothing
        {"command": lines[2], "result": "refused\n"},   # a failing command answers with its output
        {"command": lines[3], "result": "OK"},          # only standard output is captured
        {"command": lines[4], "result": "caf\ufffd 42"},  # bytes that are not UTF-8 are replaced
    ]}
    assert router.exec(["uci", "-q", "get", "fleetd.bulk"]).stdout == "marker\n"

    assert responses(site, mac, "empty", 2) == [{"request_id": "empty", "response_code": "701"},
                                                {"request_id": "empty", "result_data": [], "response_code": "704"}]
    assert responses(site, mac, "no-data", 2) == [{"request_id": "no-data", "response_code": "701"},
                                                  {"request_id": "no-data", "response_code": "703"}]
    assert responses(site, mac, "with-number", 2) == [{"request_id": "with-number", "response_code": "701"},
                                                      {"request_id": "with-number", "response_code": "703"}]
    assert router.exec(["test", "-e", "/tmp/before", "-a", "-e", "/tmp/after"]).returncode == 0
    time.sleep(1)
    assert len(responses(site, mac, "with-number", 2)) == 2

    log = agent.log()
    assert ("WARN", "Invalid command format in configurationData") in log
    assert ("ERROR", "Invalid or missing 'configurationData' in JSON") in log
    assert ("INFO", "Executing command: " + lines[1]) in log
    assert ("INFO", "Command output: refused") in log
    assert ("DEBUG", "Response JSON: {\"request_id\":\"empty\",\"result_data\":[],\"response_code\":\"704\"}") in log

    # Without a readable request id nothing is answered.
    for payload, error in (('{"configurationData": ["touch /tmp/unanswered"]}', "Invalid or missing 'request_id' in JSON"),
                           ("not json", "Error parsing JSON")):
        send(site, mac, "cmd", "bulk_config", payload, raw=True)
        agent.wait_message(error, 10)
    assert router.exec(["test", "-e", "/tmp/unanswered"]).returncode == 1
    assert {p["request_id"] for p in site.messages("bulk_config_response", mac)} == {
        "all-text", "with-number", "empty", "no-data"}


def test_templates_run_their_commands_and_answer_nothing(site):
    mac = "02:52:58:35:0f:02"
    router, agent = connected(site, mac)
    send(site, mac, "control", "devicetemplates", {"templates": [
        ["uci set fleetd.tpl=first", "uci commit fleetd", "true"],
        "not a template",
        [5, "echo printed", "uci set fleetd.tpl2=second && uci commit fleetd"],
    ]})
    # The last command's line comes once it has ended (it prints nothing).
    agent.wait_message("Command execution failed for: uci set fleetd.tpl2=second && uci commit fleetd", 15)
    assert router.exec(["uci", "-q", "get", "fleetd.tpl2"]).stdout == "second\n"
    assert router.exec(["uci", "-q", "get", "fleetd.tpl"]).stdout == "first\n"
    log = agent.log()
    assert [entry for entry in log if entry[1].startswith(("Executing command: ", "Command "))] == [
        ("INFO", "Executing command: uci set fleetd.tpl=first"),
        ("ERROR", "Command execution failed for: uci set fleetd.tpl=first"),
        ("INFO", "Executing command: uci commit fleetd"),
        ("ERROR", "Command execution failed for: uci commit fleetd"),
        ("INFO", "Executing command: true"),
        ("ERROR", "Command execution failed for: true"),
        ("INFO", "Executing command: echo printed"),
        ("INFO", "Command output: printed"),
        ("INFO", "Executing command: uci set fleetd.tpl2=second && uci commit fleetd"),
        ("ERROR", "Command execution failed for: uci set fleetd.tpl2=second && uci commit fleetd"),
    ]
    assert ("WARN", "Invalid template format") in log and ("WARN", "Invalid command format in template") in log

    send(site, mac, "control", "devicetemplates", {"template": []})
    agent.wait_message("Invalid or missing 'templates' in JSON", 10)
    # Results exist only in the log: the agent published nothing but its telemetry.
    names = {e["topic"].rsplit("/", 1)[1] for e in site.controller.mqtt_messages("+/+/%s/#" % mac)}
    assert names <= TELEMETRY | {"devicetemplates"}


def with_modems(doc):
    doc["modems"] = ["ttyUSB2", "cdc-wdm0", "tts/0"]


def test_hints_from_the_routers_rt_tables_and_dev(site):
    mac = "02:52:58:35:0f:03"
    router, agent = connected(site, mac, adjust=with_modems)
    router.write_file("/etc/iproute2/rt_tables", RT_TABLES)
    send(site, mac, "cmd", "conf_hints", {"hint": ["getip4Table", "getModems"]})
    wait_for("hints answer", lambda: hint_answers(site, mac), 10)
    [answer] = hint_answers(site, mac)
    assert list(answer) == ["getip4Tables", "getModems"]
    assert answer["getip4Tables"] == ["128", "255", "254", "200"]
    # /dev also holds tty, null, pts, ...: only modem-like names count, those of /dev/tts/ last.
    modems = answer["getModems"]
    assert sorted(modems[:2]) == ["/dev/cdc-wdm0", "/dev/ttyUSB2"] and modems[2:] == ["/dev/tts/0"]

    send(site, mac, "cmd", "conf_hints", {"hint": ["getModems", "getRoutes"]})
    wait_for("second hints answer", lambda: len(hint_answers(site, mac)) == 2, 10)
    assert list(hint_answers(site, mac)[1]) == ["getModems"]
    assert ("WARN", "No handler for hint getRoutes") in agent.log()

    send(site, mac, "cmd", "conf_hints", {"hint": "getModems"})
    agent.wait_message("'hint' is not an array", 10)
    time.sleep(0.5)
    assert len(hint_answers(site, mac)) == 2


def test_reboot_ends_the_router_after_its_line(site):
    mac = "02:52:58:35:0f:04"
    router, agent = connected(site, mac)
    send(site, mac, "cmd", "actions", {"action": "reboot"})
    agent.wait_output("System reboot initiated...", 10)
    router.wait_stopped(10)
    assert "Reboot failed" not in agent.messages()


def test_kill_background_leaves_the_end_to_the_watchdog(site):
    mac = "02:52:58:35:0f:05"
    router, agent = connected(site, mac, scale=50)
    send(site, mac, "cmd", "actions", {"action": "kill_background"})
    # 30 s of the agent's clock without a sign of progress.
    assert agent.wait_exit(20) == 0
    messages = agent.messages()
    kill = messages.index("Recieved Kill backend, killing mqtt an scheduler")
    dead = messages.index("MQTT logic appears dead or stuck, exiting...")
    assert kill < dead < messages.index("ORSO-Agent exiting...")
    # The client disconnected on its own: the broker keeps the last will to itself.
    assert site.wills(mac) == []
    assert router.running
    # procd starts the agent again after the watchdog's exit.
    agent.wait_respawn(15)


def test_unknown_or_unreadable_actions_do_nothing(site):
    mac = "02:52:58:35:0f:06"
    router, agent = connected(site, mac)
    cases = [({"action": "restart"}, None), ({"action": 1}, "actions: missing 'action' in payload"),
             ("[\"reboot\"]", "actions: failed to parse JSON payload"), ("", "actions: payload is NULL")]
    for payload, error in cases:
        send(site, mac, "cmd", "actions", payload, raw=isinstance(payload, str))
    for _, error in cases:
        if error:
            agent.wait_message(error, 10)
    # A later command is answered: the agent and its session go on.
    send(site, mac, "cmd", "conf_hints", {"hint": []})
    wait_for("hints answer", lambda: hint_answers(site, mac) == [{}], 10)
    assert agent.running() and router.running
    assert "System reboot initiated..." not in agent.output()
    assert "Recieved Kill backend, killing mqtt an scheduler" not in agent.messages()
