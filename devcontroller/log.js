"use strict";
// The dev controller's one event log: what devices did on every channel (Socket.IO, enrollment,
// MQTT, agent updates), in order, for tests and people reading GET /log.

const LOG_LIMIT = 10000;

class EventLog {
  constructor() {
    this.entries = [];
    this.seq = 0;
  }

  // fields: the entry's members beside seq, time, kind and mac_address.
  record(kind, mac, fields) {
    this.seq += 1;
    this.entries.push({ seq: this.seq, time: new Date().toISOString(), kind, mac_address: mac, ...fields });
    if (this.entries.length > LOG_LIMIT) this.entries.shift();
  }

  since(seq) {
    return { next: this.seq, entries: this.entries.filter((e) => e.seq > seq) };
  }
}

function routes(log) {
  return [["GET", /^\/log$/, (params, body, query) => [200, log.since(Number(query.get("since") || 0))]]];
}

module.exports = { EventLog, routes };
