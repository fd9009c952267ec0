// The desktop client's page, reached over the web engine's remote debugging port: evaluates
// one JavaScript expression in the page and prints its value as JSON.
//
//   node testbed/page.mjs PORT 'EXPRESSION' [SECONDS]
//
// Waits up to SECONDS (default 30) for the client's page (pomu://app...) to be listed. A
// promise is awaited. Exits 1 when the page is not there or the expression throws. Only
// node's own modules: the WebSocket of the debugging protocol is spoken here (one masked
// text frame out, text frames in), so any node from 18 on will do.

import http from "node:http";
import crypto from "node:crypto";

const [port, expression, seconds = "30"] = process.argv.slice(2);
const deadline = Date.now() + Number(seconds) * 1000;

function getJson(path) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => {
        try {
          resolve(JSON.parse(body));
        } catch (e) {
          reject(e);
        }
      });
    }).on("error", reject);
  });
}

async function pageTarget() {
  for (;;) {
    try {
      const page = (await getJson("/json/list")).find((t) => (t.url || "").startsWith("pomu://app"));
      if (page) return page;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error("no client page on the debugging port");
    await new Promise((r) => setTimeout(r, 300));
  }
}

function connect(url) {
  const { pathname } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1", port, path: pathname,
      headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
                 "Sec-WebSocket-Key": crypto.randomBytes(16).toString("base64") },
    });
    req.on("upgrade", (_res, socket, head) => resolve({ socket, head }));
    req.on("response", (res) => reject(new Error("debugging connection refused: " + res.statusCode)));
    req.on("error", reject);
    req.end();
  });
}

function frame(text) {
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n])
    : n < 65536 ? Buffer.from([0x81, 0x80 | 126, n >> 8, n & 255])
    : Buffer.concat([Buffer.from([0x81, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, mask, payload.map((b, i) => b ^ mask[i % 4])]);
}

// Unmasked frames from the server: yields each complete message's text.
function messages(socket, head) {
  let buffer = head, parts = [];
  const queue = [], waiting = [];
  socket.on("data", (d) => {
    buffer = Buffer.concat([buffer, d]);
    for (;;) {
      if (buffer.length < 2) return;
      let n = buffer[1] & 0x7f, at = 2;
      if (n === 126) { if (buffer.length < 4) return; n = buffer.readUInt16BE(2); at = 4; }
      else if (n === 127) { if (buffer.length < 10) return; n = Number(buffer.readBigUInt64BE(2)); at = 10; }
      if (buffer.length < at + n) return;
      parts.push(buffer.subarray(at, at + n));
      const fin = buffer[0] & 0x80;
      buffer = buffer.subarray(at + n);
      if (fin) {
        const text = Buffer.concat(parts).toString();
        parts = [];
        if (waiting.length) waiting.shift()(text); else queue.push(text);
      }
    }
  });
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
}

const target = await pageTarget();
const { socket, head } = await connect(target.webSocketDebuggerUrl);
const next = messages(socket, head);
socket.write(frame(JSON.stringify({
  id: 1,
  method: "Runtime.evaluate",
  params: { expression, awaitPromise: true, returnByValue: true },
})));
let reply;
do reply = JSON.parse(await next()); while (reply.id !== 1);
socket.destroy();
const result = reply.result || {};
if (reply.error || result.exceptionDetails) {
  console.error(JSON.stringify(reply.error || result.exceptionDetails));
  process.exit(1);
}
console.log(JSON.stringify(result.result ? result.result.value ?? null : null));
process.exit(0);
