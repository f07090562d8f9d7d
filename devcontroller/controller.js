#!/usr/bin/env node
"use strict";
// Dev controller: serves devices over Socket.IO and, when asked, over an HTTPS API and an MQTT
// broker with certificates of a dev CA, with a loopback control API for tests and people
// (see --help).

const fs = require("fs/promises");
const os = require("os");
const path = require("path");
const { parseArgs, fail } = require("./options");
const { EventLog, routes: logRoutes } = require("./log");
const { startControl } = require("./control");
const { DevCA, routes: caRoutes } = require("./ca");
const { SioService } = require("./socketio/service");
const { routes: sioRoutes } = require("./socketio/routes");
const { Enrollment } = require("./api/enroll");
const { AgentUpdate } = require("./api/agent");
const { FirmwareImages } = require("./api/firmware");
const { ApiServer } = require("./api/server");
const { routes: apiRoutes } = require("./api/routes");
const { Broker } = require("./mqtt/broker");
const { Watcher } = require("./mqtt/watcher");
const { routes: mqttRoutes } = require("./mqtt/routes");
const { Telemetry, routes: telemetryRoutes } = require("./mqtt/telemetry");

function urlHost(host) {
  return host.includes(":") ? `[${host}]` : host;
}

// The state directory: the given one (made if absent), else a fresh temporary one.
async function stateDir(dir) {
  if (dir === null) return { dir: await fs.mkdtemp(path.join(os.tmpdir(), "devcontroller-")), temporary: true };
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  return { dir: path.resolve(dir), temporary: false };
}

// What to close or remove at exit (also after a failed start), last started first.
const closers = [];

async function closeAll() {
  while (closers.length) await closers.pop()();
}

// The HTTPS API; returns its part of the ready line.
async function startApi(o, ca, log, routes) {
  const enrollment = new Enrollment({ ca, tenant: o.tenant, brokerHost: o.brokerHost, log });
  const agent = new AgentUpdate();
  const firmware = new FirmwareImages();
  const { keyPath, certPath } = await ca.issueServer("api", o.apiName);
  const api = new ApiServer({ host: o.api.host, port: o.api.port, keyPath, certPath, enrollment, agent, firmware, log });
  await api.listen();
  closers.push(() => api.close());
  routes.push(...apiRoutes(enrollment, agent, firmware));
  return `api=https://${urlHost(o.apiName)}:${api.port}`;
}

// The broker (mosquitto, or with --mqtt-external one run by someone else, given its
// certificate) and the watcher; returns their part of the ready line.
async function startMqtt(o, ca, dir, log, routes) {
  let broker = null;
  let watched = o.mqttExternal;
  if (o.mqtt) {
    broker = await Broker.create({ ca, dir, host: o.mqtt.host, port: o.mqtt.port, name: o.brokerHost });
    closers.push(() => broker.stop());
    await broker.start();
    watched = { host: broker.reachableHost, port: broker.port };
  } else {
    await ca.issueServer("broker", o.brokerHost);
  }
  const { keyPath, certPath } = await ca.issueClient("watcher", "devcontroller-watcher");
  const telemetry = new Telemetry();
  const watcher = new Watcher({
    host: watched.host,
    port: watched.port,
    serverName: o.brokerHost,
    caPath: ca.certPath,
    certPath,
    keyPath,
    log,
    telemetry,
  });
  closers.push(() => watcher.close());
  // An external broker may start after the controller: the watcher connects when it can.
  if (broker) await watcher.subscribedAfter(0);
  routes.push(...mqttRoutes(broker, watcher), ...telemetryRoutes(telemetry));
  return `mqtt=mqtts://${urlHost(o.brokerHost)}:${watched.port}`;
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const log = new EventLog();
  const service = new SioService({
    host: o.listen.host,
    port: o.listen.port,
    path: o.path,
    version: o.version,
    pingInterval: o.pingInterval,
    pingTimeout: o.pingTimeout,
    tls: o.tlsCert ? { cert: o.tlsCert, key: o.tlsKey } : null,
    allowed: o.allowed,
    log,
  });
  await service.listen();
  closers.push(() => service.close());
  const routes = [...logRoutes(log), ...sioRoutes(service)];
  const parts = [];
  if (o.api || o.mqtt || o.mqttExternal) {
    const state = await stateDir(o.stateDir);
    if (state.temporary) closers.push(() => fs.rm(state.dir, { recursive: true, force: true }));
    const ca = await DevCA.open(state.dir);
    routes.push(...caRoutes(ca));
    if (o.api) parts.push(await startApi(o, ca, log, routes));
    if (o.mqtt || o.mqttExternal) parts.push(await startMqtt(o, ca, state.dir, log, routes));
    parts.push(`ca=${ca.certPath}`);
  }
  const control = await startControl(routes, o.control.host, o.control.port);
  closers.push(() => control.close());
  const scheme = o.tlsCert ? "wss" : "ws";
  process.stdout.write(
    `controller: listening sio=${scheme}://${urlHost(o.listen.host)}:${service.port}` +
      ` control=http://${urlHost(o.control.host)}:${control.address().port} ${[...parts, `version=${o.version}`].join(" ")}\n`,
  );
  const shutdown = async () => {
    await closeAll();
    process.exit(0);
  };
  process.on("SIGTERM", shutdown);
  process.on("SIGINT", shutdown);
}

main().catch(async (e) => {
  await closeAll().catch(() => {});
  fail(e.message);
});
