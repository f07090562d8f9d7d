"use strict";
// The agent's self-update as the controller serves it: the version document, the bundle and its
// detached signature, all set by tests through the control API.

const fs = require("fs/promises");

const FILES = ["bundle_path", "signature_path"];

class AgentUpdate {
  constructor() {
    this.set({});
  }

  // {"version": any JSON value, "bundle_path": FILE, "signature_path": FILE,
  //  "version_after_download": any JSON value}; a member that is null or absent clears it.
  // version_after_download, when set, is the version document once the bundle was downloaded:
  // a controller that has moved on, so that an agent restarted by its update is up to date.
  async set(body) {
    if (body === null || typeof body !== "object" || Array.isArray(body)) {
      return [400, { error: 'body must be {"version": JSON, "bundle_path": FILE, "signature_path": FILE, "version_after_download": JSON}' }];
    }
    for (const member of FILES) {
      const path = body[member] ?? null;
      if (path === null) continue;
      const stat = typeof path === "string" ? await fs.stat(path).catch(() => null) : null;
      if (!stat || !stat.isFile()) return [400, { error: `${member} ${JSON.stringify(path)} is not a file` }];
    }
    const setting = {
      version: body.version ?? null,
      bundle_path: body.bundle_path ?? null,
      signature_path: body.signature_path ?? null,
      version_after_download: body.version_after_download ?? null,
    };
    this.setting = setting;
    this.downloaded = false;
    return [200, setting];
  }

  // Answers of GET /api/version, /api/dl/agent and /api/dl/agent.sig: {status, type, data (Buffer)}.
  versionAnswer() {
    const { version, version_after_download: after } = this.setting;
    if (this.downloaded && after !== null) return json(200, after);
    if (version === null) return json(404, { error: "no version set" });
    return json(200, version);
  }

  async bundleAnswer() {
    const answer = await fileAnswer(this.setting.bundle_path, "no bundle set");
    if (answer.status === 200) this.downloaded = true;
    return answer;
  }

  signatureAnswer() {
    return fileAnswer(this.setting.signature_path, "no signature set");
  }
}

async function fileAnswer(path, missing) {
  if (path === null) return json(404, { error: missing });
  return { status: 200, type: "application/octet-stream", data: await fs.readFile(path) };
}

function json(status, value) {
  return { status, type: "application/json", data: Buffer.from(JSON.stringify(value)) };
}

module.exports = { AgentUpdate, json };
