"use strict";
// The controller's own MQTT client on its broker, with a client certificate of the dev CA:
// every message devices (or the control API) publish goes to the log, and telemetry to the
// latest-per-topic view. It also publishes for
// the control API. mqtt.js reconnects by itself; the subscription is made again on each
// connection.

const EventEmitter = require("events");
const fs = require("fs");
const tls = require("tls");
const mqtt = require("mqtt");
const { topicDevice } = require("./telemetry");

// Every topic: devices also publish on families of their own choosing (through the agent's local
// publish service).
const TOPICS = ["#"];
const RECONNECT_MS = 250;
const SUBSCRIBE_TIMEOUT_MS = 10000;

class NotConnected extends Error {}

// The log form of a message: the payload as JSON when it parses, else as text, and the device's
// MAC address from the topic or, without one, from the payload's "mac".
function entry(topic, data) {
  const text = data.toString("utf8");
  let payload = text;
  try {
    payload = JSON.parse(text);
  } catch {
    // text it is
  }
  const device = topicDevice(topic);
  const fromPayload = payload !== null && typeof payload === "object" && typeof payload.mac === "string" ? payload.mac : null;
  return { mac: device !== undefined ? device : fromPayload, fields: { topic, payload } };
}

class Watcher extends EventEmitter {
  // options: {host, port, serverName: the name in the broker's certificate, caPath, certPath,
  //           keyPath, log: EventLog, telemetry: Telemetry}
  constructor(options) {
    super();
    this.log = options.log;
    this.telemetry = options.telemetry;
    this.subscriptions = 0; // one per connection on which the subscription was granted
    this.lastError = null;
    this.client = mqtt.connect({
      protocol: "mqtts",
      host: options.host,
      port: options.port,
      ca: fs.readFileSync(options.caPath),
      cert: fs.readFileSync(options.certPath),
      key: fs.readFileSync(options.keyPath),
      checkServerIdentity: (host, cert) => tls.checkServerIdentity(options.serverName, cert),
      clientId: "devcontroller-watcher",
      protocolVersion: 4,
      reconnectPeriod: RECONNECT_MS,
      resubscribe: false,
    });
    this.client.on("connect", () => this.subscribe());
    this.client.on("message", (topic, data) => {
      const { mac, fields } = entry(topic, data);
      this.log.record("mqtt", mac, fields);
      this.telemetry.record(topic, fields.payload);
    });
    this.client.on("error", (e) => this.report(e.message));
  }

  // Errors repeat at every reconnection attempt while the broker is down: each is told once.
  report(message) {
    if (message === this.lastError) return;
    this.lastError = message;
    process.stderr.write(`controller: mqtt watcher: ${message}\n`);
  }

  subscribe() {
    this.client.subscribe(TOPICS, { qos: 1 }, (error, granted) => {
      if (error || granted.some((g) => g.qos === 128)) {
        this.report(`subscription refused: ${error ? error.message : JSON.stringify(granted)}`);
        return;
      }
      this.lastError = null;
      this.subscriptions += 1;
      this.emit("subscribed");
    });
  }

  // Resolves once the number of subscriptions exceeds `count` (taken before the broker started).
  subscribedAfter(count) {
    if (this.subscriptions > count) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const done = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        this.off("subscribed", done);
        reject(new Error(`mqtt watcher not subscribed after ${SUBSCRIBE_TIMEOUT_MS} ms (${this.lastError})`));
      }, SUBSCRIBE_TIMEOUT_MS);
      this.once("subscribed", done);
    });
  }

  // Publishes with QoS 1: resolves once the broker has it.
  publish(topic, data) {
    if (!this.client.connected) return Promise.reject(new NotConnected("the broker is not connected"));
    return new Promise((resolve, reject) =>
      this.client.publish(topic, data, { qos: 1 }, (error) => (error ? reject(error) : resolve())),
    );
  }

  close() {
    return this.client.endAsync(true);
  }
}

module.exports = { Watcher, NotConnected };
