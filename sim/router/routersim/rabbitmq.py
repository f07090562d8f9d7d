"""RabbitMQ with its MQTT plugin as the broker of a cloud: a cluster of nodes on this machine, each
an Erlang VM started in the cloud's namespaces as user rabbitmq, with its own node name,
distribution port and data directory, one Erlang cookie for all of them. Devices reach it only
through TLS with a client certificate of the given CA; the certificate's CN is the MQTT user,
which must be one the cluster was told of (admit). There is no default user, no plaintext
listener, and the Erlang distribution (epmd included) listens on the cloud's loopback only."""

import json
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import tempfile

from routersim.lab import CLOUD_ADDRESS
from routersim.probes import wait_for
from routersim.state import SimError, proc_stat

SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
# Cluster operations go through erl_call, a C node: rabbitmqctl starts an Erlang VM of its own for
# each call, which takes a few seconds on a quiet machine and up to a minute on a loaded one (and
# takes that CPU time from the nodes).
ERL_CALL = "/usr/bin/erl_call"
USER = "rabbitmq"
MQTT_PORT = 8883
# The MQTT listener of node i is on ADDRESSES[i], port MQTT_PORT (the port devices use is fixed):
# the first one is the address the enrollment answer names.
ADDRESSES = (CLOUD_ADDRESS, "203.0.113.2")
DIST_PORT = 25672
# A node's boot (an Erlang VM, the cluster's Raft groups, the definitions) takes 10 to 20 s on a
# quiet machine and well over a minute on a loaded one.
START_TIMEOUT = 180
STOP_TIMEOUT = 30
# How long a client's first connection to a node just started may take: its CONNECT waits for the
# client-ID registry, which on a loaded machine answers only after tens of seconds, and a client
# whose CONNECT went unanswered (30 s for mqtt.js) tries again.
CONNECT_TIMEOUT = 60
# What a node logs once its boot has completed (checked in its log: no call needed).
BOOTED = "Server startup complete;"
VHOST = "/"
# MQTT connections declare their subscription queues, publish to amq.topic and read from it.
ALL = {"configure": ".*", "write": ".*", "read": ".*"}
# The controller's watcher: admitted from the start, and kept by reset().
WATCHER = "devcontroller-watcher"

# What the Erlang VMs listen on besides the MQTT listeners: loopback only.
_LOOPBACK_ERL_ARGS = "-kernel inet_dist_use_interface {127,0,0,1}"


def installed():
    return os.path.exists(SERVER)


def _config(address, ca_path, cert_path, key_path, definitions, join=None):
    """join: the node a fresh node joins as it boots (classic peer discovery), in place of a
    stop_app / join_cluster / start_app round after its first boot."""
    peer = [] if join is None else [
        "cluster_formation.peer_discovery_backend = classic_config",
        "cluster_formation.classic_config.nodes.1 = " + join,
    ]
    return "\n".join(peer + [
        "listeners.tcp = none",
        "mqtt.listeners.tcp = none",
        "mqtt.listeners.ssl.1 = %s:%d" % (address, MQTT_PORT),
        "ssl_options.cacertfile = " + ca_path,
        "ssl_options.certfile = " + cert_path,
        "ssl_options.keyfile = " + key_path,
        "ssl_options.verify = verify_peer",
        "ssl_options.fail_if_no_peer_cert = true",
        "mqtt.ssl_cert_login = true",
        "ssl_cert_login_from = common_name",
        "mqtt.allow_anonymous = false",
        "mqtt.vhost = " + VHOST,
        "mqtt.exchange = amq.topic",
        # Definitions loaded at boot also keep RabbitMQ from creating its default guest user.
        "load_definitions = " + definitions,
        "log.console = true",
        "log.console.level = info",
        "log.file = false",
        "",
    ])


def _definitions(users):
    """Users without a password (a login needs their certificate), each with every permission on
    the one virtual host: any certified device may use any topic."""
    return {
        "users": [{"name": u, "password_hash": "", "hashing_algorithm": "rabbit_password_hashing_sha256",
                   "tags": []} for u in users],
        "permissions": [dict(ALL, user=u, vhost=VHOST) for u in users],
    }


def _parent(pid):
    fields = proc_stat(pid)
    return int(fields[1]) if fields else None


class RabbitCluster:
    """`nodes` RabbitMQ nodes (1 or 2) in the cloud, with the broker certificate and key and the CA
    that issues client certificates (read at the first start: they may not exist before); users:
    the identities admitted from the start. Files and logs live in a fresh temporary directory
    (readable by user rabbitmq), node logs in out_dir. start() brings the nodes up, the others
    joining the first as they first boot; stop_node() ends one, keeping its data; reset() forgets
    every device; close() ends all and removes the directory."""

    def __init__(self, cloud, out_dir, ca_path, cert_path, key_path, users=(), nodes=2):
        if nodes not in (1, 2):
            raise SimError("a RabbitMQ cluster here has 1 or 2 nodes, not %d" % nodes)
        self.cloud = cloud
        self.out_dir = out_dir
        # The host part the command-line tool gives itself: the cloud's host name.
        host = cloud.exec(["hostname"], check=True).stdout.strip()
        self.names = ["rabbit%d@%s" % (i + 1, host) for i in range(nodes)]
        self.addresses = ADDRESSES[:nodes]
        self.procs = [None] * nodes
        self.logs = [None] * nodes
        # Whether each node has been seen ready since its start (see _await_startup).
        self.ready = [False] * nodes
        self.formed = nodes == 1
        self.booted_from = [0] * nodes
        self.epmd = None
        self.sources = {"ca.crt": ca_path, "broker.crt": cert_path, "broker.key": key_path}
        account = pwd.getpwnam(USER)
        self.uid, self.gid = account.pw_uid, account.pw_gid
        self.dir = tempfile.mkdtemp(prefix="rabbitmq-")
        try:
            self._prepare(users)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def _own(self, path, mode):
        os.chown(path, self.uid, self.gid)
        os.chmod(path, mode)

    def _write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        self._own(path, mode)
        return path

    def _copy_certificates(self):
        for name, source in self.sources.items():
            with open(source) as f:
                self._write(name, f.read())

    def _prepare(self, users):
        self._own(self.dir, 0o700)
        files = {name: os.path.join(self.dir, name) for name in self.sources}
        self._write(".erlang.cookie", secrets.token_hex(20), 0o400)
        # The virtual host only at boot: importing it again restarts it on the importing node,
        # which drops that node's queues (the watcher's subscription among them).
        boot = dict(_definitions([WATCHER, *users]), vhosts=[{"name": VHOST}])
        definitions = self._write("definitions.json", json.dumps(boot))
        plugins = self._write("enabled_plugins", "[rabbitmq_mqtt].\n")
        # A user name with a colon names a virtual host before it unless told otherwise, and the
        # devices' names are MAC addresses (a setting rabbitmq.conf has no key for).
        advanced = self._write("advanced.config", "[{rabbitmq_mqtt, [{ignore_colons_in_username, true}]}].\n")
        # The host's /etc/rabbitmq must not reach these nodes.
        env_file = self._write("rabbitmq-env.conf", "")
        self.base_env = {"HOME": self.dir, "RABBITMQ_CONF_ENV_FILE": env_file,
                         "RABBITMQ_ENABLED_PLUGINS_FILE": plugins, "ERL_EPMD_ADDRESS": "127.0.0.1"}
        self.node_env = []
        for i, (name, address) in enumerate(zip(self.names, self.addresses)):
            short = name.split("@")[0]
            data = os.path.join(self.dir, short)
            os.mkdir(data)
            self._own(data, 0o700)
            config = self._write(short + ".conf", _config(address, files["ca.crt"], files["broker.crt"],
                                                          files["broker.key"], definitions,
                                                          join=self.names[0] if i else None))
            self.node_env.append(dict(
                self.base_env, RABBITMQ_NODENAME=name, RABBITMQ_CONFIG_FILE=config,
                RABBITMQ_MNESIA_BASE=data, RABBITMQ_MNESIA_DIR=os.path.join(data, "mnesia"),
                RABBITMQ_PID_FILE=os.path.join(data, "pid"), RABBITMQ_LOGS="-",
                RABBITMQ_DIST_PORT=str(DIST_PORT + i),
                RABBITMQ_ADVANCED_CONFIG_FILE=advanced,
                RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=_LOOPBACK_ERL_ARGS,
                # Schedulers free to move between CPUs: bound each to one (RabbitMQ's default),
                # the nodes share every CPU with each other and with whatever else runs here,
                # and a scheduler whose CPU is busy stalls its processes for seconds.
                RABBITMQ_SCHEDULER_BIND_TYPE="u",
                # Run the VM in place of the start script, so that SIGTERM reaches it directly.
                RUNNING_UNDER_SYSTEMD="true"))

    def _as_user(self, argv):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--init-groups", "--", *argv]

    def call(self, node, expressions, timeout=60):
        """Evaluates Erlang expressions on node (an index), as user rabbitmq with the cluster's
        cookie; the text of the last one's value, SimError when they fail."""
        res = self.cloud.exec(self._as_user([ERL_CALL, "-sname", self.names[node], "-timeout", str(timeout), "-e"]),
                              input=expressions + "\n", env=self.base_env, timeout=timeout + 10)
        out = res.stdout.strip()
        if res.returncode != 0 or not (out.startswith("{ok,") and out.endswith("}")):
            raise SimError("%s on %s: exit %d: %s" % (expressions, self.names[node], res.returncode,
                                                       (out or res.stderr).strip()))
        return out[len("{ok,"):-1].strip()

    def _start_node(self, i):
        self.logs[i] = open(os.path.join(self.out_dir, "%s.log" % self.names[i].split("@")[0]), "a")
        self.booted_from[i] = self.logs[i].tell()
        self.procs[i] = self.cloud.spawn(self._as_user([SERVER]), env=self.node_env[i],
                                         stdout=self.logs[i], stderr=subprocess.STDOUT)

    def _booted(self, i):
        """Whether node i, started last at log offset self.booted_from[i], has logged the end of its
        boot: its MQTT listener opens before the boot-time definitions are imported (which
        restarts the virtual host on the node), so it takes connections only from then on."""
        proc = self.procs[i]
        if proc.poll() is not None:
            raise SimError("%s ended with %s during its start (see %s)" % (self.names[i], proc.returncode,
                                                                          self.logs[i].name))
        with open(self.logs[i].name) as f:
            f.seek(self.booted_from[i])
            return BOOTED in f.read()

    def _await_startup(self, i):
        wait_for("%s booted" % self.names[i], lambda: self._booted(i), START_TIMEOUT)
        # Asked of the cloud's kernel: its addresses mean nothing outside it.
        listening = self.cloud.exec(["ss", "-Hltn", "src", "%s:%d" % (self.addresses[i], MQTT_PORT)], check=True)
        if not listening.stdout.strip():
            raise SimError("%s booted without its MQTT listener (see %s)" % (self.names[i], self.logs[i].name))
        # A node refuses MQTT connections until the client-ID registry (a Raft cluster of the
        # nodes) has a leader it knows, which after a restart may come well after the boot.
        wait_for("%s's MQTT client-ID registry" % self.names[i],
                 lambda: self.call(i, "ra:members(mqtt_node:server_id()).").startswith("{ok,"), START_TIMEOUT)
        self.ready[i] = True

    def start(self):
        """Starts the nodes that do not run and returns once each node has booted and accepts MQTT
        connections (a node joining the first one listens only once it has joined), also one an
        earlier start() gave up waiting for. Whatever it started stays for close()."""
        first = self.epmd is None
        if first:
            self._copy_certificates()
            for address in self.addresses[1:]:
                self.cloud.exec(["ip", "address", "add", address + "/32", "dev", "lo"], check=True)
            # Ours, in the foreground: the VMs find it running and start none of their own.
            self.epmd = self.cloud.spawn(["epmd", "-address", "127.0.0.1"], env=self.base_env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stopped = [i for i, p in enumerate(self.procs) if p is None]
        # A fresh node joins the first one only once that one has booted completely: joining
        # earlier, it can miss the virtual host the first one creates from the definitions, which
        # then never runs on it.
        if first:
            self._start_node(stopped.pop(0))
            self._await_startup(0)
        for i in stopped:
            self._start_node(i)
        for i in range(len(self.names)):
            if not self.ready[i]:
                self._await_startup(i)
        # A fresh node that found no peer boots as a cluster of its own.
        if not self.formed:
            running = self.call(0, "length(rabbit_nodes:all_running()).")
            if running != str(len(self.names)):
                raise SimError("RabbitMQ nodes %s formed no cluster: %s of them run together (see %s)" % (
                    ", ".join(self.names), running, self.out_dir))
            self.formed = True

    def _running(self, what):
        """The last running node (the watcher's unless stopped), for cluster-wide changes."""
        running = [i for i, p in enumerate(self.procs) if p is not None]
        if not running:
            raise SimError("no RabbitMQ node runs to " + what)
        return running[-1]

    def admit(self, users):
        """Lets devices with these certificate CNs in (on every node: users are cluster-wide)."""
        node = self._running("admit " + ", ".join(users))
        path = self._write("admit-%s.json" % secrets.token_hex(4), json.dumps(_definitions(users)))
        try:
            # Read by the node itself (the file is the node user's).
            imported = self.call(node, '{ok, D} = file:read_file("%s"), rabbit_definitions:import_raw(D).' % path)
        finally:
            os.unlink(path)
        if imported != "ok":
            raise SimError("admitting %s: %s" % (", ".join(users), imported))

    def reset(self):
        """Forgets every device: their users go (with the permissions) and every MQTT connection
        is closed on all nodes (with clean sessions, their queues go too), the watcher's among
        them."""
        self.call(self._running("reset"), " ".join([
            "[rabbit_auth_backend_internal:delete_user(U, <<\"routersim\">>)",
            "|| U <- [internal_user:get_username(X) || X <- rabbit_auth_backend_internal:all_users()],",
            "U =/= <<\"%s\">>]," % WATCHER,
            "rabbit_mqtt:close_all_client_connections(\"reset\").",
        ]))

    def pids(self):
        """Host pids of the running nodes' Erlang VMs (the processes inside the cloud)."""
        pids = []
        for proc in self.procs:
            if proc is None or proc.poll() is not None:
                continue
            pids += [int(p) for p in os.listdir("/proc") if p.isdigit() and _parent(int(p)) == proc.pid]
        return pids

    def stop_node(self, i):
        """Ends node i (SIGTERM: a clean shutdown, SIGKILL after STOP_TIMEOUT), keeping its data.
        While others run, it first leaves the MQTT client-ID registry (a Raft cluster of the
        nodes, which needs a majority): otherwise the remaining node cannot answer for it, and the
        node, started again, waits for that answer until its MQTT plugin fails to start."""
        proc = self.procs[i]
        if proc is None:
            return
        others = [j for j, p in enumerate(self.procs) if p is not None and j != i]
        if others:
            # What rabbitmqctl decommission_mqtt_node does.
            self.call(others[0], 'rabbit_mqtt_collector:leave(<<"%s">>).' % self.names[i])
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self.procs[i] = None
        self.ready[i] = False
        self.logs[i].close()

    def close(self):
        """Ends every node at once (SIGKILL: their data goes with the directory) and epmd."""
        for i, proc in enumerate(self.procs):
            if proc is not None:
                proc.kill()
                proc.wait()
                self.procs[i] = None
                self.logs[i].close()
        if self.epmd is not None:
            self.epmd.kill()
            self.epmd.wait()
            self.epmd = None
        shutil.rmtree(self.dir, ignore_errors=True)
