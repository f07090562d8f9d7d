"use strict";
// Device enrollment: a device posts {"mac_address", "csr"} (csr: base64 of a PEM certificate
// request) and gets a client certificate signed by the dev CA, its tenant and the probing
// servers (MQTT brokers) to use. Tests switch failure modes on through the control API.

const { RequestError } = require("../ca");

const ENROLLED = 4002;
const REFUSED = 4001;
const MAC = /^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$/;

// Failure modes: member -> check of its value (null or absent clears it).
const FAULTS = {
  unauthorized: (v) => Number.isInteger(v) && v >= 0, // the next N requests get HTTP 401
  code: Number.isInteger, // this code instead of 4002 on success
  code_as_text: (v) => typeof v === "boolean", // "code" as a string
  missing: (v) => Array.isArray(v) && v.every((f) => typeof f === "string"), // fields left out of entries
  delay_ms: (v) => Number.isInteger(v) && v >= 0, // answer this much later
};

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function base64(text) {
  return Buffer.from(text, "utf8").toString("base64");
}

class Enrollment {
  // options: {ca: DevCA, tenant, brokerHost (or null), log: EventLog}
  constructor(options) {
    this.ca = options.ca;
    this.tenant = options.tenant;
    this.brokerHost = options.brokerHost;
    this.log = options.log;
    this.faults = {};
    this.servers = null; // null: the default list
  }

  defaultServers() {
    return this.brokerHost ? [{ probeip: this.brokerHost, crt: true, ca: true, priority: 1 }] : [];
  }

  setFaults(body) {
    if (!isObject(body)) return [400, { error: "body must be a JSON object of faults" }];
    const faults = {};
    for (const [name, value] of Object.entries(body)) {
      if (!(name in FAULTS)) return [400, { error: `unknown fault ${name}; known: ${Object.keys(FAULTS).join(", ")}` }];
      if (value === null) continue;
      if (!FAULTS[name](value)) return [400, { error: `bad value for ${name}: ${JSON.stringify(value)}` }];
      faults[name] = value;
    }
    this.faults = faults;
    return [200, { faults }];
  }

  setProbingServers(body) {
    if (body !== null && !(Array.isArray(body) && body.every(isObject))) {
      return [400, { error: "body must be null (the default list) or an array of objects" }];
    }
    this.servers = body;
    return [200, { probing_servers: this.servers || this.defaultServers() }];
  }

  // Answers one request body (text, or null when it was too large): {status, body}, logged.
  async answer(text) {
    const reply = await this.decide(text);
    if (this.faults.delay_ms) await new Promise((r) => setTimeout(r, this.faults.delay_ms));
    const { status, body, outcome, mac } = reply;
    this.log.record("enroll", mac, { status, code: body.code, outcome, message: body.message });
    return reply;
  }

  async decide(text) {
    let request = null;
    try {
      request = JSON.parse(text);
    } catch {
      // not JSON: refused below
    }
    const mac = isObject(request) && typeof request.mac_address === "string" ? request.mac_address : null;
    if (this.faults.unauthorized > 0) {
      this.faults.unauthorized -= 1;
      return { mac, status: 401, outcome: "unauthorized", body: { message: "device not authorised" } };
    }
    try {
      if (!isObject(request)) {
        throw new RequestError(text === null ? "body is too large" : "body is not a JSON object");
      }
      if (mac === null || !MAC.test(mac)) throw new RequestError("mac_address must be six colon-separated hex pairs");
      if (typeof request.csr !== "string" || request.csr === "") throw new RequestError("csr is missing");
      const cert = await this.ca.signRequest(Buffer.from(request.csr, "base64").toString("utf8"), mac);
      const body = { code: this.faults.code ?? ENROLLED, tenantId: this.tenant, probingServers: this.entries(cert) };
      return { mac, status: 200, outcome: "issued", body: this.coded(body) };
    } catch (e) {
      if (e instanceof RequestError) {
        return { mac, status: 200, outcome: "refused", body: this.coded({ code: REFUSED, message: e.message }) };
      }
      process.stderr.write(`controller: enrollment of ${mac}: ${e.message}\n`);
      return { mac, status: 500, outcome: "error", body: { message: "internal error" } };
    }
  }

  coded(body) {
    if (this.faults.code_as_text) body.code = String(body.code);
    return body;
  }

  // The probing-server entries for a device: crt/ca given as true become the device's
  // certificate and the CA (base64 of the PEM files); fields named by the "missing" fault go.
  entries(certPem) {
    const missing = this.faults.missing || [];
    return (this.servers || this.defaultServers()).map((server) => {
      const entry = { ...server };
      if (entry.crt === true) entry.crt = base64(certPem);
      if (entry.ca === true) entry.ca = base64(this.ca.pem);
      for (const field of missing) delete entry[field];
      return entry;
    });
  }
}

module.exports = { Enrollment };
