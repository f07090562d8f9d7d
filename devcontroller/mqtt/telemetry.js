"use strict";
// The latest telemetry of each device: per "data" topic the device published on, the last
// payload and when it arrived. The event log holds every message; this answers "what does the
// controller know about this router now" without reading through it.

// The device a KIND/TENANT/MAC[/NAME...] topic belongs to, except that the overlay data topic
// names the device first (data/MAC/TENANT/vantra_data); undefined for a topic of fewer levels.
function topicDevice(topic) {
  const levels = topic.split("/");
  if (levels.length < 3) return undefined;
  return levels.length === 4 && levels[0] === "data" && levels[3] === "vantra_data" ? levels[1] : levels[2];
}

class Telemetry {
  constructor() {
    this.devices = new Map(); // MAC -> Map(name -> {topic, time, payload})
  }

  // topic: data/TENANT/MAC/NAME (other families are commands and their answers, not telemetry).
  record(topic, payload) {
    const [family, , , name] = topic.split("/");
    const mac = topicDevice(topic);
    if (family !== "data" || !mac || !name) return;
    if (!this.devices.has(mac)) this.devices.set(mac, new Map());
    this.devices.get(mac).set(name, { topic, time: new Date().toISOString(), payload });
  }

  // {NAME: {topic, time, payload}, ...} in name order; {} for a device that sent nothing.
  of(mac) {
    const topics = this.devices.get(mac) || new Map();
    return Object.fromEntries([...topics.entries()].sort(([a], [b]) => a.localeCompare(b)));
  }
}

function routes(telemetry) {
  return [["GET", /^\/devices\/([^/]+)\/telemetry$/, ([mac]) => [200, telemetry.of(mac)]]];
}

module.exports = { Telemetry, routes, topicDevice };
