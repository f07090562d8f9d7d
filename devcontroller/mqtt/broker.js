"use strict";
// The MQTT broker devices connect to: Debian's mosquitto as a child in the foreground, with its
// own config in the state directory (TLS, client certificates required, the certificate's CN as
// user name). It never outlives the controller: it gets SIGTERM when the controller dies.

const { execFile, spawn } = require("child_process");
const fs = require("fs/promises");
const net = require("net");
const path = require("path");
const readline = require("readline");

const START_TIMEOUT_MS = 10000;
const STOP_GRACE_MS = 5000;
const TAIL_LINES = 20;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(command, args) {
  return new Promise((resolve, reject) => {
    execFile(command, args, (error, stdout, stderr) =>
      error ? reject(new Error(`${command}: ${(stderr || error.message).trim()}`)) : resolve(),
    );
  });
}

// Where a local client reaches a listener: its own address, or loopback for a wildcard.
function reachableHost(host) {
  if (host === "" || host === "0.0.0.0") return "127.0.0.1";
  return host === "::" ? "::1" : host;
}

function connects(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function freePort(host) {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

class Broker {
  // options: {ca: DevCA, dir: state directory, host, port (0: a free one), name: the host name or
  // address devices use, in the broker's certificate}
  static async create({ ca, dir, host, port, name }) {
    // mosquitto reads its config to the end of each line: keep paths to one plain word.
    if (/\s/.test(dir)) throw new Error(`the state directory path must have no white space for mosquitto: ${dir}`);
    const broker = new Broker(host, port || (await freePort(host)), path.join(dir, "mosquitto.conf"));
    const { keyPath, certPath } = await ca.issueServer("broker", name);
    if (broker.asRoot) {
      // mosquitto runs as user mosquitto (see start): it must reach the directory and read its key.
      await run("chgrp", ["mosquitto", dir, keyPath]);
      await fs.chmod(dir, 0o750);
      await fs.chmod(keyPath, 0o640);
    }
    await fs.writeFile(broker.configPath, [
      `listener ${broker.port} ${host}`,
      `cafile ${ca.certPath}`,
      `certfile ${certPath}`,
      `keyfile ${keyPath}`,
      "require_certificate true",
      "use_identity_as_username true",
      "allow_anonymous false",
      "persistence false",
      "log_dest stderr",
      "log_timestamp_format %Y-%m-%dT%H:%M:%S",
      "",
    ].join("\n"));
    return broker;
  }

  constructor(host, port, configPath) {
    this.host = host;
    this.port = port;
    this.reachableHost = reachableHost(host);
    this.configPath = configPath;
    this.asRoot = process.getuid() === 0;
    this.proc = null;
    this.closed = null;
    this.tail = [];
  }

  get running() {
    return this.proc !== null;
  }

  // Starts mosquitto; resolves once it accepts connections.
  async start() {
    if (this.proc) return;
    // setpriv sets the parent-death signal after switching users, so a dying controller takes
    // mosquitto along (mosquitto's own switch to its user, as root, would clear it).
    const user = this.asRoot ? ["--reuid=mosquitto", "--regid=mosquitto", "--init-groups"] : [];
    const proc = spawn("setpriv", [...user, "--pdeathsig=TERM", "--", "mosquitto", "-c", this.configPath], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.proc = proc;
    this.tail = [];
    readline.createInterface({ input: proc.stderr }).on("line", (line) => {
      process.stderr.write(`mosquitto: ${line}\n`);
      this.tail = [...this.tail.slice(1 - TAIL_LINES), line];
    });
    this.closed = new Promise((resolve) => {
      const ended = (why) => {
        if (this.proc !== proc) return;
        this.proc = null;
        if (!proc.stopping) process.stderr.write(`controller: mosquitto ended (${why})\n`);
        resolve();
      };
      proc.once("error", (e) => ended(e.message));
      proc.once("close", (code, signal) => ended(signal || `status ${code}`));
    });
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(await connects(this.reachableHost, this.port))) {
      if (this.proc !== proc) throw new Error(`mosquitto did not start: ${this.tail.join(" | ")}`);
      if (Date.now() > deadline) {
        await this.stop();
        throw new Error(`mosquitto does not listen on port ${this.port} after ${START_TIMEOUT_MS} ms`);
      }
      await sleep(50);
    }
  }

  async stop() {
    const proc = this.proc;
    if (!proc) return;
    proc.stopping = true;
    proc.kill("SIGTERM");
    const timer = setTimeout(() => proc.kill("SIGKILL"), STOP_GRACE_MS);
    await this.closed;
    clearTimeout(timer);
  }
}

module.exports = { Broker };
