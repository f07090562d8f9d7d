"use strict";
// Control API routes of the MQTT side: publishing to a device, the watcher's subscriptions and,
// for the broker the controller runs itself, stopping, starting and restarting it.

const { NotConnected } = require("./watcher");

// Starts the broker and waits until the watcher is subscribed to it again, so that nothing a
// device publishes after this resolves escapes the log.
async function startWatched(broker, watcher) {
  const count = watcher.subscriptions;
  await broker.start();
  await watcher.subscribedAfter(count);
}

async function publish(watcher, mac, body) {
  const usage = 'body must be {"topic": KIND/TENANT/MAC/NAME, "payload": JSON value or text, "raw": bool}';
  if (!body || typeof body.topic !== "string" || !("payload" in body) || !["undefined", "boolean"].includes(typeof body.raw)) {
    return [400, { error: usage }];
  }
  if (body.topic.split("/")[2] !== mac) return [400, { error: `topic ${body.topic} is not one of device ${mac}` }];
  if (body.raw && typeof body.payload !== "string") return [400, { error: "a raw payload is a string" }];
  const data = body.raw ? body.payload : JSON.stringify(body.payload);
  try {
    await watcher.publish(body.topic, data);
  } catch (e) {
    return [e instanceof NotConnected ? 503 : 400, { error: e.message }];
  }
  return [200, { published: body.topic, bytes: Buffer.byteLength(data) }];
}

// broker: null for a broker run by someone else.
function routes(broker, watcher) {
  const watching = [
    ["POST", /^\/devices\/([^/]+)\/mqtt$/, ([mac], body) => publish(watcher, mac, body)],
    ["GET", /^\/broker\/watcher$/, () => [200, { subscriptions: watcher.subscriptions }]],
  ];
  if (!broker) return watching;
  const running = () => [200, { running: broker.running, port: broker.port }];
  return [
    ...watching,
    ["POST", /^\/broker\/restart$/, async (params, body) => {
      await broker.stop();
      await new Promise((r) => setTimeout(r, Number((body && body.down_ms) || 0)));
      await startWatched(broker, watcher);
      return running();
    }],
    ["POST", /^\/broker\/stop$/, async () => {
      await broker.stop();
      return running();
    }],
    ["POST", /^\/broker\/start$/, async () => {
      await startWatched(broker, watcher);
      return running();
    }],
  ];
}

module.exports = { routes };
