"use strict";
// The HTTPS API that devices reach: enrollment, the agent's self-update, firmware images and a
// stand-in for the public IP geolocation service.

const fs = require("fs");
const https = require("https");
const { json } = require("./agent");

// Requests are outside input: bodies beyond this are not read.
const BODY_LIMIT = 64 * 1024;
// Answered to every device as its "latitude,longitude".
const GEOLOCATION = "48.8566,2.3522";

// The body as text, or null when it is larger than BODY_LIMIT (the rest is read and dropped).
function readText(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size <= BODY_LIMIT) chunks.push(c);
    });
    req.on("end", () => resolve(size > BODY_LIMIT ? null : Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function send(res, { status, type, data }) {
  res.writeHead(status, { "content-type": type, "content-length": data.length });
  res.end(data);
}

class ApiServer {
  // options: {host, port, keyPath, certPath, enrollment, agent, firmware, log}
  constructor(options) {
    this.options = options;
    this.server = null;
    this.port = options.port;
  }

  async listen() {
    const { host, keyPath, certPath } = this.options;
    this.server = https.createServer({ key: fs.readFileSync(keyPath), cert: fs.readFileSync(certPath) }, (req, res) =>
      this.handle(req, res).catch((e) => {
        process.stderr.write(`controller: api ${req.method} ${req.url}: ${e.message}\n`);
        if (!res.headersSent) send(res, json(500, { error: "internal error" }));
      }),
    );
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(this.port, host, () => {
        this.server.off("error", reject);
        resolve();
      });
    });
    this.port = this.server.address().port;
  }

  async handle(req, res) {
    const url = new URL(req.url, "https://api");
    const route = `${req.method} ${url.pathname}`;
    if (route === "POST /api/orchestrator/devices/auth") {
      const { status, body } = await this.options.enrollment.answer(await readText(req));
      return send(res, json(status, body));
    }
    if (route === "GET /api/geolocation") {
      // A fixed place, so that routers in tests get a location without asking a public service.
      return send(res, json(200, { ip: req.socket.remoteAddress, loc: GEOLOCATION }));
    }
    const { agent, firmware, log } = this.options;
    const image = /^\/api\/dl\/firmware\/([^/]+)$/.exec(url.pathname);
    if (req.method === "GET" && image) {
      const name = decodeURIComponent(image[1]);
      const status = await firmware.serve(name, res);
      log.record("firmware", null, { name, status });
      return;
    }
    let answer;
    if (route === "GET /api/version") answer = agent.versionAnswer();
    else if (route === "GET /api/dl/agent") answer = await agent.bundleAnswer();
    else if (route === "GET /api/dl/agent.sig") answer = await agent.signatureAnswer();
    else return send(res, json(404, { error: `no route for ${route}` }));
    log.record("agent-update", null, {
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      status: answer.status,
    });
    return send(res, answer);
  }

  close() {
    if (this.server) this.server.close();
  }
}

module.exports = { ApiServer };
