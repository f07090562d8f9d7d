"use strict";
// Firmware images the controller serves to devices, each set by tests through the control API
// and served under its file's base name.

const fs = require("fs");
const path = require("path");
const { json } = require("./agent");

class FirmwareImages {
  constructor() {
    this.images = new Map(); // name -> {path, delayMs}
  }

  // {"path": FILE, "delay_ms": N (optional, default 0)}: FILE is served at
  // GET /api/dl/firmware/<base name of FILE>, answered N ms after the request; a later image of the
  // same name replaces it.
  async set(body) {
    if (body === null || typeof body !== "object" || Array.isArray(body)) {
      return [400, { error: 'body must be {"path": FILE, "delay_ms": N}' }];
    }
    const { path: file, delay_ms: delayMs = 0 } = body;
    const stat = typeof file === "string" ? await fs.promises.stat(file).catch(() => null) : null;
    if (!stat || !stat.isFile()) return [400, { error: `path ${JSON.stringify(file)} is not a file` }];
    if (!Number.isInteger(delayMs) || delayMs < 0) return [400, { error: "delay_ms must be an integer >= 0" }];
    const name = path.basename(file);
    this.images.set(name, { path: file, delayMs });
    return [200, { name, path: file, delay_ms: delayMs, url_path: `/api/dl/firmware/${encodeURIComponent(name)}` }];
  }

  // Answers GET /api/dl/firmware/NAME on res, the file streamed (an image may be larger than what
  // is worth holding in memory); returns the status sent, or null when the device left before it.
  async serve(name, res) {
    const image = this.images.get(name);
    if (!image) return sendJson(res, json(404, { error: `no firmware image ${name}` }));
    let gone = false;
    res.on("close", () => {
      gone = true;
    });
    if (image.delayMs) await new Promise((resolve) => setTimeout(resolve, image.delayMs));
    if (gone) return null;
    const { size } = await fs.promises.stat(image.path);
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": size });
    await new Promise((resolve) => {
      const stream = fs.createReadStream(image.path);
      stream.on("error", () => res.destroy());
      res.on("close", () => {
        stream.destroy();
        resolve();
      });
      stream.pipe(res);
    });
    return 200;
  }
}

function sendJson(res, { status, type, data }) {
  res.writeHead(status, { "content-type": type, "content-length": data.length });
  res.end(data);
  return status;
}

module.exports = { FirmwareImages };
