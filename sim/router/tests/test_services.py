"""procd in a router: init scripts run by /etc/rc.common, their instances started, respawned,
signalled and stopped by the bus's `service` object, enabled services started at boot, reload
triggers on UCI configurations."""

import json
import time

import pytest

from routersim import services
from routersim.probes import wait_for

# A command that ignores SIGTERM: only the SIGKILL after term_timeout ends it.
STUBBORN = ("python3 -c 'import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
            "print(\"ready\", flush=True); time.sleep(600)'")


def install(router, name, body, extra=""):
    """/etc/init.d/NAME: a procd init script whose start_service is body."""
    router.write_file("/etc/init.d/" + name, "#!/bin/sh /etc/rc.common\nSTART=50\nSTOP=50\nUSE_PROCD=1\n\n"
                      "start_service() {\n%s\n}\n%s" % (body, extra), 0o755)


def init(router, name, action):
    res = router.exec(["/etc/init.d/" + name, action])
    return res.returncode, res.stdout


def output(router, name):
    res = router.exec(["cat", "/tmp/standins/%s.out" % name])
    return res.stdout.splitlines() if res.returncode == 0 else []


def alive(router, pid):
    return router.exec(["test", "-d", "/proc/%d" % pid]).returncode == 0


@pytest.fixture
def router(sim_lab):
    return sim_lab.router("ORSO-RX5")


def test_instance_gets_its_command_environment_and_output(router):
    install(router, "envsvc", """
	procd_open_instance
	procd_set_param command /bin/sh -c 'printf "A=%s B=%s\\n" "$A" "$B"; echo to-stderr >&2; exec sleep 600'
	procd_set_param env A='two words' B='quote" back\\ tab	end'
	procd_append_param env C=3
	procd_set_param stdout 1
	procd_set_param respawn
	procd_close_instance""")
    assert init(router, "envsvc", "status") == (3, "inactive\n")
    assert init(router, "envsvc", "start") == (0, "")
    wait_for("the instance's output", lambda: output(router, "envsvc"), 5)
    # Standard error was not asked for: only standard output reaches the file.
    assert output(router, "envsvc") == ['A=two words B=quote" back\\ tab\tend']
    assert init(router, "envsvc", "status") == (0, "running\n")
    assert init(router, "envsvc", "running") == (0, "")
    instance = services.instances(router, "envsvc")["instance1"]
    assert instance["command"] == [
        "/bin/sh", "-c", 'printf "A=%s B=%s\\n" "$A" "$B"; echo to-stderr >&2; exec sleep 600']
    assert instance["respawn"] == {"threshold": 3600, "timeout": 5, "retry": 5}
    assert router.read_file("/proc/%d/environ" % instance["pid"]).split("\0").count("C=3") == 1
    set_calls = [c["args"] for c in router.calls("ubus") if c["object"] == "service" and c["method"] == "set"]
    assert set_calls[0]["script"] == "/etc/init.d/envsvc" and set_calls[0]["triggers"] == []


def test_environment_added_for_a_service_reaches_its_instances_only(router):
    body = """
	procd_open_instance
	procd_set_param command sleep 600
	procd_set_param env OWN=1
	procd_close_instance"""
    install(router, "tuned", body)
    install(router, "plain", body)
    services.set_env(router, "tuned", {"SCALE": "20", "OWN": "2"})
    for name in ("tuned", "plain"):
        init(router, name, "start")
    environ = {name: router.read_file("/proc/%d/environ" % wait_for(name, lambda: services.pid(router, name), 5))
               .split("\0") for name in ("tuned", "plain")}
    assert "SCALE=20" in environ["tuned"] and "OWN=2" in environ["tuned"] and "OWN=1" not in environ["tuned"]
    assert "OWN=1" in environ["plain"] and not [v for v in environ["plain"] if v.startswith("SCALE=")]
    # The service's definition stays the init script's.
    assert services.instances(router, "tuned")["instance1"]["command"] == ["sleep", "600"]


def test_a_killed_instance_is_respawned(router):
    install(router, "crashy", """
	procd_open_instance
	procd_set_param command /bin/sh -c 'echo started; exec sleep 600'
	procd_set_param respawn 3600 1 5
	procd_set_param stdout 1
	procd_close_instance""")
    init(router, "crashy", "start")
    first = wait_for("the instance", lambda: services.pid(router, "crashy"), 5)
    router.exec(["kill", "-KILL", str(first)], check=True)
    second = wait_for("the respawned instance", lambda: services.pid(router, "crashy") not in (None, first), 5)
    assert second and alive(router, services.pid(router, "crashy"))
    assert output(router, "crashy") == ["started", "started"]
    # The end that the respawn hides from `list` is on record, with where its output ended.
    [end] = services.exits(router, "crashy")
    assert (end["instance"], end["pid"], end["status"], end["output"]) == ("instance1", first, -9, len("started\n"))


def test_an_instance_without_respawn_stays_down(router):
    install(router, "once", """
	procd_open_instance
	procd_set_param command sleep 600
	procd_close_instance""")
    init(router, "once", "start")
    pid = wait_for("the instance", lambda: services.pid(router, "once"), 5)
    router.exec(["kill", "-KILL", str(pid)], check=True)
    wait_for("the instance to end", lambda: not services.instances(router, "once")["instance1"]["running"], 5)
    time.sleep(1)
    assert services.instances(router, "once")["instance1"]["running"] is False
    assert init(router, "once", "status") == (5, "not running\n")


@pytest.mark.parametrize("respawn, runs", [("3600 0 3", 3), ("3600 0 1", 1)])
def test_an_instance_that_dies_at_once_is_given_up_after_retry_failures(router, respawn, runs):
    install(router, "doomed", """
	procd_open_instance
	procd_set_param command /bin/sh -c 'echo run; exit 7'
	procd_set_param respawn %s
	procd_set_param stdout 1
	procd_close_instance""" % respawn)
    init(router, "doomed", "start")
    wait_for("the retries", lambda: len(output(router, "doomed")) >= runs, 10)
    time.sleep(1.5)  # room for a run too many
    assert output(router, "doomed") == ["run"] * runs
    assert [(e["status"], e["output"]) for e in services.exits(router, "doomed")] == [
        (7, len("run\n") * n) for n in range(1, runs + 1)]
    instance = services.instances(router, "doomed")["instance1"]
    assert instance["running"] is False and instance["exit_code"] == 7
    assert init(router, "doomed", "status") == (5, "not running\n")
    # A start brings a given-up instance back.
    init(router, "doomed", "start")
    wait_for("the new run", lambda: len(output(router, "doomed")) > runs, 5)


def test_stop_leaves_nothing_running(router):
    install(router, "pair", """
	procd_open_instance
	procd_set_param command sleep 600
	procd_close_instance
	procd_open_instance stubborn
	procd_set_param command %s
	procd_set_param term_timeout 1
	procd_set_param respawn 3600 0 0
	procd_set_param stdout 1
	procd_close_instance""" % STUBBORN)
    init(router, "pair", "start")
    wait_for("the stubborn instance", lambda: output(router, "pair") == ["ready"], 10)
    pids = [i["pid"] for i in services.instances(router, "pair").values()]
    assert sorted(services.instances(router, "pair")) == ["instance1", "stubborn"]
    began = time.monotonic()
    assert init(router, "pair", "stop") == (0, "")
    assert time.monotonic() - began >= 1  # SIGKILL only after term_timeout
    assert [pid for pid in pids if alive(router, pid)] == []
    # Ended by the stop's SIGTERM, the stubborn one by the SIGKILL after it.
    assert sorted((e["instance"], e["pid"], e["status"]) for e in services.exits(router, "pair")) == [
        ("instance1", pids[0], -15), ("stubborn", pids[1], -9)]
    assert init(router, "pair", "status") == (3, "inactive\n")
    assert init(router, "pair", "running") == (1, "")
    # Stopping what does not run is not an error.
    assert init(router, "pair", "stop") == (0, "")


def test_restart_replaces_the_instance_and_reload_keeps_an_unchanged_one(router):
    install(router, "steady", """
	procd_open_instance
	procd_set_param command sleep 600
	procd_close_instance""")
    init(router, "steady", "start")
    first = wait_for("the instance", lambda: services.pid(router, "steady"), 5)
    assert init(router, "steady", "reload") == (0, "")
    assert services.pid(router, "steady") == first
    assert init(router, "steady", "restart") == (0, "")
    second = services.pid(router, "steady")
    assert second not in (None, first) and not alive(router, first)


def test_signal_reaches_the_instance(router):
    install(router, "hup", """
	procd_open_instance
	procd_set_param command /bin/sh -c 'trap "echo hup" HUP; echo ready; while :; do sleep 0.1; done'
	procd_set_param stdout 1
	procd_close_instance""")
    init(router, "hup", "start")
    wait_for("the instance", lambda: output(router, "hup") == ["ready"], 5)
    router.exec(["ubus", "call", "service", "signal", json.dumps({"name": "hup", "signal": 1})], check=True)
    wait_for("the signal", lambda: output(router, "hup") == ["ready", "hup"], 5)


def test_enabled_services_start_at_boot(router):
    body = """
	procd_open_instance
	procd_set_param command sleep 600
	procd_close_instance"""
    install(router, "early", body)
    install(router, "off", body)
    assert init(router, "early", "enabled") == (1, "")
    assert init(router, "early", "enable") == (0, "")
    assert init(router, "early", "enabled") == (0, "")
    assert sorted(router.exec(["ls", "/etc/rc.d"]).stdout.split()) == ["K50early", "S50early"]
    router.exec(["reboot"])
    router.wait_stopped(5)
    router.boot()
    assert init(router, "early", "status") == (0, "running\n")
    assert init(router, "off", "status") == (3, "inactive\n")
    assert init(router, "early", "disable") == (0, "")
    assert router.exec(["ls", "/etc/rc.d"]).stdout == ""


def test_a_changed_configuration_reloads_the_services_watching_it(router):
    install(router, "watcher", """
	procd_open_instance
	procd_set_param command sleep 600
	procd_close_instance""", extra="""
reload_service() {
	echo reloaded >> /tmp/reloads
}

service_triggers() {
	procd_add_reload_trigger watched
}
""")

    def reload_config():
        router.exec(["ubus", "call", "uci", "reload_config"], check=True)

    router.write_file("/etc/config/watched", "\nconfig globals 'globals'\n\n")
    router.write_file("/etc/config/other", "\nconfig globals 'globals'\n\n")
    reload_config()  # the new files are changes: seen before anything watches them
    init(router, "watcher", "start")

    def reloads():
        return router.exec(["cat", "/tmp/reloads"]).stdout.splitlines()

    router.exec(["uci", "set", "other.globals.x=1"], check=True)
    router.exec(["uci", "commit", "other"], check=True)
    reload_config()
    router.exec(["uci", "set", "watched.globals.x=1"], check=True)
    router.exec(["uci", "commit", "watched"], check=True)
    reload_config()
    wait_for("the reload", reloads, 5)
    reload_config()  # nothing changed since
    time.sleep(1)
    assert reloads() == ["reloaded"]


@pytest.mark.parametrize("args, stderr, code", [
    (["call", "nothing", "here"], "Command failed: Not found\n", 4),
    (["call", "service", "nope"], "Command failed: Method not found\n", 3),
    (["call", "service", "set", "{"], "Command failed: Parsing message data failed\n", 12),
    (["call", "service", "set", '{"name": "x", "instances": {"i": {"command": []}}}'],
     "Command failed: Invalid argument\n", 2),
    (["call", "service", "set", '{"name": "../x", "instances": {"i": {"command": ["true"]}}}'],
     "Command failed: Invalid argument\n", 2),
    (["-s", "/tmp/no.sock", "call", "service", "list"], "Failed to connect to ubus\n", 255),
])
def test_ubus_command_failures(router, args, stderr, code):
    res = router.exec(["ubus", *args])
    assert (res.stdout, res.stderr, res.returncode) == ("", stderr, code)


def test_writing_a_package_file_replaces_the_link_not_the_source(router):
    source = router.exec(["readlink", "/etc/init.d/fleetd"], check=True).stdout.strip()
    with open(source, encoding="utf-8") as f:
        before = f.read()
    router.write_file("/etc/init.d/fleetd", "#!/bin/sh\n", 0o755)
    assert router.read_file("/etc/init.d/fleetd") == "#!/bin/sh\n"
    with open(source, encoding="utf-8") as f:
        assert f.read() == before
