"use strict";
// Control API routes of the HTTPS API: failure modes, probing servers, the agent update and
// firmware images.

function routes(enrollment, agent, firmware) {
  return [
    ["PUT", /^\/api\/faults$/, (params, body) => enrollment.setFaults(body)],
    ["PUT", /^\/api\/probing-servers$/, (params, body) => enrollment.setProbingServers(body)],
    ["PUT", /^\/api\/agent$/, (params, body) => agent.set(body)],
    ["PUT", /^\/api\/firmware$/, (params, body) => firmware.set(body)],
  ];
}

module.exports = { routes };
