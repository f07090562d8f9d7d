"""The management agent (fleetd) inside a simulated router: its configuration file, the dev CA
trusted the way a router trusts a CA, and the agent started by its init script."""

import datetime
import os
import re
import time

from routersim import models, rabbitmq, services
from routersim.devcontroller import DevController
from routersim.probes import wait_for
from routersim.services import Service

CONFIG_FILE = "/etc/controller.cfg"
# A line of the agent's log: "HH:MM:SS LEVEL file:line: message", the time of day local.
_LOG_LINE = re.compile(r"^(\d\d:\d\d:\d\d) (TRACE|DEBUG|INFO|WARN|ERROR|FATAL)\s+\S+:\d+: (.*)$")
# The lines that start and end its MQTT session.
CONNECTED = "Connected to broker successfully."
DISCONNECTED = "Disconnected from the MQTT broker with return code "


def parse_timed_log(text):
    """(time of day "HH:MM:SS", level, message) per line of the agent's log; time and level None
    for lines written directly."""
    out = []
    for line in text.splitlines():
        m = _LOG_LINE.match(line)
        if m:
            out.append(m.groups())
        elif line:  # messages that end with their own newline leave an empty line behind
            out.append((None, None, line))
    return out


def parse_log(text):
    """(level, message) per line of the agent's log; level None for lines written directly."""
    return [(level, message) for _, level, message in parse_timed_log(text)]


def _seconds(time_of_day, now):
    """Seconds since the epoch of the latest local time of day not after now (the log has no date)."""
    day = datetime.datetime.fromtimestamp(now)
    at = datetime.datetime.combine(day.date(), datetime.time.fromisoformat(time_of_day))
    if at.timestamp() > now + 1:
        at -= datetime.timedelta(days=1)
    return at.timestamp()


def session(router, now=None):
    """The agent's MQTT session as its current run logged it: (connected, since), since in seconds
    since the epoch; (False, None) while no agent runs or before its first connection."""
    if not services.pid(router, "fleetd"):
        return False, None
    now = time.time() if now is None else now
    for time_of_day, _, message in reversed(parse_timed_log(services.current_output(router, "fleetd"))):
        if message == CONNECTED or message.startswith(DISCONNECTED):
            return message == CONNECTED, _seconds(time_of_day, now)
    return False, None


def configure(router, controller, allow_insecure=None):
    """Points the router's agent at the controller's HTTPS API (also for its geolocation, so that
    nothing reaches outside this machine) and makes the router trust the dev CA; allow_insecure
    True/False writes that setting, None leaves it out."""
    from routersim.trust import trust_ca
    text = 'controller_domain = "%s";\n' % controller.api_url
    text += 'geolocation_url = "%s";\n' % controller.geolocation_url
    if allow_insecure is not None:
        text += "allow_insecure = %s;\n" % ("true" if allow_insecure else "false")
    router.write_file(CONFIG_FILE, text)
    trust_ca(router, controller.ca_pem())


class Agent(Service):
    """fleetd started by its init script in a router (see routersim.services.Service). Its log
    and its standard output come mixed in one file: log lines are told by their prefix."""

    def __init__(self, router, out_dir, label="fleetd"):
        super().__init__(router, "fleetd", out_dir, label)

    def log(self):
        """(level, message) per line; level None for lines written directly (standard output)."""
        return parse_log(self.text())

    def messages(self):
        return [message for _, message in self.log()]

    def output(self):
        """The lines written directly, standard output among them."""
        return [message for level, message in self.log() if level is None]

    def count(self, message):
        return self.messages().count(message)

    def wait_message(self, message, timeout, times=1):
        """Waits until the log holds the message (at least `times` times)."""
        return wait_for("%r in %s's log" % (message, self.name), lambda: self.count(message) >= times, timeout)

    def wait_output(self, line, timeout):
        return wait_for("%r on %s's output" % (line, self.name), lambda: line in self.output(), timeout)


def default_broker():
    """The broker fleet sites run unless told otherwise: ORSO_BROKER (mosquitto or rabbitmq),
    else mosquitto."""
    return os.environ.get("ORSO_BROKER") or "mosquitto"


class RabbitCloud:
    """A cloud of its own lab with a RabbitMQ cluster, for fleet sites to use one after another
    (forming a cluster takes tens of seconds): each site runs a controller of its own on the one dev CA
    in state_dir, whose broker certificate, issued by the first controller, the cluster keeps."""

    def __init__(self, lab, out_dir):
        self.cloud = lab.cloud()
        self.state_dir = os.path.join(out_dir, "devcontroller-state")
        self.cluster = rabbitmq.RabbitCluster(self.cloud, out_dir, *[os.path.join(self.state_dir, name)
                                                                    for name in ("ca.crt", "broker.crt", "broker.key")])

    def close(self):
        self.cluster.close()


class FleetSite:
    """A cloud running the dev controller with its HTTPS API and broker (one of
    routersim.devcontroller.BROKERS, default_broker() when None), and routers with agents attached
    to it. With shared, a RabbitCloud, the cloud and the broker are that one's: close() leaves the
    cluster whole and without a trace of this site's devices. Programs come from ORSO_BUILD_DIR:
    fleetd, and fleetd_fastclock (the same agent on a clock FLEETD_TEST_TIME_SCALE times faster)."""

    def __init__(self, lab, out_dir, tenant, broker=None, shared=None):
        self.lab = lab
        self.out_dir = out_dir
        self.tenant = tenant
        self.shared = shared
        self.broker = "rabbitmq" if shared else broker or default_broker()
        self.cloud = shared.cloud if shared else lab.cloud()
        self.controller = DevController(self.cloud, "4", out_dir, api=True, mqtt=True, tenant=tenant,
                                        broker=self.broker, state_dir=shared and shared.state_dir,
                                        rabbit=shared and shared.cluster)
        build = os.environ["ORSO_BUILD_DIR"]
        self.fleetd = os.path.join(build, "bin", "fleetd")
        self.fastclock = os.path.join(build, "tests", "fleetd_fastclock")
        self.wan = {}  # router name -> (its address, the cloud's address) on its "wan" link

    def router(self, model, mac, allow_insecure=None, adjust=None):
        """A router of the model's sample description with this label MAC, attached to the cloud
        and configured for the controller; adjust(description) may change the description first."""
        doc = models.description(model)
        label = next(path for path in doc["files"] if path.endswith("label_mac"))
        doc["files"][label] = mac + "\n"
        if adjust:
            adjust(doc)
        router = self.lab.router(description=doc)
        self.wan[router.name] = self.lab.attach(router, self.cloud)
        configure(router, self.controller, allow_insecure)
        self.controller.admit(mac)
        return router

    def agent(self, router, scale=None):
        """The agent started by its init script; scale: the fast-clock build, that many times faster."""
        services.set_program(router, "/usr/sbin/fleetd", self.fastclock if scale else self.fleetd)
        services.set_env(router, "fleetd", {"FLEETD_TEST_TIME_SCALE": str(scale)} if scale else {})
        return Agent(router, self.out_dir, "fleetd-%s" % router.name)

    def topic(self, family, mac, name):
        return "%s/%s/%s/%s" % (family, self.tenant, mac, name)

    def messages(self, name, mac):
        """Payloads the broker carried on the device's topics ending in name, oldest first."""
        return [e["payload"] for e in self.controller.mqtt_messages("+/+/+/" + name, mac)]

    def wills(self, mac):
        return [e["payload"] for e in self.controller.mqtt_messages("device-offline")
                if e["payload"].get("mac") == mac]

    def close(self):
        self.controller.close()
        if self.shared:
            # A node the site stopped runs again.
            self.shared.cluster.start()
            self.shared.cluster.reset()
