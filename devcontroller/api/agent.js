"use strict";
// The agent's self-update as the controller serves it: the version document and the bundle,
// both set by tests through the control API.

const fs = require("fs/promises");

class AgentUpdate {
  constructor() {
    this.version = null;
    this.bundlePath = null;
  }

  // {"version": any JSON value, "bundle_path": FILE}; a member that is null or absent clears it.
  async set(body) {
    if (body === null || typeof body !== "object" || Array.isArray(body)) {
      return [400, { error: 'body must be {"version": JSON, "bundle_path": FILE}' }];
    }
    const { version = null, bundle_path: bundlePath = null } = body;
    if (bundlePath !== null) {
      const stat = typeof bundlePath === "string" ? await fs.stat(bundlePath).catch(() => null) : null;
      if (!stat || !stat.isFile()) return [400, { error: `bundle_path ${JSON.stringify(bundlePath)} is not a file` }];
    }
    this.version = version;
    this.bundlePath = bundlePath;
    return [200, { version, bundle_path: bundlePath }];
  }

  // Answers of GET /api/version and GET /api/dl/agent: {status, type, data (Buffer)}.
  versionAnswer() {
    if (this.version === null) return json(404, { error: "no version set" });
    return json(200, this.version);
  }

  async bundleAnswer() {
    if (this.bundlePath === null) return json(404, { error: "no bundle set" });
    return { status: 200, type: "application/octet-stream", data: await fs.readFile(this.bundlePath) };
  }
}

function json(status, value) {
  return { status, type: "application/json", data: Buffer.from(JSON.stringify(value)) };
}

module.exports = { AgentUpdate, json };
