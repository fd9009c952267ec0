// Browser tests of the preview build: every screen the preview parameters reach, in light and
// dark, and the main flows, as a player clicks through them.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { distDir } from "./serve.mjs";
import { run, test } from "./harness.mjs";

// How long a check waits for what must happen: a bound for a busy machine (two cores, other
// builds beside), never the time it should take.
const TIMEOUT = 30_000;
const see = (page, text, exact = true) => page.getByText(text, { exact }).first().waitFor({ timeout: TIMEOUT });
const gone = (page, text) => page.getByText(text, { exact: true }).first().waitFor({ state: "detached", timeout: TIMEOUT });
const button = (page, name) => page.getByRole("button", { name, exact: true });
const dialogTitle = (page) => page.locator('[role="dialog"] .sheet-title');
/** Stops the page's clock (installed before the page loaded): the preview's ticker, which would
 *  connect a new session after a real second, waits until the test moves time on. */
const freeze = async (page) => {
  // On a busy machine the page's clock may pass a near target before the call lands: then
  // the target is taken again.
  for (;;) {
    try {
      return await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
    } catch (error) {
      if (!String(error).includes("to the past")) throw error;
    }
  }
};

/** Retries a check until it holds (the page updates after the event that a click delivers). */
async function eventually(check) {
  const until = Date.now() + TIMEOUT;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

const screens = [
  { name: "games", query: "", expect: "어떤 게임을 할까요?" },
  { name: "games-notices", query: "running&warn&update", expect: "먼저 꺼 주세요.", partial: true },
  { name: "folder-sheet", query: "nofolder&click=시작하기", expect: "게임이 설치된 폴더를 골라 주세요" },
  { name: "welcome", query: "screen=welcome", expect: "로그인해 주세요" },
  { name: "driver", query: "screen=driver", expect: "설치하기" },
  { name: "session", query: "screen=connected", expect: "게임을 실행하면 게임 핑을 보여드려요" },
  { name: "session-running", query: "screen=connected&running", expect: "연결 상태가 좋아요" },
  { name: "session-connecting", query: "screen=connected&link=connecting", expect: "연결하고 있어요" },
  { name: "session-reconnecting", query: "screen=connected&link=reconnecting&running", expect: "다시 연결하고 있어요" },
  { name: "stats", query: "screen=stats&assist", expect: "Pomu를 지나가는 프로그램" },
  { name: "stats-empty", query: "click=통계", expect: "게임을 시작하면 핑과 속도를 보여드려요." },
  { name: "settings", query: "screen=settings", expect: "게임 폴더" },
  { name: "settings-session", query: "screen=settings&session", expect: "연결을 끊으면 폴더를 바꿀 수 있어요." },
  { name: "close-dialog", query: "click=닫기", expect: "창을 닫을까요?" },
];

for (const s of screens) {
  for (const theme of ["light", "dark"]) {
    test(`screen ${s.name} (${theme})`, async ({ page, open, shot }) => {
      await open(`${s.query ? `${s.query}&` : ""}theme=${theme}`);
      await see(page, s.expect, !s.partial);
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(400);
      await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme));
      const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await eventually(async () => assert.equal(await bg(), theme === "dark" ? "rgb(23, 24, 28)" : "rgb(255, 255, 255)"));
      assert.equal(await page.evaluate(() => document.documentElement.lang), "ko");
      await shot(`${s.name}-${theme}`);
    });
  }
}

test("the system's dark preference applies while the theme is 시스템, 라이트 overrides it", async ({ page, open }) => {
  await page.emulateMedia({ colorScheme: "dark" });
  await open("screen=settings");
  await see(page, "화면");
  const background = (rgb) =>
    page.waitForFunction((want) => getComputedStyle(document.body).backgroundColor === want, rgb, { timeout: TIMEOUT });
  await background("rgb(23, 24, 28)");
  await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-theme")), false));
  await button(page, "라이트").click();
  await background("rgb(255, 255, 255)");
  await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "light"));
  await button(page, "시스템").click();
  await background("rgb(23, 24, 28)");
  await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "system"));
});

test("the dark theme and the system's dark preference give every token the same value", async ({ page, open }) => {
  await open("screen=settings");
  await see(page, "화면");
  /** Every token of the style sheet's root rules and the colour scheme, as the page computes them. */
  const tokens = (theme) =>
    page.evaluate((theme) => {
      const root = document.documentElement;
      if (theme) root.setAttribute("data-theme", theme);
      else root.removeAttribute("data-theme");
      const names = new Set();
      for (const sheet of document.styleSheets)
        for (const rule of sheet.cssRules)
          if (rule.selectorText === ":root") for (const name of rule.style) if (name.startsWith("--") && !name.startsWith("--dark")) names.add(name);
      const style = getComputedStyle(root);
      const values = { "color-scheme": style.colorScheme };
      for (const name of [...names].sort()) values[name] = style.getPropertyValue(name).trim();
      return values;
    }, theme);
  const light = await tokens(null);
  const lightInDark = await tokens("light");
  const dark = await tokens("dark");
  await page.emulateMedia({ colorScheme: "dark" });
  const systemDark = await tokens(null);
  const lightPinned = await tokens("light");
  assert.deepEqual(systemDark, dark);
  assert.deepEqual(lightPinned, light);
  assert.deepEqual(lightInDark, light);
  assert.equal(Object.keys(dark).length, 24);
  assert.deepEqual([dark["--bg"], dark["--chart-axis"], dark["color-scheme"]], ["#17181c", "#62676f", "dark"]);
  assert.deepEqual([light["--bg"], light["--gutter"], light["color-scheme"]], ["#ffffff", "24px", "light"]);
  // Only the gutter, the easing and the text on the accent colour are the same in both.
  const same = Object.keys(light).filter((name) => light[name] === dark[name]);
  assert.deepEqual(same, ["--ease", "--gutter", "--on-accent"]);
});

test("screen=settings&theme=dark opens settings in dark and stores it", async ({ page, open }) => {
  await open("screen=settings&theme=dark");
  await see(page, "설정");
  await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark"));
  assert.equal(await page.locator('.tab[aria-current="page"]').textContent(), "설정");
  await open("");
  await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark"));
});

test("the page loads only the font subsets its text needs", async ({ page, open, requests }) => {
  await open("");
  await see(page, "어떤 게임을 할까요?");
  await page.evaluate(() => document.fonts.ready);
  await page.waitForLoadState("networkidle");
  const css = readFileSync(resolve(distDir, "assets", readdirSync(resolve(distDir, "assets")).find((f) => f.endsWith(".css"))), "utf8");
  const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => m[1]);
  assert.equal(faces.length, 92);
  const ranges = new Map();
  for (const face of faces) {
    const n = Number(/subset\.(\d+)-/.exec(face)[1]);
    const spans = /unicode-range:([^;}]*)/.exec(face)[1].split(",").map((r) => {
      const [a, b] = r.trim().slice(2).split("-");
      return [parseInt(a, 16), parseInt(b ?? a, 16)];
    });
    ranges.set(n, spans);
  }
  const text = await page.evaluate(() => document.body.innerText);
  const needed = new Set();
  for (const ch of new Set(text.replace(/\s/g, ""))) {
    const cp = ch.codePointAt(0);
    for (const [n, spans] of ranges) if (spans.some(([a, b]) => cp >= a && cp <= b)) needed.add(n);
  }
  const loaded = new Set(requests.filter((u) => u.endsWith(".woff2")).map((u) => Number(/subset\.(\d+)-/.exec(u)[1])));
  for (const n of loaded) assert.ok(needed.has(n), `subset ${n} loaded without any character of the page in it`);
  for (const n of needed) assert.ok(loaded.has(n), `subset ${n} needed but not loaded`);
  assert.ok(loaded.size < 20, `${loaded.size} subsets loaded`);
});

test("sign in: a new account waits for approval, another account can be chosen", async ({ page, open, shot }) => {
  await open("screen=welcome");
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.id), "email"));
  await button(page, "처음이라면 가입하기").click();
  await see(page, "계정을 만들어 주세요");
  await page.fill("#email", "taken@pomu.gg");
  await page.fill("#password", "12345678");
  await page.fill("#confirm", "1234567");
  await see(page, "비밀번호가 서로 달라요.");
  await eventually(async () => assert.equal(await button(page, "가입하기").isDisabled(), true));
  await page.fill("#confirm", "12345678");
  await page.press("#confirm", "Enter");
  await see(page, "가입하는 중");
  await see(page, "이미 가입된 이메일이에요.\n로그인해 주세요.");
  await page.fill("#email", "new@pomu.gg");
  await button(page, "가입하기").click();
  await see(page, "기다리고 있어요", false);
  await see(page, "new@pomu.gg");
  await page.waitForTimeout(300);
  await shot("approval-wait-light");
  await button(page, "다른 계정으로 로그인").click();
  await see(page, "로그인해 주세요");
  assert.equal(await page.inputValue("#email"), "new@pomu.gg");
  assert.equal(await page.inputValue("#password"), "");
  await page.fill("#password", "pluto");
  await button(page, "로그인").click();
  await see(page, "이메일이나 비밀번호가 맞지 않아요.");
});

test("sign in: an approved login leads to the game selection, logout back to sign-in", async ({ page, open }) => {
  await open("screen=welcome&approved");
  await page.fill("#email", "player@pomu.gg");
  await page.fill("#password", "secret");
  await button(page, "로그인").click();
  await see(page, "어떤 게임을 할까요?");
  await page.locator(".tab", { hasText: "설정" }).click();
  await see(page, "player@pomu.gg");
  await see(page, "내 PC");
  await button(page, "로그아웃").click();
  await see(page, "로그아웃할까요?");
  await page.locator('[role="dialog"] .button.primary').click();
  await see(page, "로그인해 주세요");
  assert.equal(await page.inputValue("#email"), "");
});

test("driver install: busy while the service installs, then the game selection", async ({ page, open }) => {
  await open("screen=driver");
  await button(page, "설치하기").click();
  await see(page, "설치하는 중");
  await eventually(async () => assert.equal(await page.locator(".bottom .button").isDisabled(), true));
  await see(page, "어떤 게임을 할까요?");
});

test("pick a folder: the sheet, its picture, then the session starts by itself", async ({ page, open, shot }) => {
  await page.clock.install();
  await open("nofolder");
  await page.clock.runFor(600);
  await freeze(page);
  await see(page, "시작할 때 설치 폴더를 골라요");
  await button(page, "시작하기").click();
  await see(page, "게임이 설치된 폴더를 골라 주세요");
  const address = await page.locator(".picker-address").innerText();
  assert.equal(address, "로컬 디스크 (C:)›Nexon›Library");
  assert.equal(await page.locator(".picker-row").innerText(), "maplestorycw\n1");
  await page.waitForTimeout(400);
  await shot("folder-sheet-detail-light");
  await button(page, "폴더 창 열기").click();
  await see(page, "연결하고 있어요");
  await page.clock.runFor(1500);
  await see(page, "게임을 실행하면 게임 핑을 보여드려요");
  await page.locator(".tab", { hasText: "설정" }).click();
  await see(page, "C:\\Nexon\\Library\\maplestorycw\\appdata");
});

test("keyboard focus stays inside an open sheet; Escape asks it to close", async ({ page, open }) => {
  await open("nofolder");
  await button(page, "시작하기").click();
  await see(page, "게임이 설치된 폴더를 골라 주세요");
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true, `focus left the sheet after ${i + 1} presses`);
  }
  await page.keyboard.press("Escape");
  await gone(page, "게임이 설치된 폴더를 골라 주세요");
  // A press on the dimmed window above the sheet closes it too.
  await button(page, "시작하기").click();
  await see(page, "게임이 설치된 폴더를 골라 주세요");
  await page.mouse.click(220, 20);
  await gone(page, "게임이 설치된 폴더를 골라 주세요");
  await button(page, "닫기").first().click();
  await see(page, "창을 닫을까요?");
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true);
  }
});

/** Whether the element a locator finds holds the keyboard focus. */
const hasFocus = (locator) => locator.evaluate((el) => el === document.activeElement);
const focusedText = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return !el || el === document.body ? "<body>" : el.getAttribute("aria-label") ?? el.textContent;
  });

// Each sheet opened from the keyboard: the focus starts on its safe button, so an Enter pressed
// by habit never confirms what the sheet warns about; closed, the focus is back on the control
// that opened it.
for (const { name, query, opener, title, then, close, first = "닫기" } of [
  { name: "running-game", query: "running", opener: "시작하기", title: "게임이 이미 켜져 있어요", close: "Enter" },
  { name: "conflict", query: "warn", opener: "시작하기", title: "FC 온라인도 켜져 있어요", close: "Escape" },
  { name: "conflict-after-running", query: "running&warn", opener: "시작하기", then: ["게임이 이미 켜져 있어요", "그래도 시작"], title: "FC 온라인도 켜져 있어요", close: "Enter" },
  { name: "folder", query: "nofolder", opener: "시작하기", title: "게임이 설치된 폴더를 골라 주세요", close: "Enter" },
  { name: "settings-folder", query: "screen=settings", opener: "변경", title: "게임이 설치된 폴더를 골라 주세요", close: "Escape" },
  { name: "logout", query: "screen=settings", opener: "로그아웃", title: "로그아웃할까요?", close: "Enter" },
  { name: "stop-running", query: "screen=connected&running", opener: "연결 끊기", title: "게임이 아직 켜져 있어요", close: "Enter" },
  // Neither choice of the close sheet is the safe one: it opens on its first control.
  { name: "close", query: "", opener: "닫기", title: "창을 닫을까요?", first: "이 선택 기억하기", close: "Escape" },
  { name: "quit-running", query: "screen=connected&running", opener: "닫기", then: ["창을 닫을까요?", "종료"], title: "게임이 아직 켜져 있어요", close: "Escape" },
]) {
  test(`sheet ${name}: opens on its safe button, gives the focus back when closed`, async ({ page, open, shot }) => {
    await open(query);
    const from = button(page, opener).first();
    await from.focus();
    await page.keyboard.press("Enter");
    if (then) {
      // A sheet that leads to the next one: the focus goes back to what opened the first.
      await eventually(async () => assert.equal(await dialogTitle(page).textContent(), then[0]));
      await button(page, then[1]).focus();
      await page.keyboard.press("Enter");
    }
    await eventually(async () => assert.equal(await dialogTitle(page).textContent(), title));
    await eventually(async () => assert.equal(await focusedText(page), first));
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(400);
    await shot(`sheet-focus-${name}`);
    await page.keyboard.press(close);
    await gone(page, title);
    await eventually(async () => assert.equal(await hasFocus(from), true, `focus on ${await focusedText(page)}`));
  });
}

/** Where the focus ring of the focused element is cut off: by the window, or sideways by a
 *  scrolling or clipping ancestor. Empty when the whole ring shows. */
const clippedRing = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "";
    const name = `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${el.getAttribute("aria-label") ?? el.textContent.trim()}"`;
    const style = getComputedStyle(el);
    if (style.outlineStyle === "none" || parseFloat(style.outlineWidth) < 2) return `${name}: no focus ring`;
    const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
    const r = el.getBoundingClientRect();
    const ring = { left: r.left - grow, right: r.right + grow, top: r.top - grow, bottom: r.bottom + grow };
    const cuts = [];
    if (ring.left < 0 || ring.right > innerWidth || ring.top < 0 || ring.bottom > innerHeight) cuts.push("the window");
    for (let a = el.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === "visible") continue;
      const box = a.getBoundingClientRect();
      if (ring.left < box.left || ring.right > box.right) cuts.push(`.${[...a.classList].join(".")}`);
    }
    return cuts.length ? `${name}: ring cut off by ${cuts.join(", ")}` : "";
  });

for (const { screen, query, stops } of [
  { screen: "game selection", query: "update&warn", stops: 8 },
  { screen: "settings", query: "screen=settings", stops: 20 },
  { screen: "statistics", query: "screen=stats", stops: 12 },
]) {
  test(`every keyboard stop of the ${screen} shows its whole focus ring`, async ({ page, open }) => {
    await open(query);
    await page.locator(".tabs").waitFor();
    const problems = [];
    for (let i = 0; i < stops; i++) {
      await page.keyboard.press("Tab");
      // Under reduced motion every property, the ring too, still passes through a 0.01 ms transition.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const problem = await clippedRing(page);
      if (problem) problems.push(problem);
    }
    assert.deepEqual(problems, []);
  });
}

test("connect, launch, disconnect", async ({ page, open }) => {
  const launches = [];
  page.on("console", (m) => m.type() === "info" && launches.push(m.text()));
  await page.clock.install();
  await open("");
  await page.clock.runFor(600);
  await freeze(page);
  await button(page, "시작하기").click();
  await see(page, "연결하고 있어요");
  await see(page, "연결하는 중");
  await page.clock.runFor(1500);
  await see(page, "게임을 실행하면 게임 핑을 보여드려요");
  assert.match(await page.locator(".summary-number").innerText(), /^\d+ms$/);
  await page.locator(".chart-inset canvas").first().waitFor();
  assert.match(await page.locator(".row", { hasText: "플레이 시간" }).locator(".row-value").innerText(), /^00:0\d$/);
  await button(page, "게임 실행").click();
  await see(page, "런처를 여는 중이에요");
  // Console messages reach the test a moment after the page wrote them.
  await eventually(async () => assert.deepEqual(launches, ["launch maplestory-classic-world"]));
  await button(page, "연결 끊기").click();
  await see(page, "어떤 게임을 할까요?");
});

test("a running game asks before connecting and before disconnecting", async ({ page, open }) => {
  await open("running&warn");
  await button(page, "시작하기").click();
  assert.equal(await dialogTitle(page).textContent(), "게임이 이미 켜져 있어요");
  await button(page, "그래도 시작").click();
  await see(page, "FC 온라인도 켜져 있어요");
  await button(page, "그래도 시작").click();
  await see(page, "연결 상태가 좋아요", false).catch(() => see(page, "연결 상태가 아주 좋아요"));
  await button(page, "연결 끊기").click();
  await see(page, "지금 끊으면 게임 접속도 함께 끊겨요.\n게임을 먼저 끄는 걸 권해요.");
  await button(page, "그래도 끊기").click();
  await see(page, "어떤 게임을 할까요?");
});

test("statistics: each period, table and chart, tooltip, servers", async ({ page, open, shot }) => {
  await open("screen=stats");
  await page.locator(".metric canvas").first().waitFor();
  for (const [label, rows] of [["1분", 60], ["5분", 120], ["15분", 120]]) {
    await button(page, label).click();
    await eventually(async () => assert.equal(await button(page, label).getAttribute("aria-pressed"), "true"));
    await page.locator(".metric").first().getByRole("button", { name: "표" }).click();
    await eventually(async () => assert.equal(await page.locator(".data-table tbody tr").count(), rows));
    await page.locator(".metric").first().getByRole("button", { name: "그래프" }).click();
    await page.locator(".metric").first().locator("canvas").waitFor();
  }
  await button(page, "1분").click();
  const over = page.locator(".metric").first().locator(".u-over");
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  const tip = page.locator(".metric").first().locator(".chart-tooltip");
  await page.waitForFunction((el) => getComputedStyle(el).opacity === "1", await tip.elementHandle());
  const text = await tip.innerText();
  assert.match(text, /^\d\d:\d\d:\d\d\n/);
  assert.match(text, /\d+ms\s*게임 서버/);
  const tipBox = await tip.boundingBox();
  assert.ok(tipBox.x > box.x + box.width * 0.3, "tooltip right of the cursor");
  await page.mouse.move(box.x + box.width - 3, box.y + box.height / 2);
  await eventually(async () => {
    const flipped = await tip.boundingBox();
    assert.ok(flipped.x + flipped.width < box.x + box.width, "tooltip flips left near the right edge");
  });
  await page.waitForTimeout(300);
  await shot("stats-tooltip-light");
  await page.mouse.move(5, 5);
  await page.waitForFunction((el) => getComputedStyle(el).opacity === "0", await tip.elementHandle());
  await button(page, "연결된 서버 보기").click();
  await see(page, "MapleStory · TCP");
  await see(page, "nexon_client · UDP");
});

test("the chart is redrawn in the new theme without a reload", async ({ page, open }) => {
  await open("screen=stats&theme=light");
  const canvas = page.locator(".metric canvas").first();
  await canvas.waitFor();
  await page.waitForTimeout(300);
  const before = await canvas.screenshot();
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  await eventually(async () => assert.notDeepEqual(before, await canvas.screenshot()));
  const axis = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--chart-axis").trim());
  assert.equal(axis, "#62676f");
});

test("settings: switches and chips are kept where they belong", async ({ page, open }) => {
  await open("screen=settings");
  const sw = (name) => page.getByRole("switch", { name, exact: true });
  await sw("연결 안정화").click();
  await page.waitForFunction(() => document.querySelector('[aria-label="연결 안정화"]')?.getAttribute("aria-checked") === "false");
  await sw("연결되면 게임 바로 실행").click();
  await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem("autoLaunch")), "1"));
  await sw("Windows를 켤 때 실행").click();
  await eventually(async () => assert.equal(await sw("Windows를 켤 때 실행").getAttribute("aria-checked"), "true"));
  await sw("알림 받기").click();
  await eventually(async () => assert.equal(await sw("알림 받기").getAttribute("aria-checked"), "false"));
  await button(page, "트레이로 숨기기").click();
  await eventually(async () => assert.equal(await button(page, "트레이로 숨기기").getAttribute("aria-pressed"), "true"));
  await button(page, "다크").click();
  await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark"));
  await button(page, "오픈소스 라이선스").click();
  await see(page, "WireGuard® (Pomu 자체 구현)");
  await page.locator(".tab", { hasText: "게임" }).click();
  await page.locator(".tab", { hasText: "설정" }).click();
  // The view starts afresh; the preferences and the stored switches stay.
  await eventually(async () => assert.equal(await button(page, "오픈소스 라이선스").getAttribute("aria-expanded"), "false"));
  await eventually(async () => assert.equal(await button(page, "트레이로 숨기기").getAttribute("aria-pressed"), "true"));
  await eventually(async () => assert.equal(await sw("연결되면 게임 바로 실행").getAttribute("aria-checked"), "true"));
  await button(page, "변경").click();
  await see(page, "게임이 설치된 폴더를 골라 주세요");
  await button(page, "폴더 창 열기").click();
  await gone(page, "게임이 설치된 폴더를 골라 주세요");
});

test("the close dialog remembers the choice when asked to", async ({ page, open }) => {
  await open("");
  await button(page, "닫기").click();
  await see(page, "창을 닫을까요?");
  await page.getByRole("switch", { name: "이 선택 기억하기" }).click();
  await button(page, "트레이로 숨기기").click();
  await gone(page, "창을 닫을까요?");
  await page.locator(".tab", { hasText: "설정" }).click();
  await eventually(async () => assert.equal(await button(page, "트레이로 숨기기").getAttribute("aria-pressed"), "true"));
  await button(page, "닫기").click();
  await page.waitForTimeout(300);
  await eventually(async () => assert.equal(await page.locator('[role="dialog"]').count(), 0));
});

test("width and click parameters", async ({ page, open }) => {
  await open("width=400&click=시작하기");
  await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.style.width), "400px"));
  await see(page, "연결 끊기");
});
test("a launch that does not start the game asks for the launcher after six seconds", async ({ page, origin }) => {
  await page.clock.install();
  await page.goto(`${origin}/`);
  await page.clock.runFor(600);
  await button(page, "시작하기").click();
  await page.clock.runFor(1500);
  await see(page, "게임을 실행하면 게임 핑을 보여드려요");
  await button(page, "게임 실행").click();
  await see(page, "런처를 여는 중이에요");
  await see(page, "런처를 여는 중");
  await page.clock.runFor(5000);
  await see(page, "런처를 여는 중이에요");
  await page.clock.runFor(2000);
  await see(page, "런처에서 게임을 시작해 주세요");
  await button(page, "런처 다시 열기").click();
  await see(page, "런처를 여는 중이에요");
});

test("launch when connected: switched on in settings, the game opens once the session connects", async ({ page, origin }) => {
  const launches = [];
  page.on("console", (m) => m.type() === "info" && launches.push(m.text()));
  await page.clock.install();
  await page.goto(`${origin}/?screen=settings`);
  await page.clock.runFor(600);
  await freeze(page);
  await page.getByRole("switch", { name: "연결되면 게임 바로 실행" }).click();
  await page.locator(".tab", { hasText: "게임" }).click();
  await button(page, "시작하기").click();
  await see(page, "연결하고 있어요");
  assert.deepEqual(launches, []);
  await page.clock.runFor(1500);
  await see(page, "런처를 여는 중이에요");
  await page.clock.runFor(3000);
  await eventually(async () => assert.deepEqual(launches, ["launch maplestory-classic-world"]));
});

const shellDouble = readFileSync(new URL("./shell-double.js", import.meta.url), "utf8");
const ipcCalls = (page) => page.evaluate(() => window.__ipcCalls.map((c) => c[0]));

test("in the client: offline first, the window shown once, then the service's state", async ({ page, context, origin, requests, shot }) => {
  await context.addInitScript(shellDouble);
  await page.goto(`${origin}/`);
  await see(page, "연결하지 못했어요", false);
  await eventually(async () => assert.equal((await ipcCalls(page)).filter((op) => op === "window|show").length, 1));
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(300);
  await shot("offline-light");
  // The shell's script modules arrive as their own files, on first use.
  for (const chunk of ["core", "event", "window"]) assert.ok(requests.some((u) => new RegExp(`/assets/${chunk}-[^/]+\\.js$`).test(u)), chunk);
  await page.evaluate(() => (window.__ipc.serviceUp = true));
  await see(page, "어떤 게임을 할까요?");
  await button(page, "시작하기").waitFor();
  const calls = await ipcCalls(page);
  assert.equal(calls.filter((op) => op === "window|show").length, 1);
  assert.equal(calls.filter((op) => op === "started_hidden").length, 1);
  assert.equal(calls.filter((op) => op === "get_prefs").length, 1);
  await page.evaluate(() => (window.__ipc.serviceUp = false));
  await see(page, "다시 시도");
  await page.evaluate(() => (window.__ipc.serviceUp = true));
  await button(page, "다시 시도").click();
  await see(page, "어떤 게임을 할까요?");
});

test("in the client: started hidden, the page does not show the window", async ({ page, context, origin }) => {
  await context.addInitScript(shellDouble);
  await context.addInitScript(() => {
    window.__ipc.hidden = true;
    window.__ipc.serviceUp = true;
  });
  await page.goto(`${origin}/`);
  await see(page, "어떤 게임을 할까요?");
  await page.waitForTimeout(300);
  const calls = await ipcCalls(page);
  assert.ok(calls.includes("started_hidden"));
  assert.ok(!calls.includes("window|show"));
});

test("in the client: title bar drags, maximises, minimises; the close event asks", async ({ page, context, origin }) => {
  await context.addInitScript(shellDouble);
  await context.addInitScript(() => (window.__ipc.serviceUp = true));
  await page.goto(`${origin}/`);
  await see(page, "어떤 게임을 할까요?");
  const bar = await page.locator(".titlebar").boundingBox();
  await page.mouse.move(bar.x + 60, bar.y + bar.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.dblclick(bar.x + 60, bar.y + bar.height / 2);
  await button(page, "최소화").click();
  await page.mouse.click(bar.x + 60, bar.y + bar.height / 2, { button: "right" });
  const windowOps = (await ipcCalls(page)).filter((op) => op.startsWith("window|") && op !== "window|show");
  assert.deepEqual(windowOps, ["window|start_dragging", "window|start_dragging", "window|toggle_maximize", "window|minimize"]);
  await page.evaluate(() => window.__ipc.emit("close-requested"));
  await see(page, "창을 닫을까요?");
  await page.getByRole("switch", { name: "이 선택 기억하기" }).click();
  await button(page, "트레이로 숨기기").click();
  await eventually(async () => assert.ok((await ipcCalls(page)).includes("hide_to_tray")));
  assert.equal(await page.evaluate(() => window.__ipc.prefs.closeAction), "tray");
  // A remembered choice hides at once the next time.
  await page.evaluate(() => window.__ipc.emit("close-requested"));
  await eventually(async () => assert.equal((await ipcCalls(page)).filter((op) => op === "hide_to_tray").length, 2));
  assert.equal(await page.locator('[role="dialog"]').count(), 0);
});

test("in the client: the tray's disconnect and quit while the game runs ask first", async ({ page, context, origin }) => {
  await context.addInitScript(shellDouble);
  await context.addInitScript(() => {
    window.__ipc.serviceUp = true;
    window.__ipc.state.games[0].running = true;
    window.__ipc.state.session = {
      gameId: "maplestory-classic-world", state: "connected", startedMs: Date.now() - 60_000, nodePing: 130, gamePing: 150,
      loss: 0, jitter: 1, rxBps: 1000, txBps: 1000, rxTotal: 1000, txTotal: 1000, sinceHandshakeS: 1, assistActive: false,
      processes: [], flows: [], unidentified: 0, adapterName: "{X}",
    };
  });
  await page.goto(`${origin}/`);
  await see(page, "연결 상태가 좋아요");
  await page.evaluate(() => window.__ipc.emit("confirm-quit"));
  await see(page, "종료하면 게임 접속도 함께 끊겨요.\n게임을 먼저 끄는 걸 권해요.");
  await button(page, "그래도 종료").click();
  await eventually(async () => assert.ok((await ipcCalls(page)).includes("quit_app")));
  await button(page, "닫기").last().click();
  await page.evaluate(() => window.__ipc.emit("confirm-stop"));
  await see(page, "지금 끊으면 게임 접속도 함께 끊겨요.\n게임을 먼저 끄는 걸 권해요.");
  await page.evaluate(() => {
    window.__ipc.state.session = null;
    window.__ipc.state.games[0].running = false;
  });
  await button(page, "그래도 끊기").click();
  await see(page, "어떤 게임을 할까요?");
  const stops = await page.evaluate(() => window.__ipcCalls.filter((c) => c[0] === "service_call" && c[1].request.cmd === "stop").length);
  assert.equal(stops, 1);
});

test("in the client: sign in, wait for approval, approved on a later try", async ({ page, context, origin }) => {
  await context.addInitScript(shellDouble);
  await context.addInitScript(() => {
    window.__ipc.serviceUp = true;
    window.__ipc.state.device = null;
  });
  await page.clock.install();
  await page.goto(`${origin}/`);
  await page.clock.runFor(600);
  await see(page, "로그인해 주세요");
  await page.fill("#email", "player@pomu.gg");
  await page.fill("#password", "secret");
  await page.press("#password", "Enter");
  await see(page, "기다리고 있어요", false);
  const logins = () => page.evaluate(() => window.__ipc.logins);
  assert.deepEqual(await logins(), [{ cmd: "login", email: "player@pomu.gg", password: "secret", name: "linux-pc" }]);
  await page.clock.runFor(14_000);
  assert.equal((await logins()).length, 1);
  await page.clock.runFor(1_000);
  await eventually(async () => assert.equal((await logins()).length, 2));
  await page.evaluate(() => (window.__ipc.approved = true));
  await page.clock.runFor(15_000);
  await see(page, "어떤 게임을 할까요?");
  assert.equal((await logins()).length, 3);
});

test("in the client: the axis labels of a fast download fit inside each chart", async ({ page, context, origin, shot }) => {
  await context.addInitScript(shellDouble);
  await context.addInitScript(() => {
    // The newest sample on a whole minute puts a time label right at the plot's right end.
    const now = Math.floor(Date.now() / 60_000) * 60_000;
    window.__ipc.serviceUp = true;
    // A launcher patch through the tunnel: up to 38 Mbps, so the labels read "10.0 Mbps" to "40.0 Mbps".
    window.__ipc.history = Array.from({ length: 60 }, (_, i) => ({
      tMs: now - (59 - i) * 1000, nodePing: 130, gamePing: 150, loss: 0, jitter: 1, rxBps: 38e6 * (i / 59), txBps: 4e6,
    }));
    window.__ipc.state.session = {
      gameId: "maplestory-classic-world", state: "connected", startedMs: now - 60_000, nodePing: 130, gamePing: 150,
      loss: 0, jitter: 1, rxBps: 38e6, txBps: 4e6, rxTotal: 1e9, txTotal: 1e8, sinceHandshakeS: 1, assistActive: false,
      processes: [], flows: [], unidentified: 0, adapterName: "{X}",
    };
  });
  await page.goto(`${origin}/`);
  await page.locator(".tab", { hasText: "통계" }).click();
  await see(page, "속도");
  await page.evaluate(() => document.fonts.ready);
  // The next poll redraws the charts in the loaded font (a second on, or later on a busy machine).
  await page.waitForTimeout(1200);
  // A label that does not fit is cut at the canvas's edge: ink in its first or last pixel column.
  const cut = () => page.locator(".metric canvas").evaluateAll((canvases) =>
    canvases.flatMap((canvas, i) => {
      const edges = [];
      for (const [side, x] of [["left", 0], ["right", canvas.width - 1]]) {
        const { data } = canvas.getContext("2d").getImageData(x, 0, 1, canvas.height);
        for (let y = 0; y < canvas.height; y++) if (data[y * 4 + 3] > 0) {
          edges.push(`chart ${i + 1} ${side} edge, row ${y}`);
          break;
        }
      }
      return edges;
    }),
  );
  await eventually(async () => assert.deepEqual(await cut(), []));
  await shot("stats-fast-download-light");
});

test("in the client: a long account address stays inside its row", async ({ page, context, origin }) => {
  await context.addInitScript(shellDouble);
  await context.addInitScript(() => {
    window.__ipc.serviceUp = true;
    window.__ipc.state.device.email = "kim.minseo.longname.player2026@example-company.co.kr";
  });
  await page.goto(`${origin}/`);
  await page.locator(".tab", { hasText: "설정" }).click();
  const row = page.locator(".row", { hasText: "계정" });
  await row.scrollIntoViewIfNeeded();
  const [rowBox, titleBox, valueBox] = await Promise.all([row, row.locator(".row-title"), row.locator(".row-value")].map((l) => l.boundingBox()));
  assert.ok(valueBox.x + valueBox.width <= rowBox.x + rowBox.width - 24, "the address runs past the row's side padding");
  assert.equal(titleBox.height, 24, "the title 계정 breaks over two lines");
  assert.equal(await row.locator(".row-value").getAttribute("title"), "kim.minseo.longname.player2026@example-company.co.kr");
});

test("the bundle holds no CSS newer than Chromium 102", async () => {
  const assets = resolve(distDir, "assets");
  const css = readdirSync(assets).filter((f) => f.endsWith(".css")).map((f) => readFileSync(resolve(assets, f), "utf8")).join("\n");
  const newer = [
    ["color-mix()", /color-mix\(/],
    [":has()", /:has\(/],
    ["container queries", /@container/],
    ["viewport units dvh/svh/lvh", /\d(dvh|svh|lvh)\b/],
    ["nesting", /\{[^{}]*&[^{}]*\{/],
    ["individual transform properties", /[;{](translate|scale|rotate):/],
    ["light-dark()", /light-dark\(/],
    ["scrollbar-color", /scrollbar-(color|width):/],
  ];
  for (const [name, pattern] of newer) assert.ok(!pattern.test(css), `the style sheet uses ${name}`);
});

await run();
