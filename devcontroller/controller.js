#!/usr/bin/env node
"use strict";
// Dev controller: serves devices over Socket.IO, with a loopback control API (see --help).

const { parseArgs, fail } = require("./options");
const { EventLog, routes: logRoutes } = require("./log");
const { startControl } = require("./control");
const { SioService } = require("./socketio/service");
const { routes: sioRoutes } = require("./socketio/routes");

function urlHost(host) {
  return host.includes(":") ? `[${host}]` : host;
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
  const control = await startControl([...logRoutes(log), ...sioRoutes(service)], o.control.host, o.control.port);
  const scheme = o.tlsCert ? "wss" : "ws";
  process.stdout.write(
    `controller: listening sio=${scheme}://${urlHost(o.listen.host)}:${service.port}` +
      ` control=http://${urlHost(o.control.host)}:${control.address().port}` +
      ` version=${o.version}\n`,
  );
  const shutdown = async () => {
    control.close();
    await service.close();
    process.exit(0);
  };
  process.on("SIGTERM", shutdown);
  process.on("SIGINT", shutdown);
}

main().catch((e) => fail(e.message));
