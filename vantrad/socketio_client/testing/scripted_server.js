"use strict";
// A WebSocket server that plays a fixed script of Engine.IO frames, for client reactions that a
// real socket.io server never provokes. Usage: node scripted_server.js '{"open": FRAME,
// "after_connect": [FRAME, ...]}'. Sends `open` to each connection and, once the client sends its
// namespace connect ("40..."), the `after_connect` frames. Prints "listening PORT" when ready.
const path = require("path");
const { WebSocketServer } = require(require.resolve("ws", {
  paths: [path.join(__dirname, "../../../devcontroller")],
}));

const script = JSON.parse(process.argv[2]);
const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
server.on("connection", (ws) => {
  ws.send(script.open);
  ws.on("message", (data) => {
    if (data.toString().startsWith("40")) script.after_connect.forEach((frame) => ws.send(frame));
  });
});
server.on("listening", () => process.stdout.write(`listening ${server.address().port}\n`));
process.on("SIGTERM", () => process.exit(0));
