"""fleetd's self-update in simulated routers: at start-up the agent asks the dev controller for the
latest version, downloads the bundle for its model and its signify signature, and only a bundle
signed by the update key goes to the real `updater`, which installs its packages through the opkg
stand-in; the service is then restarted through its init script."""

import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim import services  # noqa: E402
from routersim.agent import parse_log  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-update"
KEY_FILE = "/etc/mqtt/agent_update.pub"
LATEST = "1.2.0"
BUNDLE = "/tmp/" + LATEST
PACKAGES = ["fleetd_1.2.0-1_mipsel_24kc.ipk", "libmodel_1.2.0-1_mipsel_24kc.ipk"]
VERSION = {"app": "controller-3.4", "agent": LATEST}
UP_TO_DATE = {"app": "controller-3.4", "agent": "1.1.9"}

# The service calls of the test's own start and stop: the agent restarted nothing.
OPERATOR = [("set", "fleetd"), ("delete", "fleetd")]

site = fleet_site_fixture(TENANT)


def signify(*args):
    subprocess.run(["signify-openbsd"] + list(args), check=True, capture_output=True)


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    """A bundle as updater reads it (LATEST/manifest.txt and the packages it orders), the update
    key and another key (signify key pairs), signatures of the bundle by both and of another
    file by the update key."""
    d = tmp_path_factory.mktemp("release")
    bundle = d / "bundle.tar.gz"
    with tarfile.open(bundle, "w:gz") as tar:
        files = {"manifest.txt": json.dumps({"order": PACKAGES}).encode()}
        files.update({name: os.urandom(4096) for name in PACKAGES})
        for name, data in files.items():
            info = tarfile.TarInfo("%s/%s" % (LATEST, name))
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    for key in ("update", "other"):
        signify("-G", "-n", "-c", key + " key", "-p", str(d / (key + ".pub")), "-s", str(d / (key + ".sec")))
        signify("-S", "-s", str(d / (key + ".sec")), "-m", str(bundle), "-x", str(d / ("by-%s.sig" % key)))
    (d / "other-file").write_bytes(b"not the bundle\n")
    signify("-S", "-s", str(d / "update.sec"), "-m", str(d / "other-file"), "-x", str(d / "other-file.sig"))
    return d


def router_with_updater(site, mac, release, model=None):
    """A router (its /usr/bin/updater and fleetd's service are the project's) holding the update key."""

    def adjust(doc):
        if model:
            doc["board"]["model"] = model

    router = site.router("ORSO-RX5", mac, adjust=adjust)
    router.write_file(KEY_FILE, (release / "update.pub").read_text())
    return router


def service_log(router):
    return parse_log(router.read_file("/tmp/standins/fleetd.out"))


def downloads(site):
    return [(e["path"], e["query"], e["status"]) for e in site.controller.entries("agent-update")]


def test_signed_newer_bundle_is_installed_and_the_service_restarted(site, release):
    mac = "02:52:58:35:1e:01"
    router = router_with_updater(site, mac, release)
    site.controller.set_agent(VERSION, str(release / "bundle.tar.gz"), str(release / "by-update.sig"),
                              version_after_download=UP_TO_DATE)
    router.exec(["/etc/init.d/fleetd", "start"], check=True)
    first_pid = services.pid(router, "fleetd")

    # The restarted agent is up to date and goes on to enroll and connect.
    wait_for("config request of the restarted agent", lambda: site.messages("config_request", mac), 40)
    # start, then the agent's restart: stop and start again.
    assert services.changes(router) == [("set", "fleetd"), ("delete", "fleetd"), ("set", "fleetd")]
    assert services.pid(router, "fleetd") not in (None, first_pid)
    assert [c["args"] for c in router.calls("opkg")] == [["install", "/tmp/update/%s/%s" % (LATEST, p)]
                                                         for p in PACKAGES]
    query = {"version": LATEST, "model": "ORSO-RX5"}
    assert downloads(site) == [("/api/version", {}, 200), ("/api/dl/agent", query, 200),
                               ("/api/dl/agent.sig", query, 200), ("/api/version", {}, 200)]
    bundle_digest = hashlib.sha256((release / "bundle.tar.gz").read_bytes()).hexdigest()
    assert router.exec(["sha256sum", BUNDLE], check=True).stdout.split()[0] == bundle_digest

    api = site.controller.api_url
    check = [
        ("INFO", "ORSO-Agent Version: 1.1.9"),
        ("DEBUG", "Requesting latest version from URL: %s/api/version" % api),
        ("INFO", "Received version info response: 200"),
    ]
    wanted = check + [
        ("INFO", "Parsed version info: app_version=controller-3.4, agent_version=1.2.0"),
        ("INFO", "New agent version available: 1.2.0, current version: 1.1.9"),
        ("DEBUG", "Downloading latest agent version from URL: %s/api/dl/agent?version=1.2.0&model=ORSO-RX5" % api),
        ("INFO", "Update Package downloaded successfully to /tmp/1.2.0"),
        ("INFO", "Update package /tmp/1.2.0 carries a valid signature of the update key"),
        (None, "Found manifest file at: /tmp/update/1.2.0/manifest.txt"),
        (None, "Update successful"),
        ("INFO", "Updater executed successfully, restarting fleetd."),
        # The restart's stop request ends the old agent at once, not the service manager's kill.
        ("INFO", "ORSO-Agent Gracefully exiting..."),
    ] + check + [
        ("INFO", "Parsed version info: app_version=controller-3.4, agent_version=1.1.9"),
        ("INFO", "Agent is already up-to-date."),
    ]
    log = service_log(router)
    assert [line for line in log if line in wanted] == wanted, log
    checks = log[:log.index(("INFO", "Agent is already up-to-date."))]
    assert not [line for line in checks if line[0] == "ERROR"], checks


def refused_case(site, router, mac, version, signature, key=True, bundle="bundle.tar.gz", release=None):
    """One start of the agent whose update check must install nothing, until it has connected:
    the update check's log lines (INFO and above) and the downloads it made."""
    before = len(site.controller.entries("agent-update"))
    site.controller.set_agent(version, str(release / bundle) if bundle else None,
                              str(release / signature) if signature else None)
    if key:
        router.write_file(KEY_FILE, (release / "update.pub").read_text())
    else:
        router.exec(["rm", "-f", KEY_FILE], check=True)
    requests = len(site.messages("config_request", mac))
    agent = site.agent(router)
    # Start-up goes on with the running version: the agent connects.
    wait_for("config request", lambda: len(site.messages("config_request", mac)) > requests, 40)
    assert agent.stop() == 0
    log = agent.log()
    start = next(i for i, (_, message) in enumerate(log) if message.startswith("Requesting latest version"))
    end = next(i for i, (_, message) in enumerate(log) if message.startswith("Sending auth request"))
    check = [(level, message) for level, message in log[start:end] if level in ("INFO", "WARN", "ERROR")]
    return check, site.controller.entries("agent-update")[before:]


NOT_INSTALLED = "Update package /tmp/1.2.0 not installed: "


@pytest.mark.parametrize("case, version, signature, key, bundle, wanted_errors, dl", [
    ("another key", VERSION, "by-other.sig", True, "bundle.tar.gz",
     [NOT_INSTALLED + "signed by another key (key number "], 3),
    ("signature of another file", VERSION, "other-file.sig", True, "bundle.tar.gz",
     [NOT_INSTALLED + "the signature does not match"], 3),
    ("no signature", VERSION, None, True, "bundle.tar.gz",
     [NOT_INSTALLED + "the signature could not be downloaded: HTTP response code 404"], 3),
    ("no key", VERSION, "by-update.sig", False, "bundle.tar.gz",
     [NOT_INSTALLED + "no update key: %s: no such file or directory" % KEY_FILE], 2),
    ("no bundle", VERSION, "by-update.sig", True, None,
     ["Failed to download agent: HTTP response code 404", "Failed to update agent to version 1.2.0"], 2),
    ("a path for a version", {"app": "3.4", "agent": "1.2.0/../x"}, "by-update.sig", True, "bundle.tar.gz",
     ["Invalid JSON format: missing app/agent fields"], 1),
    ("no app", {"agent": LATEST}, "by-update.sig", True, "bundle.tar.gz",
     ["Invalid JSON format: missing app/agent fields"], 1),
    ("up to date", UP_TO_DATE, "by-update.sig", True, "bundle.tar.gz", [], 1),
])
def test_unsigned_or_unusable_updates_install_nothing(site, release, case, version, signature, key, bundle,
                                                      wanted_errors, dl):
    mac = "02:52:58:35:1e:02"
    router = router_with_updater(site, mac, release)
    log, made = refused_case(site, router, mac, version, signature, key, bundle, release)
    errors = [message for level, message in log if level == "ERROR"]
    assert len(errors) == len(wanted_errors), (case, log)
    for error, wanted in zip(errors, wanted_errors):
        assert error.startswith(wanted), (case, error)
    assert len(made) == dl, (case, made)
    assert router.calls("opkg") == [] and services.changes(router) == OPERATOR, case
    if case == "up to date":
        assert ("INFO", "Agent is already up-to-date.") in log
    # The bundle stays in /tmp once downloaded; a failed download leaves nothing.
    downloaded = any(e["path"] == "/api/dl/agent" and e["status"] == 200 for e in made)
    assert (router.exec(["test", "-e", BUNDLE]).returncode == 0) == downloaded, case


def test_a_failing_install_keeps_the_running_agent(site, release):
    mac = "02:52:58:35:1e:03"
    router = router_with_updater(site, mac, release)
    second = "/tmp/update/%s/%s" % (LATEST, PACKAGES[1])
    router.configure("opkg", {"exit": 0, "when": [{"args": ["install", second], "exit": 1,
                                                   "stderr": "Collected errors:\n"}]})
    log, _ = refused_case(site, router, mac, VERSION, "by-update.sig", release=release)
    assert [m for level, m in log if level == "ERROR"] == ["Updater execution failed with status: 1",
                                                           "Failed to execute updater with /tmp/1.2.0"]
    assert [c["args"][1] for c in router.calls("opkg")] == ["/tmp/update/%s/%s" % (LATEST, p) for p in PACKAGES]
    assert services.changes(router) == OPERATOR


def test_the_model_reaches_the_controller_as_it_is(site, release):
    mac = "02:52:58:35:1e:04"
    model = "ORSO RX5&v=2/é"
    router = router_with_updater(site, mac, release, model=model)
    site.controller.set_agent(VERSION, None, None)
    agent = site.agent(router)
    wait_for("bundle request", lambda: len(downloads(site)) == 2, 20)
    assert downloads(site)[1] == ("/api/dl/agent", {"version": LATEST, "model": model}, 404)
    agent.stop()
