"use strict";
// Control API routes of the HTTPS API: failure modes, probing servers and the agent update.

function routes(enrollment, agent) {
  return [
    ["PUT", /^\/api\/faults$/, (params, body) => enrollment.setFaults(body)],
    ["PUT", /^\/api\/probing-servers$/, (params, body) => enrollment.setProbingServers(body)],
    ["PUT", /^\/api\/agent$/, (params, body) => agent.set(body)],
  ];
}

module.exports = { routes };
