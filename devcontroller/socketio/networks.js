"use strict";
// The network the controller wants on each device (by MAC address), kept as the cold start that
// would deliver it: {spec, msg_id, config_id, gen, desired}, msg_id being that of the message
// that last changed it. A device holds its network in memory only, so it gets this one again on
// every connection; that also makes up for an acknowledgement lost with a dying connection.
//
// Pushed network messages change it as the device takes them: a cold start replaces it, an
// update patches it when it is against its generation (or against none: from_gen 0 or less), a destroy
// clears it. A message the device would refuse leaves it as it was.

const { applyPatch } = require("../jsonpatch");

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// Why a cold start cannot be kept, or null when it can.
function coldStartProblem(message) {
  if (!isObject(message)) return "a cold start must be an object";
  if (!Number.isInteger(message.gen)) return '"gen" must be an integer';
  if (!isObject(message.desired)) return '"desired" must be an object';
  return null;
}

class DeviceNetworks {
  constructor() {
    this.held = new Map(); // MAC -> cold start message; replaced, never changed in place
  }

  get(mac) {
    return this.held.get(mac) || null;
  }

  // Keeps `message` as the device's network; returns why it cannot, or null.
  set(mac, message) {
    const problem = coldStartProblem(message);
    if (!problem) this.held.set(mac, message);
    return problem;
  }

  clear(mac) {
    return this.held.delete(mac);
  }

  // Follows a network message sent to the device (`message`: its first argument).
  follow(mac, event, message) {
    if (event === "network:cold-start") this.set(mac, message);
    else if (event === "network:update") this.update(mac, message);
    else if (event === "network:destroy") this.clear(mac);
  }

  update(mac, patch) {
    const held = this.held.get(mac);
    if (!held || !isObject(patch)) return;
    const from = patch.from_gen ?? 0;
    const to = patch.to_gen ?? 0;
    if (!Number.isInteger(from) || !Number.isInteger(to) || (from > 0 && from !== held.gen)) return;
    let desired = held.desired;
    if (patch.ops !== undefined && patch.ops !== null) {
      try {
        desired = applyPatch(desired, patch.ops);
      } catch {
        return;
      }
    }
    if (!isObject(desired)) return;
    const config_id = patch.config_id ?? held.config_id;
    this.held.set(mac, { ...held, msg_id: patch.msg_id, config_id, gen: to, desired });
  }
}

module.exports = { DeviceNetworks };
