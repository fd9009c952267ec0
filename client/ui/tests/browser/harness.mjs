// A small runner for the browser tests: Debian's Chromium through playwright-core, the preview
// build served on a loopback port with the client's content security policy, one fresh browser
// context per test, and a failure for any console error, page error, CSP violation or request
// that leaves the machine.
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { chromium } from "playwright-core";
import { GAME_IMAGE_ORIGIN, startServer } from "./serve.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
export const shotsDir = resolve(here, "../../test-results");
const CHROMIUM = process.env.POMU_CHROMIUM ?? "/usr/bin/chromium";

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

function crc32(buf) {
  let c = ~0;
  for (const byte of buf) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

/** A 64 × 64 PNG standing in for the game's store logo. */
function logoPng() {
  const size = 64;
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const o = y * (size * 4 + 1) + 1 + x * 4;
      const inside = (x - 32) ** 2 + (y - 32) ** 2 < 18 ** 2;
      raw.set(inside ? [255, 176, 32, 255] : [0, 0, 0, 0], o);
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export async function run() {
  const only = process.argv.slice(2);
  const selected = only.length ? tests.filter((t) => only.some((o) => t.name.includes(o))) : tests;
  mkdirSync(shotsDir, { recursive: true });
  const { server, origin } = await startServer();
  const args = typeof process.getuid === "function" && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const logo = logoPng();
  let passed = 0;
  let failed = 0;
  for (const t of selected) {
    const problems = [];
    const requests = [];
    const context = await browser.newContext({ viewport: { width: 440, height: 840 }, locale: "ko-KR", reducedMotion: "reduce" });
    await context.route(`${GAME_IMAGE_ORIGIN}/**`, (route) => route.fulfill({ status: 200, contentType: "image/png", body: logo }));
    await context.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
    });
    const page = await context.newPage();
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console error: ${m.text()}`);
    });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("request", (r) => {
      const url = r.url();
      requests.push(url);
      if (!url.startsWith(origin) && !url.startsWith(GAME_IMAGE_ORIGIN) && !url.startsWith("data:")) problems.push(`outside request: ${url}`);
    });
    const started = Date.now();
    try {
      await t.fn({
        page,
        context,
        origin,
        requests,
        open: async (query = "") => {
          await page.goto(`${origin}/${query ? `?${query}` : ""}`);
          await page.locator(".app").waitFor();
        },
        shot: (name) => page.screenshot({ path: resolve(shotsDir, `${name}.png`) }),
      });
      await page.waitForTimeout(50);
      if (problems.length) throw new Error(problems.join("\n"));
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n  ${String(e?.stack ?? e).split("\n").slice(0, 8).join("\n  ")}`);
      if (problems.length) console.log(`  ${problems.join("\n  ")}`);
      await page.screenshot({ path: resolve(shotsDir, `FAILED-${t.name.replace(/[^\w-]+/g, "_")}.png`) }).catch(() => {});
    } finally {
      await context.close();
    }
  }
  await browser.close();
  server.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}
