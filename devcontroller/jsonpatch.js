"use strict";
// JSON Patch (RFC 6902), so that the controller's copy of a device's network follows the patches
// it sends. Where the RFC leaves room it does as the device does: a negative array index counts
// from the end ("-1" is the last element; for "add", "-1" appends like "-"), "add" never creates
// a missing parent, and "remove", "replace" and "test" of a missing location fail.

const OPS = new Set(["add", "remove", "replace", "move", "copy", "test"]);

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const quote = (text) => JSON.stringify(text);

function parsePointer(text) {
  if (text === "") return [];
  if (!text.startsWith("/")) throw new Error(`invalid JSON pointer ${quote(text)}: must be empty or start with "/"`);
  return text
    .slice(1)
    .split("/")
    .map((token) => {
      if (/~([^01]|$)/.test(token)) {
        throw new Error(`invalid JSON pointer ${quote(text)}: "~" must be followed by 0 or 1`);
      }
      return token.replace(/~1/g, "/").replace(/~0/g, "~");
    });
}

// The position `token` names in an array of `length` elements; `insert` counts the place after
// the last element as a position too.
function arrayIndex(token, length, insert) {
  const positions = insert ? length + 1 : length;
  const outOfRange = new Error(`index out of range (array length ${length})`);
  if (token === "-") {
    if (insert) return length;
    throw outOfRange;
  }
  if (!/^-?(0|[1-9][0-9]*)$/.test(token) || token === "-0") throw new Error(`${quote(token)} is not an array index`);
  const n = Number(token);
  const index = n < 0 ? positions + n : n;
  if (index < 0 || index >= positions) throw outOfRange;
  return index;
}

function child(container, token) {
  if (isObject(container)) {
    if (!Object.hasOwn(container, token)) throw new Error(`${quote(token)} does not exist`);
    return container[token];
  }
  if (Array.isArray(container)) return container[arrayIndex(token, container.length, false)];
  throw new Error(`${quote(token)}: parent is not an object or array`);
}

function walk(doc, tokens) {
  return tokens.reduce(child, doc);
}

// Sets an object member without letting a name such as "__proto__" reach the prototype; an
// existing member keeps its place.
function setMember(object, name, value) {
  Object.defineProperty(object, name, { value, writable: true, enumerable: true, configurable: true });
}

// Each operation returns the document, which only changes identity when the root is replaced.
function add(doc, tokens, value) {
  if (tokens.length === 0) return value;
  const parent = walk(doc, tokens.slice(0, -1));
  const last = tokens[tokens.length - 1];
  if (isObject(parent)) setMember(parent, last, value);
  else if (Array.isArray(parent)) parent.splice(arrayIndex(last, parent.length, true), 0, value);
  else throw new Error("parent is not an object or array");
  return doc;
}

function replace(doc, tokens, value) {
  if (tokens.length === 0) return value;
  const parent = walk(doc, tokens.slice(0, -1));
  const last = tokens[tokens.length - 1];
  child(parent, last);
  if (Array.isArray(parent)) parent[arrayIndex(last, parent.length, false)] = value;
  else setMember(parent, last, value);
  return doc;
}

// Removes the value at `tokens` and returns it.
function take(doc, tokens) {
  if (tokens.length === 0) throw new Error("cannot remove the whole document");
  const parent = walk(doc, tokens.slice(0, -1));
  const last = tokens[tokens.length - 1];
  const value = child(parent, last);
  if (Array.isArray(parent)) parent.splice(arrayIndex(last, parent.length, false), 1);
  else delete parent[last];
  return value;
}

function equal(a, b) {
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => equal(v, b[i]));
  }
  if (isObject(a) && isObject(b)) {
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && equal(a[k], b[k]));
  }
  return a === b;
}

const isPrefix = (a, b) => a.length < b.length && a.every((t, i) => t === b[i]);

function applyOne(doc, op) {
  const path = parsePointer(op.path);
  const from = op.op === "move" || op.op === "copy" ? parsePointer(op.from) : null;
  switch (op.op) {
    case "add":
      return add(doc, path, structuredClone(op.value));
    case "remove":
      take(doc, path);
      return doc;
    case "replace":
      return replace(doc, path, structuredClone(op.value));
    case "move":
      if (isPrefix(from, path)) throw new Error("cannot move a value into one of its own children");
      if (equal(from, path)) {
        walk(doc, from);
        return doc;
      }
      return add(doc, path, take(doc, from));
    case "copy":
      return add(doc, path, structuredClone(walk(doc, from)));
    default:
      if (!equal(walk(doc, path), op.value)) throw new Error("value differs");
      return doc;
  }
}

function checkOperation(op, i) {
  const name = `operation ${i}`;
  if (!isObject(op)) throw new Error(`${name} must be an object`);
  if (!OPS.has(op.op)) throw new Error(`${name}: unknown op ${quote(op.op)}`);
  const members = ["path", ...(op.op === "move" || op.op === "copy" ? ["from"] : [])];
  for (const m of members) {
    if (typeof op[m] !== "string") throw new Error(`${name} (${op.op}): ${quote(m)} is missing or not a string`);
  }
  if (["add", "replace", "test"].includes(op.op) && !Object.hasOwn(op, "value")) {
    throw new Error(`${name} (${op.op}): missing "value"`);
  }
}

// The document that results from applying `patch` (an array of operations) to `doc`; `doc` is
// left as it was. Throws on the first operation that fails, naming it (never its value, which may
// hold keys).
function applyPatch(doc, patch) {
  if (!Array.isArray(patch)) throw new Error("patch must be an array of operations");
  patch.forEach(checkOperation);
  let out = structuredClone(doc);
  for (const op of patch) {
    try {
      out = applyOne(out, op);
    } catch (e) {
      const where =
        op.op === "move" || op.op === "copy" ? `from ${quote(op.from)} to ${quote(op.path)}` : quote(op.path);
      throw new Error(`${op.op} ${where}: ${e.message}`);
    }
  }
  return out;
}

module.exports = { applyPatch };
