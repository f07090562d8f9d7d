"use strict";
// The dev CA: one CA issues the HTTPS API's and the broker's certificates, the watcher's client
// certificate and every device certificate, and is the "ca" handed to devices. Node's crypto
// cannot sign certificate requests, so all of it runs the openssl CLI, always with an argument
// array: request data never reaches a command line, only files in the state directory.

const crypto = require("crypto");
const { execFile } = require("child_process");
const fs = require("fs/promises");
const net = require("net");
const os = require("os");
const path = require("path");

const CA_DAYS = 3650;
const LEAF_DAYS = 365;

// Extensions of each kind of certificate (an openssl config section).
const CA_EXTENSIONS = [
  "basicConstraints = critical, CA:TRUE",
  "keyUsage = critical, keyCertSign, cRLSign",
  "subjectKeyIdentifier = hash",
];
const LEAF_EXTENSIONS = [
  "basicConstraints = critical, CA:FALSE",
  "keyUsage = critical, digitalSignature",
  "subjectKeyIdentifier = hash",
  "authorityKeyIdentifier = keyid",
];
const CLIENT_EXTENSIONS = [...LEAF_EXTENSIONS, "extendedKeyUsage = clientAuth"];

function serverExtensions(name) {
  return [...LEAF_EXTENSIONS, "extendedKeyUsage = serverAuth", `subjectAltName = ${subjectAltName(name)}`];
}

function subjectAltName(name) {
  if (net.isIP(name)) return `IP:${name}`;
  if (/^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$/.test(name)) return `DNS:${name}`;
  throw new Error(`${name} is neither an IP address nor a host name`);
}

// A request from a device that cannot be signed; its message goes back to the device.
class RequestError extends Error {}

function openssl(args) {
  return new Promise((resolve, reject) => {
    execFile("openssl", args, { encoding: "utf8" }, (error, stdout, stderr) => {
      if (error) reject(new Error(`openssl ${args[0]} failed: ${(stderr || error.message).trim()}`));
      else resolve({ stdout, stderr });
    });
  });
}

// Runs the async functions given to it at most `limit` at once, the others waiting in order of
// arrival.
function firstComeFirstServed(limit) {
  let running = 0;
  const waiting = [];
  const next = () => {
    if (running >= limit || waiting.length === 0) return;
    running += 1;
    const { fn, resolve, reject } = waiting.shift();
    fn().then(resolve, reject).finally(() => {
      running -= 1;
      next();
    });
  };
  return (fn) => new Promise((resolve, reject) => {
    waiting.push({ fn, resolve, reject });
    next();
  });
}

// The common names of a subject printed by `openssl ... -subject -nameopt RFC2253`.
function commonNames(subjectLine) {
  const subject = subjectLine.trim().replace(/^subject=/, "");
  return subject
    .split(/(?<!\\),/)
    .filter((rdn) => rdn.startsWith("CN="))
    .map((rdn) => rdn.slice(3));
}

async function exists(file) {
  try {
    await fs.access(file);
    return true;
  } catch {
    return false;
  }
}

class DevCA {
  constructor(dir) {
    this.dir = dir;
    this.keyPath = path.join(dir, "ca.key");
    this.certPath = path.join(dir, "ca.crt");
    this.pem = null;
    // One device request signed per CPU at once, the rest queued: a fleet enrolling together then
    // gets its first certificates at once, within the devices' request time-out, instead of every
    // request slowing down alike until all of them time out.
    this.signing = firstComeFirstServed(os.availableParallelism());
  }

  // The CA of the state directory, made there when it has none.
  static async open(dir) {
    const ca = new DevCA(dir);
    const [key, cert] = await Promise.all([exists(ca.keyPath), exists(ca.certPath)]);
    if (key !== cert) throw new Error(`${dir} holds only one of ca.key and ca.crt`);
    if (!key) await ca.create();
    ca.pem = await fs.readFile(ca.certPath, "utf8");
    return ca;
  }

  async create() {
    await openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", this.keyPath]);
    await this.inTemp(async (tmp) => {
      const config = await this.configFile(tmp, CA_EXTENSIONS);
      await openssl(["req", "-x509", "-new", "-key", this.keyPath, "-subj", "/CN=orso dev CA", "-sha256",
        "-days", String(CA_DAYS), "-config", config, "-extensions", "ext", "-out", this.certPath]);
    });
  }

  // Runs fn with a fresh directory under the state directory, removed afterwards.
  async inTemp(fn) {
    const tmp = await fs.mkdtemp(path.join(this.dir, "tmp-"));
    try {
      return await fn(tmp);
    } finally {
      await fs.rm(tmp, { recursive: true, force: true });
    }
  }

  // An openssl config whose section "ext" holds the extensions (req also wants a name section).
  async configFile(tmp, extensions) {
    const file = path.join(tmp, "openssl.cnf");
    await fs.writeFile(file, ["[req]", "distinguished_name = dn", "[dn]", "[ext]", ...extensions, ""].join("\n"));
    return file;
  }

  async sign(tmp, requestPath, certPath, extensions) {
    const config = await this.configFile(tmp, extensions);
    // A random positive 128-bit serial: no serial file to keep, and no two certificates alike.
    const serial = crypto.randomBytes(16);
    serial[0] &= 0x7f;
    await openssl(["x509", "-req", "-in", requestPath, "-CA", this.certPath, "-CAkey", this.keyPath,
      "-set_serial", `0x${serial.toString("hex")}`, "-sha256", "-days", String(LEAF_DAYS),
      "-extfile", config, "-extensions", "ext", "-out", certPath]);
  }

  // A fresh key and certificate NAME.key / NAME.crt in the state directory.
  async issue(name, commonName, extensions) {
    const keyPath = path.join(this.dir, `${name}.key`);
    const certPath = path.join(this.dir, `${name}.crt`);
    await fs.rm(keyPath, { force: true });
    await openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", keyPath]);
    await this.inTemp(async (tmp) => {
      const request = path.join(tmp, "request.pem");
      await openssl(["req", "-new", "-key", keyPath, "-subj", `/CN=${commonName}`, "-sha256", "-out", request]);
      await this.sign(tmp, request, certPath, extensions);
    });
    return { keyPath, certPath };
  }

  // A server certificate for a host name or address (its subjectAltName).
  issueServer(name, host) {
    return this.issue(name, host, serverExtensions(host));
  }

  issueClient(name, commonName) {
    return this.issue(name, commonName, CLIENT_EXTENSIONS);
  }

  // Signs a device's certificate request (PEM text) after checking its signature and that its
  // subject's one common name is the device's MAC address; returns the certificate's PEM text.
  // Throws RequestError for a request that is not acceptable.
  signRequest(requestPem, mac) {
    return this.signing(() => this.inTemp(async (tmp) => {
      const request = path.join(tmp, "request.pem");
      const cert = path.join(tmp, "cert.pem");
      await fs.writeFile(request, requestPem);
      let checked;
      try {
        checked = await openssl(["req", "-in", request, "-noout", "-verify", "-subject", "-nameopt", "RFC2253"]);
      } catch {
        throw new RequestError("csr is not a PEM certificate request");
      }
      // openssl exits 0 whether or not the signature verifies: only its text tells.
      if (!/verify OK/.test(checked.stderr)) throw new RequestError("csr signature does not verify");
      const names = commonNames(checked.stdout);
      if (names.length !== 1 || names[0] !== mac) {
        throw new RequestError(`csr subject CN ${JSON.stringify(names.join(","))} is not mac_address ${mac}`);
      }
      await this.sign(tmp, request, cert, CLIENT_EXTENSIONS);
      return fs.readFile(cert, "utf8");
    }));
  }
}

function routes(ca) {
  return [["GET", /^\/ca$/, () => [200, { pem: ca.pem }]]];
}

module.exports = { DevCA, RequestError, firstComeFirstServed, routes };
