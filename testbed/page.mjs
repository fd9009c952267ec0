// The desktop client's page, reached over the web engine's remote debugging port: evaluates
// one JavaScript expression in the page and prints its value as JSON.
//
//   node --experimental-websocket testbed/page.mjs PORT 'EXPRESSION' [SECONDS]
//
// Waits up to SECONDS (default 30) for the client's page (pomu://app...) to be listed. A
// promise is awaited. Exits 1 when the page is not there or the expression throws.

const [port, expression, seconds = "30"] = process.argv.slice(2);
const deadline = Date.now() + Number(seconds) * 1000;

async function pageTarget() {
  for (;;) {
    try {
      const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const page = targets.find((t) => (t.url || "").startsWith("pomu://app"));
      if (page) return page;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error("no client page on the debugging port");
    await new Promise((r) => setTimeout(r, 300));
  }
}

const target = await pageTarget();
const socket = new WebSocket(target.webSocketDebuggerUrl);
await new Promise((resolve, reject) => {
  socket.onopen = resolve;
  socket.onerror = () => reject(new Error("debugging connection refused"));
});
socket.send(JSON.stringify({
  id: 1,
  method: "Runtime.evaluate",
  params: { expression, awaitPromise: true, returnByValue: true },
}));
const reply = await new Promise((resolve) => {
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.id === 1) resolve(message);
  };
});
socket.close();
const result = reply.result || {};
if (reply.error || result.exceptionDetails) {
  console.error(JSON.stringify(reply.error || result.exceptionDetails));
  process.exit(1);
}
console.log(JSON.stringify(result.result ? result.result.value ?? null : null));
process.exit(0);
