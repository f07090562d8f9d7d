"use strict";
// The dev CA's signing queue: at most `limit` runs at once, the others started in arrival order.

const test = require("node:test");
const assert = require("node:assert/strict");
const { firstComeFirstServed } = require("../ca");

// A task that records its start and ends when finish(i) is called.
function tasks(count) {
  const started = [];
  const finishers = [];
  const fns = Array.from({ length: count }, (_, i) => () => new Promise((resolve, reject) => {
    started.push(i);
    finishers[i] = { resolve, reject };
  }));
  return { started, finishers, fns };
}

const settle = () => new Promise((r) => setImmediate(r));

test("runs at most limit at once and starts the rest in arrival order", async () => {
  const queue = firstComeFirstServed(2);
  const { started, finishers, fns } = tasks(5);
  const results = fns.map((fn) => queue(fn));
  await settle();
  assert.deepEqual(started, [0, 1]);
  finishers[1].resolve("one");
  assert.equal(await results[1], "one");
  await settle();
  assert.deepEqual(started, [0, 1, 2]);
  finishers[0].resolve("zero");
  finishers[2].resolve("two");
  await settle();
  assert.deepEqual(started, [0, 1, 2, 3, 4]);
  finishers[3].resolve("three");
  finishers[4].resolve("four");
  assert.deepEqual(await Promise.all(results), ["zero", "one", "two", "three", "four"]);
});

test("a failed run hands its error to its caller and frees its place", async () => {
  const queue = firstComeFirstServed(1);
  const { started, finishers, fns } = tasks(2);
  const first = queue(fns[0]);
  const second = queue(fns[1]);
  await settle();
  assert.deepEqual(started, [0]);
  finishers[0].reject(new Error("openssl x509 failed"));
  await assert.rejects(first, /openssl x509 failed/);
  await settle();
  assert.deepEqual(started, [0, 1]);
  finishers[1].resolve("cert");
  assert.equal(await second, "cert");
});
