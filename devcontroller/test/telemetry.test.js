"use strict";
// The latest telemetry per device and topic.

const test = require("node:test");
const assert = require("node:assert/strict");
const { Telemetry } = require("../mqtt/telemetry");

const MAC = "02:52:58:35:00:01";

test("keeps the last payload of each data topic, per device, in name order", () => {
  const telemetry = new Telemetry();
  telemetry.record(`data/t/${MAC}/resources`, { n: 1 });
  telemetry.record(`data/t/${MAC}/heartbeat`, { n: 1 });
  telemetry.record(`data/t/${MAC}/heartbeat`, { n: 2 });
  telemetry.record("data/t/02:52:58:35:00:02/heartbeat", { n: 9 });
  const latest = telemetry.of(MAC);
  assert.deepEqual(Object.keys(latest), ["heartbeat", "resources"]);
  assert.deepEqual(latest.heartbeat.payload, { n: 2 });
  assert.equal(latest.heartbeat.topic, `data/t/${MAC}/heartbeat`);
  assert.ok(!Number.isNaN(Date.parse(latest.heartbeat.time)));
});

test("the overlay data topic names the device before the tenant", () => {
  const telemetry = new Telemetry();
  telemetry.record(`data/${MAC}/t/vantra_data`, { peers: [] });
  assert.deepEqual(Object.keys(telemetry.of(MAC)), ["vantra_data"]);
  assert.deepEqual(telemetry.of("t"), {});
});

test("commands, their answers and topics without a device are not telemetry", () => {
  const telemetry = new Telemetry();
  telemetry.record(`cmd/t/${MAC}/actions`, { action: "reboot" });
  telemetry.record(`control/t/${MAC}/config_request`, { initial_request: true });
  telemetry.record("device-offline", { mac: MAC });
  telemetry.record("data/t", {});
  assert.deepEqual(telemetry.of(MAC), {});
});
