"use strict";
// The current network the controller keeps per device, as pushed network messages change it.

const test = require("node:test");
const assert = require("node:assert/strict");
const { DeviceNetworks } = require("../socketio/networks");

const MAC = "02:52:58:35:00:01";
const OTHER = "02:52:58:35:00:02";
const desired = { interfaces: { wg0: { if_name: "wg0", listen_port: 51820 } } };
const coldStart = { spec: "v1", msg_id: "cs1", config_id: "c1", gen: 5, desired };

function held(gen = 5) {
  const networks = new DeviceNetworks();
  networks.follow(MAC, "network:cold-start", { ...coldStart, gen });
  return networks;
}

const port = (networks) => networks.get(MAC).desired.interfaces.wg0.listen_port;

test("a cold start sets the device's network, for that device only", () => {
  const networks = new DeviceNetworks();
  assert.equal(networks.get(MAC), null);
  networks.follow(MAC, "network:cold-start", coldStart);
  assert.deepEqual(networks.get(MAC), coldStart);
  assert.equal(networks.get(OTHER), null);
  const next = { spec: "v1", msg_id: "cs2", config_id: "c2", gen: 2, desired: { interfaces: {} } };
  networks.follow(MAC, "network:cold-start", next);
  assert.deepEqual(networks.get(MAC), next);
});

test("a cold start the device would not take leaves the network as it was", () => {
  const networks = held();
  for (const bad of [null, "text", [coldStart], { ...coldStart, gen: "6" }, { ...coldStart, gen: 6.5 },
    { ...coldStart, desired: [] }, { msg_id: "m-1", network: {} }]) {
    assert.match(networks.set(MAC, bad), /must be/);
    networks.follow(MAC, "network:cold-start", bad);
    assert.deepEqual(networks.get(MAC), coldStart);
  }
});

test("an update against the current generation patches the network and moves the generation", () => {
  const networks = held();
  const ops = [{ op: "replace", path: "/interfaces/wg0/listen_port", value: 51821 }];
  networks.follow(MAC, "network:update", { msg_id: "u1", config_id: "c1", from_gen: 5, to_gen: 6, ops });
  assert.deepEqual(networks.get(MAC), {
    spec: "v1", msg_id: "u1", config_id: "c1", gen: 6,
    desired: { interfaces: { wg0: { if_name: "wg0", listen_port: 51821 } } },
  });
  // The message that set the previous network is not changed by the patch.
  assert.equal(coldStart.desired.interfaces.wg0.listen_port, 51820);
});

test("an update with from_gen 0 or less skips the generation check; empty ops only move it", () => {
  const networks = held(12);
  const ops = [{ op: "replace", path: "/interfaces/wg0/listen_port", value: 1 }];
  networks.follow(MAC, "network:update", { msg_id: "u1", from_gen: 0, to_gen: 13, ops });
  assert.deepEqual([networks.get(MAC).gen, port(networks)], [13, 1]);
  networks.follow(MAC, "network:update", { msg_id: "u2", from_gen: -1, to_gen: 14, ops: null });
  assert.deepEqual([networks.get(MAC).gen, port(networks)], [14, 1]);
  networks.follow(MAC, "network:update", { msg_id: "u3", from_gen: 14, to_gen: 15 });
  assert.deepEqual([networks.get(MAC).gen, port(networks), networks.get(MAC).msg_id], [15, 1, "u3"]);
});

test("an update the device would refuse leaves the network as it was", () => {
  const replace = [{ op: "replace", path: "/interfaces/wg0/listen_port", value: 1 }];
  for (const update of [
    { msg_id: "stale", from_gen: 4, to_gen: 7, ops: replace },
    { msg_id: "bad-gen", from_gen: "5", to_gen: 7, ops: replace },
    { msg_id: "missing", from_gen: 5, to_gen: 6, ops: [...replace, { op: "remove", path: "/interfaces/wg1" }] },
    { msg_id: "not-a-patch", from_gen: 5, to_gen: 6, ops: { op: "replace" } },
    { msg_id: "not-an-object", from_gen: 5, to_gen: 6, ops: [{ op: "replace", path: "", value: [] }] },
  ]) {
    const networks = held();
    networks.follow(MAC, "network:update", update);
    assert.deepEqual(networks.get(MAC), coldStart, update.msg_id);
  }
});

test("an update without a network to patch changes nothing", () => {
  const networks = new DeviceNetworks();
  networks.follow(MAC, "network:update", { msg_id: "u1", from_gen: 0, to_gen: 1, ops: [] });
  assert.equal(networks.get(MAC), null);
});

test("a destroy clears the network; other events change nothing", () => {
  const networks = held();
  networks.follow(MAC, "vantra:other", { gen: 1, desired: {} });
  assert.deepEqual(networks.get(MAC), coldStart);
  networks.follow(MAC, "network:destroy", { msg_id: "d1", gen: 8, desired: {} });
  assert.equal(networks.get(MAC), null);
  assert.equal(networks.clear(MAC), false);
});
