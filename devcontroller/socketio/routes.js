"use strict";
// Control API routes of the Socket.IO service.

function routes(service) {
  return [
    ["GET", /^\/devices$/, () => [200, service.listDevices()]],
    ["PUT", /^\/allowed$/, (params, body) => setAllowed(service, body)],
    [
      "POST",
      /^\/devices\/([^/]+)\/events\/([^/]+)$/,
      ([mac, event], body) => pushed(service.push(mac, event, body === undefined ? [] : [body], false)),
    ],
    ["POST", /^\/devices\/([^/]+)\/emit$/, ([mac], body) => emit(service, mac, body)],
    ["GET", /^\/devices\/([^/]+)\/network$/, ([mac]) => [200, service.networks.get(mac)]],
    ["PUT", /^\/devices\/([^/]+)\/network$/, ([mac], body) => setNetwork(service, mac, body)],
    ["DELETE", /^\/devices\/([^/]+)\/network$/, ([mac]) => [200, { cleared: service.networks.clear(mac) }]],
    ["POST", /^\/devices\/([^/]+)\/disconnect$/, ([mac]) => [200, { disconnected: service.disconnect(mac) }]],
    ["POST", /^\/devices\/([^/]+)\/stop-pinging$/, ([mac]) => [200, { devices: service.stopPinging(mac) }]],
    ["POST", /^\/restart$/, async (params, body) => {
      await service.restart(Number((body && body.down_ms) || 0));
      return [200, { restarted: true, port: service.port }];
    }],
  ];
}

function pushed(count) {
  return count ? [200, { delivered: count }] : [404, { error: "device not connected", delivered: 0 }];
}

function emit(service, mac, body) {
  if (!body || typeof body.event !== "string" || (body.args !== undefined && !Array.isArray(body.args))) {
    return [400, { error: 'body must be {"event": name, "args": [...], "ack": bool}' }];
  }
  return pushed(service.push(mac, body.event, body.args || [], body.ack === true));
}

function setNetwork(service, mac, body) {
  const problem = service.networks.set(mac, body);
  return problem ? [400, { error: problem }] : [200, service.networks.get(mac)];
}

function setAllowed(service, body) {
  const valid = (d) => d && typeof d.tenant_id === "string" && typeof d.mac_address === "string";
  if (body !== null && !(Array.isArray(body) && body.every(valid))) {
    return [400, { error: 'body must be null or [{"tenant_id": .., "mac_address": ..}, ...]' }];
  }
  service.allowed = body;
  return [200, { allowed: body }];
}

module.exports = { routes };
