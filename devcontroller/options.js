"use strict";
// Command line of the dev controller: its help text and the parsed options.

const HELP = `Usage: node devcontroller/controller.js [options]

Dev controller: a Socket.IO service for devices (websocket transport only, namespace "/"),
optionally an HTTPS API for device enrollment, agent updates and firmware images and an MQTT
broker (mosquitto) watched by the controller, both with certificates of a dev CA, and a loopback
HTTP control API.
Prints one line when ready (api= with --api, mqtt= with --mqtt, ca= with either):
  controller: listening sio=ws://HOST:PORT control=http://HOST:PORT
    api=https://NAME:PORT mqtt=mqtts://NAME:PORT ca=STATE_DIR/ca.crt version=4

Options:
  --listen HOST:PORT      Socket.IO address (default 127.0.0.1:0, 0 = a free port)
  --control HOST:PORT     control API address, loopback only (default 127.0.0.1:0)
  --tls-cert FILE         serve wss with this certificate (PEM, with --tls-key)
  --tls-key FILE          private key of --tls-cert (PEM)
  --sio-version 3|4       socket.io major version: 4 (4.8.4, default) or 3 (3.1.2)
  --path PATH             engine path (default /socket.io-vantra-control)
  --ping-interval MS      heartbeat interval (default 25000)
  --ping-timeout MS       heartbeat timeout (default 20000)
  --allow TENANT/MAC      allow only these devices (repeatable); without it every
                          non-empty tenant_id and mac_address pair is accepted
  --state-dir DIR         where the dev CA (ca.key, ca.crt), the API's, the broker's and the
                          watcher's keys and certificates and mosquitto.conf live; created if
                          absent, the CA made when absent and kept, the others made anew at
                          each start (default: a fresh temporary directory, removed at exit).
                          As root, mosquitto runs as user mosquitto: it must be able to reach
                          this directory
  --api HOST:PORT         serve the HTTPS API there (off without it)
  --api-name NAME         host name or address in the API's certificate (default the --api
                          host; needed when that is a wildcard address)
  --tenant T              tenant handed to enrolled devices (default tenant-dev)
  --mqtt HOST:PORT        run mosquitto listening there (TLS, client certificates of the dev
                          CA required, their CN as user name; 0 = a free port), watched by the
                          controller's own client, which logs every message on every topic
                          (off without it)
  --mqtt-external HOST:PORT
                          watch a broker someone else runs there instead (devices reach it
                          as --broker-host, which is needed): the controller only issues its
                          certificate (broker.crt, broker.key in the state directory) and
                          connects its watcher, whose certificate's CN is
                          devcontroller-watcher, as soon as the broker accepts it
  --broker-host NAME      host name or address devices connect to, in the broker's
                          certificate and the default probing server (default the --mqtt host)
  --help                  this text

HTTPS API (devices):
  POST /api/orchestrator/devices/auth    {"mac_address": MAC, "csr": base64 of a PEM
                                         certificate request whose subject CN is MAC}:
                                         {"code": 4002, "tenantId", "probingServers":
                                         [{"probeip", "crt", "ca", "priority"}]} with crt the
                                         issued certificate and ca the CA (base64 of PEM);
                                         a bad request gets {"code": 4001, "message"}
  GET  /api/version                      the version document set by PUT /api/agent
  GET  /api/dl/agent?version=V&model=M   the bundle file set by PUT /api/agent
  GET  /api/dl/agent.sig?version=V&model=M   its detached signify signature
  GET  /api/dl/firmware/NAME             the image file of that base name set by
                                         PUT /api/firmware, streamed; 404 for other names

Control API (JSON):
  GET  /devices                          devices connected over Socket.IO
  GET  /log?since=SEQ                    log after SEQ: {"next", "entries": [{seq, time, kind,
                                         mac_address, ...}]}; Socket.IO entries have kind
                                         connect, refused, disconnect, push (sent to a device),
                                         event (sent by a device) or ack, with "event" and
                                         "args"
  PUT  /allowed                          [{"tenant_id","mac_address"}, ...] or null (any)
  POST /devices/MAC/events/NAME          push NAME with the body as its one argument
                                         (no body: no argument)
  POST /devices/MAC/emit                 {"event": NAME, "args": [...], "ack": bool}; an
                                         argument {"$binary": BASE64} is sent as binary
  GET  /devices/MAC/network              the device's current network (see below) or null
  PUT  /devices/MAC/network              {"spec", "msg_id", "config_id", "gen": integer,
                                         "desired": object}: set it without pushing (400 when
                                         "gen" or "desired" is not as said)
  DELETE /devices/MAC/network            clear it without pushing: {"cleared": bool}
  POST /devices/MAC/disconnect           server-side namespace disconnect
  POST /devices/MAC/stop-pinging         no more heartbeats on the current connection
  POST /restart                          {"down_ms": N}: close, wait N ms, listen again
                                         on the same port
Pushes answer 404 when the device is not connected.
Current network of a device: the controller keeps, per MAC address, the network it wants there,
as the network:cold-start message that delivers it. A pushed network:cold-start sets it (when
"gen" is an integer and "desired" an object), a pushed network:update applies its JSON Patch
"ops" to it and moves it to "to_gen" (when its "from_gen" is 0 or less, or the current one, and
the patch applies), a pushed network:destroy clears it; pushes that were not delivered change
nothing. It outlives POST /restart. Whenever a device connects and has one, the controller
pushes it to the device as network:cold-start with a fresh "msg_id" "resync-N".
With --api or --mqtt:
  GET  /ca                               {"pem": the CA certificate}
With --api:
  PUT  /api/faults                       failure modes of enrollment, every member optional,
                                         null or absent clears it: {"unauthorized": N (next N
                                         requests get HTTP 401), "code": C (instead of 4002),
                                         "code_as_text": true ("code" as a string), "missing":
                                         [FIELD, ...] (left out of probing-server entries),
                                         "delay_ms": N (answer N ms later)}
  PUT  /api/probing-servers              [{...}, ...]: the probing servers answered, as given,
                                         "crt"/"ca" true meaning the issued certificate and
                                         the CA; null: the default list, one entry
                                         {"probeip": broker host, "crt", "ca", "priority": 1}
                                         (none without --mqtt or --broker-host)
  PUT  /api/agent                        {"version": JSON, "bundle_path": FILE,
                                         "signature_path": FILE, "version_after_download":
                                         JSON} served by GET /api/version, /api/dl/agent and
                                         /api/dl/agent.sig (null clears); once the bundle was
                                         downloaded, /api/version answers
                                         version_after_download when it is set
  PUT  /api/firmware                     {"path": FILE, "delay_ms": N (default 0)}: serve FILE
                                         at GET /api/dl/firmware/NAME, NAME its base name,
                                         answering N ms after the request (a later FILE of the
                                         same name replaces it): {"name", "path", "delay_ms",
                                         "url_path"}
  (devices: GET /api/geolocation on the API answers {"ip", "loc": "48.8566,2.3522"}, the
   shape of a public IP geolocation service)
With --mqtt or --mqtt-external:
  POST /devices/MAC/mqtt                 {"topic": KIND/TENANT/MAC/NAME, "payload": JSON value,
                                         "raw": bool}: publishes (QoS 1) the payload as compact
                                         JSON, or with "raw": true the string payload as is;
                                         503 while the broker is down
  GET  /devices/MAC/telemetry            the device's latest telemetry: per name of a
                                         data/TENANT/MAC/NAME topic {"topic", "time",
                                         "payload"}, in name order
  GET  /broker/watcher                   {"subscriptions": N}: connections of the watcher on
                                         which its subscription was granted (also with
                                         --mqtt-external)
  POST /broker/stop                      stop mosquitto (--mqtt only, as the two below)
  POST /broker/start                     start it again on the same port
  POST /broker/restart                   {"down_ms": N}: stop, wait N ms, start
                                         (start and restart answer once the watcher is
                                         subscribed again: {"running", "port"})
Log entries: kind enroll (mac_address, status, code, outcome issued, refused, unauthorized
or error, message), agent-update (path, query, status), firmware (name, status: 200, 404,
or null when the device left before the answer), mqtt (mac_address: the topic's third
level, or the payload's "mac"; topic; payload: parsed JSON, else the text).

Example:
  curl -s -X POST --data @network.json \\
    http://127.0.0.1:PORT/devices/aa:bb:cc:dd:ee:ff/events/network:cold-start
`;

function fail(message) {
  process.stderr.write(`controller: ${message}\n(see --help)\n`);
  process.exit(2);
}

function hostPort(text, option) {
  const m = /^\[?([^\]]*?)\]?:(\d+)$/.exec(text || "");
  if (!m) fail(`${option} wants HOST:PORT, got ${text}`);
  return { host: m[1], port: Number(m[2]) };
}

function integer(text, option) {
  if (!/^\d+$/.test(text || "")) fail(`${option} wants a number of milliseconds, got ${text}`);
  return Number(text);
}

// The name a server's certificate is issued for: the given one, else the listen host unless
// that is a wildcard address.
function certificateName(name, host, option) {
  if (name !== null) return name;
  if (["", "0.0.0.0", "::"].includes(host)) fail(`${option} is needed to listen on ${host || "any address"}`);
  return host;
}

function parseArgs(argv) {
  const o = {
    listen: { host: "127.0.0.1", port: 0 },
    control: { host: "127.0.0.1", port: 0 },
    tlsCert: null,
    tlsKey: null,
    version: 4,
    path: "/socket.io-vantra-control",
    pingInterval: 25000,
    pingTimeout: 20000,
    allowed: null,
    stateDir: null,
    api: null,
    apiName: null,
    tenant: "tenant-dev",
    mqtt: null,
    mqttExternal: null,
    brokerHost: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${arg} wants a value`);
      return argv[++i];
    };
    switch (arg) {
      case "--help":
      case "-h":
        process.stdout.write(HELP);
        process.exit(0);
      case "--listen": o.listen = hostPort(value(), arg); break;
      case "--control": o.control = hostPort(value(), arg); break;
      case "--tls-cert": o.tlsCert = value(); break;
      case "--tls-key": o.tlsKey = value(); break;
      case "--sio-version": {
        const v = value();
        if (v !== "3" && v !== "4") fail(`--sio-version is 3 or 4, got ${v}`);
        o.version = Number(v);
        break;
      }
      case "--path": o.path = value(); break;
      case "--ping-interval": o.pingInterval = integer(value(), arg); break;
      case "--ping-timeout": o.pingTimeout = integer(value(), arg); break;
      case "--allow": {
        const v = value();
        const slash = v.indexOf("/");
        if (slash <= 0 || slash === v.length - 1) fail(`--allow wants TENANT/MAC, got ${v}`);
        (o.allowed = o.allowed || []).push({ tenant_id: v.slice(0, slash), mac_address: v.slice(slash + 1) });
        break;
      }
      case "--state-dir": o.stateDir = value(); break;
      case "--api": o.api = hostPort(value(), arg); break;
      case "--api-name": o.apiName = value(); break;
      case "--tenant": o.tenant = value(); break;
      case "--mqtt": o.mqtt = hostPort(value(), arg); break;
      case "--mqtt-external": o.mqttExternal = hostPort(value(), arg); break;
      case "--broker-host": o.brokerHost = value(); break;
      default:
        fail(`unknown argument ${arg}`);
    }
  }
  if (!o.tlsCert !== !o.tlsKey) fail("--tls-cert and --tls-key go together");
  if (o.apiName !== null && !o.api) fail("--api-name goes with --api");
  if (o.api) o.apiName = certificateName(o.apiName, o.api.host, "--api-name");
  if (o.mqtt && o.mqttExternal) fail("--mqtt and --mqtt-external exclude each other");
  if (o.mqttExternal && o.brokerHost === null) fail("--mqtt-external needs --broker-host");
  if (o.mqtt) o.brokerHost = certificateName(o.brokerHost, o.mqtt.host, "--broker-host");
  return o;
}

module.exports = { parseArgs, fail };
