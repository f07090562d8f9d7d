"use strict";
// Firmware images served to devices: set through the control API, streamed by base name.

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { FirmwareImages } = require("../api/firmware");

// A loopback server answering every request the way the HTTPS API answers /api/dl/firmware/NAME.
async function serving(firmware) {
  const server = http.createServer((req, res) =>
    server.answers.push(firmware.serve(decodeURIComponent(req.url.slice(1)), res)),
  );
  server.answers = []; // what serve returned, per request
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

function get(server, name) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    http
      .get({ host: "127.0.0.1", port: server.address().port, path: "/" + encodeURIComponent(name) }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks), ms: Date.now() - started }));
      })
      .on("error", reject);
  });
}

function imageFile(name, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "firmware-test-"));
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

test("serves the whole image under its base name and 404 for any other name", async () => {
  const firmware = new FirmwareImages();
  const bytes = crypto.randomBytes(3 * 1024 * 1024 + 17);
  const file = imageFile("openwrt-sysupgrade.bin", bytes);
  assert.deepEqual(await firmware.set({ path: file }), [
    200,
    { name: "openwrt-sysupgrade.bin", path: file, delay_ms: 0, url_path: "/api/dl/firmware/openwrt-sysupgrade.bin" },
  ]);
  const server = await serving(firmware);
  try {
    const served = await get(server, "openwrt-sysupgrade.bin");
    assert.equal(served.status, 200);
    assert.ok(served.body.equals(bytes));
    const unknown = await get(server, "other.bin");
    assert.equal(unknown.status, 404);
    assert.deepEqual(JSON.parse(unknown.body), { error: "no firmware image other.bin" });
  } finally {
    server.close();
  }
});

test("answers delay_ms later, and a later image of the same name replaces the first", async () => {
  const firmware = new FirmwareImages();
  await firmware.set({ path: imageFile("fw.bin", "first"), delay_ms: 10000 });
  assert.equal((await firmware.set({ path: imageFile("fw.bin", "second"), delay_ms: 300 }))[0], 200);
  const server = await serving(firmware);
  try {
    const served = await get(server, "fw.bin");
    assert.equal(served.body.toString(), "second");
    assert.ok(served.ms >= 290, `answered after ${served.ms} ms`);
  } finally {
    server.close();
  }
});

test("a device that left before the delayed answer gets nothing", async () => {
  const firmware = new FirmwareImages();
  await firmware.set({ path: imageFile("late.bin", "late"), delay_ms: 300 });
  const server = await serving(firmware);
  try {
    const req = http.get({ host: "127.0.0.1", port: server.address().port, path: "/late.bin" });
    req.on("error", () => {});
    await new Promise((resolve) => setTimeout(resolve, 50));
    req.destroy();
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(await server.answers[0], null);
    assert.equal((await get(server, "late.bin")).status, 200);
    assert.equal(await server.answers[1], 200);
  } finally {
    server.close();
  }
});

test("refuses what is not a file or not a delay", async () => {
  const firmware = new FirmwareImages();
  const file = imageFile("ok.bin", "x");
  const cases = [
    [null, 'body must be {"path": FILE, "delay_ms": N}'],
    [[file], 'body must be {"path": FILE, "delay_ms": N}'],
    [{}, "path undefined is not a file"],
    [{ path: path.dirname(file) }, `path ${JSON.stringify(path.dirname(file))} is not a file`],
    [{ path: file + ".missing" }, `path ${JSON.stringify(file + ".missing")} is not a file`],
    [{ path: file, delay_ms: -1 }, "delay_ms must be an integer >= 0"],
    [{ path: file, delay_ms: "5" }, "delay_ms must be an integer >= 0"],
  ];
  for (const [body, error] of cases) assert.deepEqual(await firmware.set(body), [400, { error }], JSON.stringify(body));
  assert.equal(firmware.images.size, 0);
});
