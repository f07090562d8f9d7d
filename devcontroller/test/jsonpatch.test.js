"use strict";
// The controller's JSON Patch applier: the RFC's operations, the device's rules where the RFC
// leaves room, and all-or-nothing failure that leaves the given document untouched.

const test = require("node:test");
const assert = require("node:assert/strict");
const { applyPatch } = require("../jsonpatch");

const network = () => ({
  interfaces: {
    wg0: { if_name: "wg0", listen_port: 51820, addresses: ["10.8.0.1/24", "10.9.0.1/24"], peers: { a: { x: 1 } } },
  },
});

test("add, replace and remove members and elements", () => {
  const doc = network();
  const out = applyPatch(doc, [
    { op: "replace", path: "/interfaces/wg0/listen_port", value: 51821 },
    { op: "add", path: "/interfaces/wg0/peers/b", value: { x: 2 } },
    { op: "remove", path: "/interfaces/wg0/peers/a" },
    { op: "add", path: "/interfaces/wg0/addresses/1", value: "10.7.0.1/24" },
    { op: "add", path: "/interfaces/wg0/addresses/-", value: "10.6.0.1/24" },
    { op: "remove", path: "/interfaces/wg0/addresses/0" },
  ]);
  assert.deepEqual(out.interfaces.wg0, {
    if_name: "wg0",
    listen_port: 51821,
    addresses: ["10.7.0.1/24", "10.9.0.1/24", "10.6.0.1/24"],
    peers: { b: { x: 2 } },
  });
  assert.deepEqual(doc, network());
});

test("a replaced member keeps its place, an added one goes last", () => {
  const out = applyPatch({ a: 1, b: 2 }, [
    { op: "replace", path: "/a", value: 3 },
    { op: "add", path: "/c", value: 4 },
  ]);
  assert.deepEqual(Object.entries(out), [["a", 3], ["b", 2], ["c", 4]]);
});

test("negative indexes count from the end", () => {
  const list = { l: ["a", "b", "c"] };
  assert.deepEqual(applyPatch(list, [{ op: "remove", path: "/l/-1" }]).l, ["a", "b"]);
  assert.deepEqual(applyPatch(list, [{ op: "replace", path: "/l/-3", value: "z" }]).l, ["z", "b", "c"]);
  assert.deepEqual(applyPatch(list, [{ op: "add", path: "/l/-1", value: "d" }]).l, ["a", "b", "c", "d"]);
  assert.deepEqual(applyPatch(list, [{ op: "add", path: "/l/-4", value: "d" }]).l, ["d", "a", "b", "c"]);
  assert.throws(
    () => applyPatch(list, [{ op: "remove", path: "/l/-4" }]),
    /^Error: remove "\/l\/-4": index out of range \(array length 3\)$/,
  );
});

test("move, copy and test", () => {
  const out = applyPatch(network(), [
    { op: "test", path: "/interfaces/wg0/peers", value: { a: { x: 1 } } },
    { op: "copy", from: "/interfaces/wg0", path: "/interfaces/wg1" },
    { op: "move", from: "/interfaces/wg0/peers/a", path: "/interfaces/wg1/peers/c" },
    { op: "replace", path: "/interfaces/wg1/peers/c/x", value: 9 },
    { op: "move", from: "/interfaces/wg1/if_name", path: "/interfaces/wg1/if_name" },
  ]);
  assert.deepEqual(out.interfaces.wg0.peers, {});
  // The copy is a copy: changing it left the original alone.
  assert.deepEqual(out.interfaces.wg1.peers, { a: { x: 1 }, c: { x: 9 } });
  assert.throws(() => applyPatch(network(), [{ op: "test", path: "/interfaces/wg0/listen_port", value: "51820" }]),
    /^Error: test "\/interfaces\/wg0\/listen_port": value differs$/);
  assert.throws(() => applyPatch(network(), [{ op: "move", from: "/interfaces", path: "/interfaces/wg0/x" }]),
    /cannot move a value into one of its own children/);
});

test("pointer escapes", () => {
  const out = applyPatch({ "a/b": { "~c": 1 } }, [{ op: "replace", path: "/a~1b/~0c", value: 2 }]);
  assert.deepEqual(out, { "a/b": { "~c": 2 } });
  assert.throws(() => applyPatch({}, [{ op: "add", path: "/a~2", value: 1 }]), /"~" must be followed by 0 or 1/);
});

test("the whole document can be replaced but not removed", () => {
  assert.deepEqual(applyPatch({ a: 1 }, [{ op: "replace", path: "", value: { b: 2 } }]), { b: 2 });
  assert.throws(() => applyPatch({ a: 1 }, [{ op: "remove", path: "" }]), /cannot remove the whole document/);
});

test("missing locations and parents fail and nothing of the patch takes effect", () => {
  const doc = network();
  const cases = [
    [
      { op: "remove", path: "/interfaces/wg0/peers/nope" },
      /^Error: remove "\/interfaces\/wg0\/peers\/nope": "nope" does not exist$/,
    ],
    [{ op: "replace", path: "/interfaces/wg9/listen_port", value: 1 }, /"wg9" does not exist/],
    [
      { op: "add", path: "/traffic_policies/web", value: {} },
      /^Error: add "\/traffic_policies\/web": "traffic_policies" does not exist$/,
    ],
    [{ op: "add", path: "/interfaces/wg0/listen_port/x", value: 1 }, /parent is not an object or array/],
    [{ op: "add", path: "/interfaces/wg0/addresses/3", value: "x" }, /index out of range \(array length 2\)/],
    [{ op: "add", path: "/interfaces/wg0/addresses/01", value: "x" }, /"01" is not an array index/],
    [{ op: "copy", from: "/nope", path: "/x" }, /^Error: copy from "\/nope" to "\/x": "nope" does not exist$/],
  ];
  for (const [failing, error] of cases) {
    const patch = [{ op: "replace", path: "/interfaces/wg0/listen_port", value: 1 }, failing];
    assert.throws(() => applyPatch(doc, patch), error);
  }
  assert.deepEqual(doc, network());
});

test("malformed patches are refused before anything is applied", () => {
  assert.throws(() => applyPatch({}, { op: "add" }), /patch must be an array of operations/);
  assert.throws(() => applyPatch({}, [{ op: "append", path: "/a" }]), /operation 0: unknown op "append"/);
  assert.throws(() => applyPatch({}, [{ op: "add", path: "/a", value: 1 }, { op: "add", path: "/b" }]),
    /operation 1 \(add\): missing "value"/);
  assert.throws(
    () => applyPatch({}, [{ op: "move", path: "/a" }]),
    /operation 0 \(move\): "from" is missing or not a string/,
  );
  assert.throws(() => applyPatch({}, [{ op: "add", path: "a", value: 1 }]), /must be empty or start with "\/"/);
});

test("a member named __proto__ is an ordinary member", () => {
  const out = applyPatch({}, [{ op: "add", path: "/__proto__", value: { polluted: true } }]);
  assert.equal(Object.getPrototypeOf(out), Object.prototype);
  assert.deepEqual(JSON.parse(JSON.stringify(out)), JSON.parse('{"__proto__": {"polluted": true}}'));
  assert.deepEqual(Object.keys(applyPatch(out, [{ op: "remove", path: "/__proto__" }])), []);
});
