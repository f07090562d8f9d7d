"""The dev controller's HTTPS enrollment API and MQTT broker, used from inside a simulated router
with the tools a router has (openssl, curl, mosquitto clients): real requests, real certificates,
real TLS verified against the dev CA that the router was made to trust."""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.devcontroller import MQTT_PORT, DevController  # noqa: E402
from routersim.lab import CLOUD_ADDRESS  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)
from routersim.trust import trust_ca  # noqa: E402

MAC = "02:52:58:35:00:01"
OTHER_MAC = "02:52:58:35:00:02"
TENANT = "tenant-e2e"
# Where the router keeps its key and what enrollment hands it (as the agent does).
KEY, CSR = "/etc/mqtt/client.key", "/tmp/client.csr"
CRT, CA = "/etc/mqtt/1/client.crt", "/etc/mqtt/1/ca.crt"
PROBE_FIELDS = {"probeip", "crt", "ca", "priority"}


@pytest.fixture
def lab(sim_lab, tmp_path):
    """A router attached to a cloud running the dev controller with its API and broker."""
    router, cloud = sim_lab.router("ORSO-RX5"), sim_lab.cloud()
    sim_lab.attach(router, cloud)
    controller = DevController(cloud, "4", tmp_path, api=True, mqtt=True, tenant=TENANT)
    try:
        yield router, controller
    finally:
        controller.close()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def make_csr(router, cn=MAC):
    """A fresh P-256 key (KEY) and a request for it with subject CN=cn, made by openssl in the
    router; returns the request's PEM text."""
    router.exec(["mkdir", "-p", os.path.dirname(KEY)], check=True)
    router.exec(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", KEY, "-subj", "/CN=" + cn, "-sha256", "-out", CSR], check=True)
    return router.read_file(CSR)


def with_bad_signature(pem):
    """The same request with the last byte of its signature changed: well formed, not verifying."""
    lines = pem.strip().splitlines()
    der = bytearray(base64.b64decode("".join(lines[1:-1])))
    der[-1] ^= 0x01
    body = base64.b64encode(bytes(der)).decode()
    return "\n".join([lines[0], *(body[i:i + 64] for i in range(0, len(body), 64)), lines[-1], ""])


def curl(router, url, body=None, out=None):
    """One request by curl in the router, which verifies the server through the router's CA
    bundle: (curl's exit status, HTTP status, body text, seconds taken)."""
    argv = ["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code} %{time_total}"]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
    if out is not None:
        argv += ["-o", out]
    res = router.exec(argv + [url], input=body)
    text, _, tail = res.stdout.rpartition("\n")
    status, seconds = tail.split()
    return res.returncode, int(status), text, float(seconds)


def enroll(router, controller, request):
    """POSTs the request (a dict, or text sent as it is) to the enrollment route: (HTTP status,
    answer as JSON, seconds taken)."""
    body = request if isinstance(request, str) else json.dumps(request)
    rc, status, text, seconds = curl(router, controller.api_url + "/api/orchestrator/devices/auth", body)
    assert rc == 0, text
    return status, json.loads(text), seconds


def enrolled(router, controller):
    """The router trusts the dev CA, enrolls with a fresh key and keeps the answer's certificate
    and CA where the agent does; returns the answer."""
    trust_ca(router, controller.ca_pem())
    status, answer, _ = enroll(router, controller, {"mac_address": MAC, "csr": b64(make_csr(router))})
    assert (status, answer["code"]) == (200, 4002), answer
    entry = answer["probingServers"][0]
    router.write_file(CRT, base64.b64decode(entry["crt"]).decode(), 0o600)
    router.write_file(CA, base64.b64decode(entry["ca"]).decode(), 0o600)
    return answer


def mqtt_args(client_id, cert=True):
    """mosquitto client options: the broker by address, TLS pinned to 1.2, the router's
    certificate and key (unless cert is False)."""
    args = ["-h", CLOUD_ADDRESS, "-p", str(MQTT_PORT), "--cafile", CA, "--tls-version", "tlsv1.2", "-i", client_id]
    return args + (["--cert", CRT, "--key", KEY] if cert else [])


def mqtt_pub(router, topic, payload, cert=True):
    return router.exec(["mosquitto_pub", *mqtt_args(MAC + "-pub", cert), "-q", "1", "-t", topic, "-m", payload],
                       timeout=20)


def subscriber(router, out_path, topics, will=None):
    """mosquitto_sub in the router (client id MAC, debug output line by line to out_path), once
    subscribed."""
    argv = ["stdbuf", "-oL", "mosquitto_sub", *mqtt_args(MAC), "-d", "-v", "-q", "1"]
    for topic in topics:
        argv += ["-t", topic]
    if will:
        argv += ["--will-topic", will[0], "--will-payload", will[1]]
    out = open(out_path, "w+")
    proc = router.spawn(argv, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for("subscription", lambda: "SUBACK" in open(out_path).read(), 10)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc


def test_enrollment_signs_the_routers_request(lab):
    router, controller = lab
    csr = make_csr(router)
    request = {"mac_address": MAC, "csr": b64(csr)}
    url = controller.api_url + "/api/orchestrator/devices/auth"

    # curl verifies the API's certificate for real: refused (60) until the router trusts the CA.
    rc, status, text, _ = curl(router, url, json.dumps(request))
    assert (rc, status) == (60, 0), text
    trust_ca(router, controller.ca_pem())

    status, answer, _ = enroll(router, controller, request)
    assert status == 200
    assert (answer["code"], answer["tenantId"]) == (4002, TENANT)
    [entry] = answer["probingServers"]
    assert set(entry) == PROBE_FIELDS
    assert (entry["probeip"], entry["priority"]) == (CLOUD_ADDRESS, 1)
    assert base64.b64decode(entry["ca"]).decode() == controller.ca_pem()

    router.write_file(CRT, base64.b64decode(entry["crt"]).decode())
    router.write_file(CA, base64.b64decode(entry["ca"]).decode())
    assert router.exec(["openssl", "verify", "-CAfile", CA, CRT], check=True).stdout.strip() == CRT + ": OK"
    shown = router.exec(["openssl", "x509", "-in", CRT, "-noout", "-subject", "-nameopt", "RFC2253",
                         "-ext", "extendedKeyUsage"], check=True).stdout
    assert shown.splitlines()[0] == "subject=CN=" + MAC
    assert "TLS Web Client Authentication" in shown
    # The certificate is for the router's own key.
    cert_key = router.exec(["openssl", "x509", "-in", CRT, "-noout", "-pubkey"], check=True).stdout
    assert cert_key == router.exec(["openssl", "pkey", "-in", KEY, "-pubout"], check=True).stdout

    # Each certificate gets its own random serial.
    _, again, _ = enroll(router, controller, request)
    serials = set()
    for pem in (entry["crt"], again["probingServers"][0]["crt"]):
        router.write_file("/tmp/c.pem", base64.b64decode(pem).decode())
        serials.add(router.exec(["openssl", "x509", "-in", "/tmp/c.pem", "-noout", "-serial"], check=True).stdout)
    assert len(serials) == 2, serials

    logged = controller.enrollments(MAC)
    assert [(e["status"], e["code"], e["outcome"]) for e in logged] == [(200, 4002, "issued")] * 2


def test_bad_requests_are_refused_with_4001(lab):
    router, controller = lab
    trust_ca(router, controller.ca_pem())
    other = make_csr(router, OTHER_MAC)
    csr = make_csr(router)
    cases = [
        # (what, request, MAC logged, text in the message)
        ("not JSON", "mac_address=%s" % MAC, None, "not a JSON object"),
        ("no MAC address", {"csr": b64(csr)}, None, "mac_address"),
        ("not a MAC address", {"mac_address": "router-1", "csr": b64(csr)}, "router-1", "mac_address"),
        ("no request", {"mac_address": MAC}, MAC, "csr is missing"),
        ("not a request", {"mac_address": MAC, "csr": b64("hello")}, MAC, "not a PEM certificate request"),
        ("bad signature", {"mac_address": MAC, "csr": b64(with_bad_signature(csr))}, MAC, "does not verify"),
        ("CN of another device", {"mac_address": MAC, "csr": b64(other)}, MAC, "is not mac_address"),
    ]
    for what, request, mac, message in cases:
        status, answer, _ = enroll(router, controller, request)
        assert status == 200, what
        assert answer["code"] == 4001 and message in answer["message"], (what, answer)
        assert set(answer) == {"code", "message"}, (what, answer)
        entry = controller.enrollments()[-1]
        assert (entry["mac_address"], entry["outcome"], entry["message"]) == (mac, "refused", answer["message"]), what

    # The same request with its own signature intact is signed.
    status, answer, _ = enroll(router, controller, {"mac_address": MAC, "csr": b64(csr)})
    assert (status, answer["code"]) == (200, 4002)


def test_failure_modes_and_probing_servers(lab):
    router, controller = lab
    trust_ca(router, controller.ca_pem())
    request = {"mac_address": MAC, "csr": b64(make_csr(router))}
    cases = [
        # (faults, checks of the answers (status, answer, seconds) while they are set, in order)
        ({"unauthorized": 2}, [lambda s, a, t: s == 401, lambda s, a, t: s == 401,
                               lambda s, a, t: (s, a["code"]) == (200, 4002)]),
        ({"code": 4001}, [lambda s, a, t: (s, a["code"]) == (200, 4001) and len(a["probingServers"]) == 1] * 2),
        ({"code_as_text": True}, [lambda s, a, t: (s, a["code"]) == (200, "4002")]),
        ({"missing": ["ca", "priority"]},
         [lambda s, a, t: [set(e) for e in a["probingServers"]] == [{"probeip", "crt"}]]),
        ({"delay_ms": 1500}, [lambda s, a, t: (s, a["code"]) == (200, 4002) and t >= 1.5]),
    ]
    for faults, checks in cases:
        assert controller.set_faults(**faults) == faults
        for i, check in enumerate(checks):
            status, answer, seconds = enroll(router, controller, request)
            assert check(status, answer, seconds), (faults, i, status, answer, seconds)
        # Cleared: a plain, complete answer again, in no time.
        assert controller.set_faults() == {}
        status, answer, seconds = enroll(router, controller, request)
        assert (status, answer["code"], set(answer["probingServers"][0])) == (200, 4002, PROBE_FIELDS), faults
        assert seconds < 1.5, faults
    # Every request was logged, the refused ones too.
    statuses = [e["status"] for e in controller.enrollments(MAC)]
    assert statuses.count(401) == 2 and len(statuses) == sum(len(checks) + 1 for _, checks in cases)

    # The answered list as a test sets it: fields as given, crt/ca true filled in.
    servers = [{"probeip": "192.0.2.7", "priority": 2, "crt": True},
               {"probeip": "broker.example", "priority": "3", "ca": True, "crt": "bm90IGEgY2VydA=="}]
    controller.set_probing_servers(servers)
    _, answer, _ = enroll(router, controller, request)
    first, second = answer["probingServers"]
    assert first["probeip"] == "192.0.2.7" and first["priority"] == 2 and "ca" not in first
    assert base64.b64decode(first["crt"]).startswith(b"-----BEGIN CERTIFICATE-----")
    assert second == {"probeip": "broker.example", "priority": "3", "ca": b64(controller.ca_pem()),
                      "crt": "bm90IGEgY2VydA=="}
    controller.set_probing_servers(None)
    _, answer, _ = enroll(router, controller, request)
    assert [(e["probeip"], e["priority"]) for e in answer["probingServers"]] == [(CLOUD_ADDRESS, 1)]


def test_agent_update_serves_the_version_the_bundle_and_its_signature(lab, tmp_path):
    router, controller = lab
    trust_ca(router, controller.ca_pem())
    version_url = controller.api_url + "/api/version"
    bundle_url = controller.api_url + "/api/dl/agent?version=2.1.0&model=ORSO-RX5"
    signature_url = controller.api_url + "/api/dl/agent.sig?version=2.1.0&model=ORSO-RX5"
    assert curl(router, version_url)[:2] == (0, 404)
    assert curl(router, signature_url)[:2] == (0, 404)

    bundle = tmp_path / "agent.tar.gz"
    bundle.write_bytes(os.urandom(50000))
    signature = tmp_path / "agent.tar.gz.sig"
    signature.write_text("untrusted comment: verify with update.pub\nRWQ=\n")
    version = {"version": "2.1.0", "checksum": hashlib.sha256(bundle.read_bytes()).hexdigest()}
    controller.set_agent(version, str(bundle), str(signature), {"version": "2.1.0", "installed": True})
    rc, status, text, _ = curl(router, version_url)
    assert (rc, status, json.loads(text)) == (0, 200, version)
    assert curl(router, signature_url)[:3] == (0, 200, signature.read_text())
    rc, status, text, _ = curl(router, version_url)
    assert json.loads(text) == version, "a signature alone is no download of the bundle"
    rc, status, _, _ = curl(router, bundle_url, out="/tmp/agent.tar.gz")
    assert (rc, status) == (0, 200)
    digest = router.exec(["sha256sum", "/tmp/agent.tar.gz"], check=True).stdout.split()[0]
    assert digest == version["checksum"]
    rc, status, text, _ = curl(router, version_url)
    assert (status, json.loads(text)) == (200, {"version": "2.1.0", "installed": True})

    assert [(e["path"], e["query"], e["status"]) for e in controller.entries("agent-update")] == [
        ("/api/version", {}, 404),
        ("/api/dl/agent.sig", {"version": "2.1.0", "model": "ORSO-RX5"}, 404),
        ("/api/version", {}, 200),
        ("/api/dl/agent.sig", {"version": "2.1.0", "model": "ORSO-RX5"}, 200),
        ("/api/version", {}, 200),
        ("/api/dl/agent", {"version": "2.1.0", "model": "ORSO-RX5"}, 200),
        ("/api/version", {}, 200),
    ]
    # A path that is not a file is refused and changes nothing.
    status, answer = controller.call("PUT", "/api/agent", {"version": version, "signature_path": str(tmp_path)})
    assert status == 400 and "signature_path" in answer["error"]


def test_devices_reach_the_broker_with_their_certificate(lab, tmp_path):
    router, controller = lab
    enrolled(router, controller)
    cmd, control = "cmd/%s/%s/" % (TENANT, MAC), "control/%s/%s/" % (TENANT, MAC)
    out = tmp_path / "sub.out"
    sub = subscriber(router, out, [cmd + "+", control + "+"])
    try:
        # Control publishes reach the subscribed router: JSON compact, a raw string as it is.
        controller.publish(MAC, cmd + "reboot", {"delay": 5, "reason": "test"})
        controller.publish(MAC, control + "config_response", "not json {", raw=True)
        controller.publish(MAC, control + "note", "text")
        wanted = [cmd + 'reboot {"delay":5,"reason":"test"}', control + "config_response not json {",
                  control + 'note "text"']
        wait_for("published messages", lambda: all(w in open(out).read().splitlines() for w in wanted), 10)
    finally:
        sub.kill()
        sub.wait()

    # The router's own publishes reach the watcher: JSON parsed, anything else as text.
    data = "data/%s/%s/" % (TENANT, MAC)
    assert mqtt_pub(router, data + "status", '{"uptime": 42}').returncode == 0
    assert mqtt_pub(router, data + "text", "plain words").returncode == 0
    wait_for("logged data", lambda: len(controller.mqtt_messages("data/#")) >= 2, 10)
    assert [(e["topic"], e["mac_address"], e["payload"]) for e in controller.mqtt_messages("data/#")] == [
        (data + "status", MAC, {"uptime": 42}), (data + "text", MAC, "plain words")]
    assert [e["payload"] for e in controller.mqtt_messages("cmd/+/%s/reboot" % MAC)] == [{"delay": 5, "reason": "test"}]

    # Without a client certificate the broker refuses the connection.
    refused = mqtt_pub(router, data + "nocert", "x", cert=False)
    assert refused.returncode != 0, refused
    assert mqtt_pub(router, data + "after", "y").returncode == 0
    wait_for("message after the refused one", lambda: controller.mqtt_messages(data + "after"), 10)
    assert controller.mqtt_messages(data + "nocert") == []

    # The last will of a router that dies reaches the log with the payload's MAC.
    will = {"mac": MAC, "tenant": TENANT, "status": "graceful_exit"}
    sub = subscriber(router, tmp_path / "will.out", [cmd + "+"], will=("device-offline", json.dumps(will)))
    sub.kill()
    sub.wait()
    offline = wait_for("last will", lambda: controller.mqtt_messages("device-offline"), 10)
    assert [(e["mac_address"], e["payload"]) for e in offline] == [(MAC, will)]


def test_broker_stop_start_and_restart(lab):
    router, controller = lab
    enrolled(router, controller)
    data = "data/%s/%s/" % (TENANT, MAC)

    assert controller.stop_broker()["running"] is False
    down = mqtt_pub(router, data + "while-down", "x")
    assert down.returncode != 0, down
    status, reply = controller.call("POST", "/devices/%s/mqtt" % MAC,
                                    {"topic": "cmd/%s/%s/x" % (TENANT, MAC), "payload": 1})
    assert status == 503, reply
    assert controller.start_broker() == {"running": True, "port": MQTT_PORT}

    for round_ in range(2):
        if round_:
            started = time.monotonic()
            assert controller.restart_broker(down_ms=700) == {"running": True, "port": MQTT_PORT}
            assert time.monotonic() - started >= 0.7
        # The watcher is subscribed again by the time start or restart answered.
        topic = data + "round%d" % round_
        assert mqtt_pub(router, topic, '{"round": %d}' % round_).returncode == 0
        logged = wait_for(topic, lambda: controller.mqtt_messages(topic), 10)
        assert logged[0]["payload"] == {"round": round_}
    assert controller.mqtt_messages(data + "while-down") == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_mosquitto_ends_with_the_controller(sim_lab, tmp_path, sig):
    cloud = sim_lab.cloud()
    controller = DevController(cloud, "4", tmp_path, mqtt=True)
    state = os.path.dirname(controller.ca_path)
    try:
        assert cloud.exec(["pgrep", "-x", "mosquitto"]).returncode == 0
        controller.proc.send_signal(sig)
        controller.proc.wait(10)
        wait_for("mosquitto gone", lambda: cloud.exec(["pgrep", "-x", "mosquitto"]).returncode == 1, 10)
        # A controller that could clean up removed its temporary state directory, keys and all.
        assert os.path.exists(state) == (sig == signal.SIGKILL)
    finally:
        controller.close()
        shutil.rmtree(state, ignore_errors=True)
