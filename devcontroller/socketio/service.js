"use strict";
// The Socket.IO side of the dev controller: one namespace "/", websocket transport only, devices
// identified by the auth payload of their namespace connect, one room per device (its MAC address).
// Each device gets its current network (see networks.js) as a cold start when it connects.

const fs = require("fs");
const http = require("http");
const https = require("https");
const { DeviceNetworks } = require("./networks");

function loadServerClass(version) {
  if (version === 3) return require("socket.io-v3").Server;
  if (version === 4) return require("socket.io").Server;
  throw new Error(`unsupported socket.io major version ${version} (3 or 4)`);
}

// JSON form of event arguments for the log: buffers become {"$binary": base64}, and the
// acknowledgement callback a device may ask for is left out.
function loggable(args) {
  return args
    .filter((a) => typeof a !== "function")
    .map((a) => (Buffer.isBuffer(a) ? { $binary: a.toString("base64") } : a));
}

// The reverse for pushes: {"$binary": base64} arguments are sent as binary attachments.
function sendable(args) {
  return args.map((a) =>
    a !== null && typeof a === "object" && typeof a.$binary === "string" && Object.keys(a).length === 1
      ? Buffer.from(a.$binary, "base64")
      : a,
  );
}

class SioService {
  // options: {host, port, path, version, pingInterval, pingTimeout, tls: {cert, key} | null,
  //           allowed: [{tenant_id, mac_address}] | null (null accepts any non-empty pair),
  //           log: the controller's EventLog}
  constructor(options) {
    this.options = options;
    this.Server = loadServerClass(options.version);
    this.allowed = options.allowed;
    this.devices = new Map(); // sid -> {socket, tenant_id, mac_address, connected_at}
    this.log = options.log;
    this.networks = new DeviceNetworks(); // outlives restarts, as a controller's database would
    this.resyncs = 0;
    this.io = null;
    this.httpServer = null;
    this.port = options.port;
  }

  record(kind, mac, event, args) {
    this.log.record(kind, mac, { event, args });
  }

  refusal(auth) {
    const tenant = auth && auth.tenant_id;
    const mac = auth && auth.mac_address;
    if (typeof tenant !== "string" || tenant === "" || typeof mac !== "string" || mac === "") {
      return "tenant_id and mac_address are required";
    }
    if (this.allowed && !this.allowed.some((d) => d.tenant_id === tenant && d.mac_address === mac)) {
      return `device ${mac} of tenant ${tenant} is not allowed`;
    }
    return null;
  }

  async listen() {
    const { tls, host, path, pingInterval, pingTimeout } = this.options;
    this.httpServer = tls
      ? https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) })
      : http.createServer();
    this.io = new this.Server(this.httpServer, {
      path,
      transports: ["websocket"],
      serveClient: false,
      pingInterval,
      pingTimeout,
    });
    this.io.use((socket, next) => {
      const auth = socket.handshake.auth || {};
      const reason = this.refusal(auth);
      if (reason) {
        this.record("refused", typeof auth.mac_address === "string" ? auth.mac_address : null, null, [reason]);
        next(new Error(reason));
        return;
      }
      next();
    });
    this.io.on("connection", (socket) => this.onConnection(socket));
    await new Promise((resolve, reject) => {
      this.httpServer.once("error", reject);
      this.httpServer.listen(this.port, host, () => {
        this.httpServer.off("error", reject);
        resolve();
      });
    });
    this.port = this.httpServer.address().port;
  }

  onConnection(socket) {
    const { tenant_id, mac_address } = socket.handshake.auth;
    this.devices.set(socket.id, { socket, tenant_id, mac_address, connected_at: new Date().toISOString() });
    socket.join(mac_address);
    this.record("connect", mac_address, null, [{ sid: socket.id, tenant_id }]);
    socket.onAny((event, ...args) => this.record("event", mac_address, event, loggable(args)));
    socket.on("disconnect", (reason) => {
      this.devices.delete(socket.id);
      this.record("disconnect", mac_address, null, [reason]);
    });
    const network = this.networks.get(mac_address);
    if (network) {
      this.resyncs += 1;
      const coldStart = { ...network, msg_id: `resync-${this.resyncs}` };
      this.send([socket], mac_address, "network:cold-start", [coldStart], false);
    }
  }

  socketsOf(mac) {
    return [...this.devices.values()].filter((d) => d.mac_address === mac).map((d) => d.socket);
  }

  listDevices() {
    return [...this.devices.values()].map(({ socket, tenant_id, mac_address, connected_at }) => ({
      mac_address,
      tenant_id,
      sid: socket.id,
      connected_at,
    }));
  }

  // Sends event `name` with `args` to every connection of the device; with `ack` the device's
  // acknowledgement is awaited and logged. A network message delivered changes the device's
  // current network as it changes the device's. Returns the number of connections reached.
  push(mac, name, args, ack) {
    const sockets = this.socketsOf(mac);
    if (sockets.length) {
      this.send(sockets, mac, name, args, ack);
      this.networks.follow(mac, name, args[0]);
    }
    return sockets.length;
  }

  // Emits to the given connections and logs the push once.
  send(sockets, mac, name, args, ack) {
    const payload = sendable(args);
    this.record("push", mac, name, args);
    for (const socket of sockets) {
      if (ack) socket.emit(name, ...payload, (...reply) => this.record("ack", mac, name, loggable(reply)));
      else socket.emit(name, ...payload);
    }
  }

  // Namespace disconnect from the server side (packet 41).
  disconnect(mac) {
    const sockets = this.socketsOf(mac);
    sockets.forEach((s) => s.disconnect());
    return sockets.length;
  }

  // Stops the heartbeat of the device's current connections: no more pings, and the server no
  // longer times the connection out itself, so only the client can notice.
  stopPinging(mac) {
    const sockets = this.socketsOf(mac);
    for (const { conn } of sockets) {
      conn.schedulePing = () => {};
      conn.resetPingTimeout = () => {};
      clearTimeout(conn.pingIntervalTimer);
      clearTimeout(conn.pingTimeoutTimer);
      conn.pingTimeoutTimer = null;
    }
    return sockets.length;
  }

  async close() {
    if (!this.io) return;
    const io = this.io;
    this.io = null;
    await new Promise((resolve) => io.close(() => resolve()));
    this.devices.clear();
  }

  // Closes the server (every device loses its connection) and listens again on the same port,
  // after staying down for downMs.
  async restart(downMs) {
    await this.close();
    if (downMs > 0) await new Promise((r) => setTimeout(r, downMs));
    await this.listen();
  }
}

module.exports = { SioService };
