"""The whole product on this machine: a cloud running the dev controller (HTTPS API for enrollment,
MQTT broker, Socket.IO) and the two overlay sites (spoke "r1" and "hub", routersim.overlay), each
a router running both packages' daemons as services, started by their init scripts. fleetd
enrolls over HTTPS and holds its MQTT session; when it asks for its configuration the controller
publishes the overlay daemon's settings ("vantra_conf"); fleetd writes them and tells vantrad,
which connects to the controller's Socket.IO, where the network the controller holds for the
device is pushed to it (cold start). Used by scripts/demo and the soak run.

    lab = routersim.lab.Lab()
    product = Product(lab, out_dir)
    try:
        product.start()              # cloud, routers, both services; vantra_conf once asked for
        failing = product.converge(time.monotonic() + 60)   # {} once everything is up
        product.send_command(site)   # a harmless command; its answer shows in collect()
        snapshot = product.collect() # what routersim.product_view renders
    finally:
        product.stop()               # services stopped by their init scripts, controller ended
        lab.close()                  # nodes destroyed
"""

import itertools
import time

from routersim import agent, overlay, overlay_view
from routersim.agent import FleetSite
from routersim.daemon import Daemon
from routersim.probes import wait_for

TENANT = "tenant-demo"
MODEL = "ORSO-RX5"
# The harmless command sent to routers: a bulk configuration of one read-only line, answered on
# the broker with its output ("bulk_config_response", 701 when started, 704 when done).
COMMAND = "bulk_config"
COMMAND_LINE = "cat /proc/loadavg"
COMMAND_ANSWER = "bulk_config_response"
DONE = "704"


class Product:
    def __init__(self, lab, out_dir, tenant=TENANT):
        self.lab, self.out_dir, self.tenant = lab, out_dir, tenant
        self.r1, self.hub = overlay.site_pair()
        self.sites = (self.r1, self.hub)
        self.fleet = None
        self.controller = None
        self.requests = itertools.count(1)
        self.commands = {}  # site name -> the last command sent: {"command", "request_id", "line", "time"}
        self.answered = {}  # site name -> the number of configuration requests answered

    def start(self, timeout=30):
        """Creates the cloud and the routers and starts both services in each (vantrad first, as
        at boot); returns once every agent asked for its configuration and was answered with
        vantra_conf. The overlay converges after that (converge())."""
        self.fleet = FleetSite(self.lab, self.out_dir, self.tenant)
        self.controller = self.fleet.controller
        for site in self.sites:
            site.router = self.fleet.router(MODEL, site.mac)
            site.underlay_ip, site.gateway = self.fleet.wan[site.router.name]
        for site in self.sites:
            # What the controller pushes once the device's overlay daemon connects; it names the
            # peer's underlay address, known once both routers are attached.
            self.controller.set_network(site.mac, site.cold_start())
            site.daemon = Daemon(site.router, self.out_dir, "vantrad-" + site.name, overlay.DAEMON_ENV)
            site.agent = self.fleet.agent(site.router)
        wait_for("configuration requests answered", lambda: all(self.answer_config_requests().values()),
                 timeout, interval=0.2)

    def vantra_conf(self):
        """The overlay daemon's settings the controller gives every device: its own Socket.IO."""
        return {"sio_url": self.controller.url, "tls_skip_verify": False}

    def answer_config_requests(self):
        """Publishes vantra_conf to each device that asked for its configuration since its last
        answer; returns {site name: configuration requests answered so far}."""
        for site in self.sites:
            asked = len(self.fleet.messages("config_request", site.mac))
            if asked > self.answered.get(site.name, 0):
                self.controller.publish(site.mac, self.fleet.topic("control", site.mac, "vantra_conf"),
                                        self.vantra_conf())
                self.answered[site.name] = asked
        return {site.name: self.answered.get(site.name, 0) for site in self.sites}

    def send_command(self, site):
        """Sends the harmless command to the site's agent; returns what was sent."""
        sent = {"command": COMMAND, "request_id": "demo-%d" % next(self.requests), "line": COMMAND_LINE,
                "time": time.time()}
        self.controller.publish(site.mac, self.fleet.topic("cmd", site.mac, COMMAND),
                                {"request_id": sent["request_id"], "configurationData": [COMMAND_LINE]})
        self.commands[site.name] = sent
        return sent

    def answers(self, site, sent, log=None):
        """The answers the broker carried to a command sent by send_command(), oldest first:
        [(seconds since the epoch, payload), ...]; log: the controller's log when already read."""
        topic = self.fleet.topic("cmd", site.mac, COMMAND_ANSWER)
        return [(overlay_view.timestamp(e["time"]), e["payload"])
                for e in (self.controller.log() if log is None else log)
                if e["kind"] == "mqtt" and e["topic"] == topic and isinstance(e["payload"], dict)
                and e["payload"].get("request_id") == sent["request_id"]]

    def collect(self):
        """Everything the view shows, read now: the overlay view's data (routersim.overlay_view)
        and per site its fleet side, under "fleet" in each site's entry."""
        snapshot = overlay_view.collect(self)
        snapshot["api"], snapshot["mqtt"] = self.controller.api_url, self.controller.mqtt_url
        log, error = overlay.attempt(self.controller.log)
        for site, entry in zip(self.sites, snapshot["sites"]):
            entry["fleet"] = {
                "enrollment": overlay.attempt(lambda: self._enrollment(site, log or [])),
                "session": overlay.attempt(lambda: agent.session(site.router, snapshot["time"])),
                "telemetry": overlay.attempt(lambda: self._telemetry(site)),
                "command": (self._command(site, log or []), error),
                "vantra_conf": overlay.attempt(lambda: self._applied(site)),
            }
        return snapshot

    def problems(self, site):
        """What keeps the site from running the whole product (enrolled, MQTT session up, vantra_conf
        applied, vantrad connected, overlay converged with a ping across); empty when nothing does."""
        found = []
        enrollment, error = overlay.attempt(lambda: self._enrollment(site))
        if not enrollment or enrollment["tenant"] != self.tenant:
            found.append("not enrolled" + _because(error))
        session, error = overlay.attempt(lambda: agent.session(site.router))
        if not session or not session[0]:
            found.append("no MQTT session" + _because(error))
        applied, error = overlay.attempt(lambda: self._applied(site))
        if not applied:
            found.append("vantra_conf not applied" + _because(error))
        elif not overlay.attempt(lambda: self.controller.devices(site.mac))[0]:
            found.append("vantrad not connected to the dev controller")
        return found + overlay.problems(site)

    def converge(self, deadline):
        """Waits until no site reports a problem, answering configuration requests meanwhile;
        returns the last problems by site name (empty when converged)."""
        while True:
            self.answer_config_requests()
            found = {site.name: self.problems(site) for site in self.sites}
            if not any(found.values()) or time.monotonic() > deadline:
                return {name: p for name, p in found.items() if p}
            time.sleep(0.5)

    def stop(self):
        """Stops both services of each router (`/etc/init.d/NAME stop`, the agent first) and the
        controller; returns the exit statuses by "SITE/SERVICE"."""
        statuses = {}
        for site in self.sites:
            for service in (site.agent, site.daemon):
                if service:
                    statuses["%s/%s" % (site.name, service.name)] = service.stop()
        if self.fleet:
            self.fleet.close()
            self.fleet = self.controller = None
        return statuses

    # The fleet side of one site.

    def _enrollment(self, site, log=()):
        """What the router holds from its enrollment and when the controller issued its
        certificate; None before it enrolled."""
        held = [site.router.exec(["cat", path]) for path in ("/etc/mqtt/tenantid", "/etc/mqtt/1/probeip")]
        if any(res.returncode != 0 for res in held):
            return None
        issued = [e for e in log if e["kind"] == "enroll" and e["mac_address"] == site.mac
                  and e.get("outcome") == "issued"]
        return {"tenant": held[0].stdout.strip(), "broker": held[1].stdout.strip(),
                "issued": overlay_view.timestamp(issued[-1]["time"]) if issued else None}

    def _telemetry(self, site):
        """{topic name: seconds since the epoch of its latest message}."""
        return {name: overlay_view.timestamp(entry["time"])
                for name, entry in self.controller.telemetry(site.mac).items()}

    def _command(self, site, log):
        """The last command sent with its answers so far (under "answers"), or None before the first."""
        sent = self.commands.get(site.name)
        return None if sent is None else dict(sent, answers=self.answers(site, sent, log))

    def _applied(self, site):
        """The sio_url the router's overlay daemon was given, when it is the controller's."""
        res = site.router.exec(["uci", "-q", "get", "vantrad.globals.sio_url"])
        url = res.stdout.strip()
        return url if url == self.controller.url else None


def _because(error):
    return " (%s)" % error if error else ""
