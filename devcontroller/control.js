"use strict";
// Loopback HTTP control API of the dev controller, for tests and people (JSON in and out). Each
// part of the controller hands in its routes: [METHOD, path pattern, (params, body, query) =>
// [status, reply]], params being the pattern's URL-decoded groups.

const http = require("http");
const net = require("net");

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

async function handle(routes, req, res) {
  const url = new URL(req.url, "http://control");
  let status = 404;
  let reply = { error: `no route for ${req.method} ${url.pathname}` };
  try {
    for (const [method, pattern, fn] of routes) {
      const m = url.pathname.match(pattern);
      if (!m || method !== req.method) continue;
      const params = m.slice(1).map((p) => decodeURIComponent(p));
      [status, reply] = await fn(params, await readBody(req), url.searchParams);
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

function isLoopback(host) {
  return (net.isIPv4(host) && host.startsWith("127.")) || host === "::1";
}

async function startControl(routes, host, port) {
  if (!isLoopback(host)) throw new Error(`control API listens on loopback only, not ${host}`);
  const server = http.createServer((req, res) => handle(routes, req, res));
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  return server;
}

module.exports = { startControl };
