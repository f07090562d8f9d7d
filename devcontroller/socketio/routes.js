"use strict";
// Loopback HTTP control API of the Socket.IO service, for tests and people (JSON in and out).

const http = require("http");
const net = require("net");

const ROUTES = [
  ["GET", /^\/devices$/, (s) => [200, s.listDevices()]],
  ["GET", /^\/log$/, (s, m, body, query) => [200, s.entriesSince(Number(query.get("since") || 0))]],
  ["PUT", /^\/allowed$/, (s, m, body) => setAllowed(s, body)],
  [
    "POST",
    /^\/devices\/([^/]+)\/events\/([^/]+)$/,
    (s, m, body) => pushed(s.push(m[1], m[2], body === undefined ? [] : [body], false)),
  ],
  ["POST", /^\/devices\/([^/]+)\/emit$/, (s, m, body) => emit(s, m[1], body)],
  ["POST", /^\/devices\/([^/]+)\/disconnect$/, (s, m) => [200, { disconnected: s.disconnect(m[1]) }]],
  ["POST", /^\/devices\/([^/]+)\/stop-pinging$/, (s, m) => [200, { devices: s.stopPinging(m[1]) }]],
  ["POST", /^\/restart$/, async (s, m, body) => {
    await s.restart(Number((body && body.down_ms) || 0));
    return [200, { restarted: true, port: s.port }];
  }],
];

function pushed(count) {
  return count ? [200, { delivered: count }] : [404, { error: "device not connected", delivered: 0 }];
}

function emit(service, mac, body) {
  if (!body || typeof body.event !== "string" || (body.args !== undefined && !Array.isArray(body.args))) {
    return [400, { error: 'body must be {"event": name, "args": [...], "ack": bool}' }];
  }
  return pushed(service.push(mac, body.event, body.args || [], body.ack === true));
}

function setAllowed(service, body) {
  const valid = (d) => d && typeof d.tenant_id === "string" && typeof d.mac_address === "string";
  if (body !== null && !(Array.isArray(body) && body.every(valid))) {
    return [400, { error: 'body must be null or [{"tenant_id": .., "mac_address": ..}, ...]' }];
  }
  service.allowed = body;
  return [200, { allowed: body }];
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8").trim();
      if (text === "") return resolve(undefined);
      try {
        resolve(JSON.parse(text));
      } catch (e) {
        reject(e);
      }
    });
    req.on("error", reject);
  });
}

async function handle(service, req, res) {
  const url = new URL(req.url, "http://control");
  let status = 404;
  let reply = { error: `no route for ${req.method} ${url.pathname}` };
  try {
    for (const [method, pattern, fn] of ROUTES) {
      const m = url.pathname.match(pattern);
      if (!m || method !== req.method) continue;
      const params = m.map((p, i) => (i ? decodeURIComponent(p) : p));
      [status, reply] = await fn(service, params, await readBody(req), url.searchParams);
      break;
    }
  } catch (e) {
    status = e instanceof SyntaxError ? 400 : 500;
    reply = { error: e.message };
  }
  const text = JSON.stringify(reply) + "\n";
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

async function startControl(service, host, port) {
  if (!((net.isIPv4(host) && host.startsWith("127.")) || host === "::1")) {
    throw new Error(`control API listens on loopback only, not ${host}`);
  }
  const server = http.createServer((req, res) => handle(service, req, res));
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  return server;
}

module.exports = { startControl };
