// A third language: JavaScript talking to tactord, the daemon that shares controllers. The same
// code runs in a browser; under Node 22 or later as it is, under Node 20 with
// --experimental-websocket (Debian's nodejs):
//
//   node --experimental-websocket examples/daemon_pulse.mjs ws://127.0.0.1:7470/ws belt
//
// It claims the device, sends a pulse to each of tactors 1 to 4, waits until the controller has
// answered them all, prints the replies it saw and the device's statistics, and leaves (which
// releases the claim).
const [url = "ws://127.0.0.1:7470/ws", device = "belt"] =
  typeof process === "object" ? process.argv.slice(2) : [];

const socket = new WebSocket(url);
const waiting = new Map();
let nextId = 1;

// One request; resolves with its result or rejects with the kit's code, name and text.
function request(op, args = {}) {
  const id = nextId++;
  socket.send(JSON.stringify({ v: 1, id, op, ...args }));
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

socket.onmessage = ({ data }) => {
  const message = JSON.parse(data);
  if (message.event === "reply") {
    console.log(`reply from ${message.device}: ${message.words}`);
  } else if (message.event === "hello") {
    main().catch((error) => {
      console.error(`failed: ${error.name} (${error.code}): ${error.text}`);
      process.exitCode = 1;
    }).finally(() => socket.close());
  } else if (waiting.has(message.id)) {
    const { resolve, reject } = waiting.get(message.id);
    waiting.delete(message.id);
    message.error ? reject(message.error) : resolve(message.result);
  }
};

async function main() {
  await request("Subscribe", { events: ["reply"], devices: [device] });
  await request("Claim", { device, mode: "shared" });
  for (let tactor = 1; tactor <= 4; tactor++)
    await request("Pulse", { device, tactor, durationMs: 100, delay: tactor * 10 });
  await request("WaitDeviceIdle", { device, timeoutMs: 5000 });
  const stats = await request("GetDeviceStats", { device });
  console.log(`queued ${stats.commandsQueued}, acknowledged ${stats.acknowledgements}, ` +
              `written→ack p50 ${stats.writtenToAckP50Us} µs`);
}
