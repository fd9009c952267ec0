import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreviewService, previewHistory } from "./PreviewService";

const LOAD = 1_800_000_000_000;

function service(search: string) {
  let now = LOAD;
  const s = new PreviewService(search, { now: () => now });
  return { s, advance: (ms: number) => (now += ms) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("PreviewService scenarios", () => {
  it.each([
    { search: "", device: true, driver: true, session: null, installed: true, running: false, warnings: [], update: false },
    { search: "?screen=games", device: true, driver: true, session: null, installed: true, running: false, warnings: [], update: false },
    { search: "?screen=welcome", device: false, driver: true, session: null, installed: true, running: false, warnings: [], update: false },
    { search: "?screen=driver", device: true, driver: false, session: null, installed: true, running: false, warnings: [], update: false },
    { search: "?screen=connected", device: true, driver: true, session: "connected", installed: true, running: false, warnings: [], update: false },
    { search: "?screen=stats&link=reconnecting", device: true, driver: true, session: "reconnecting", installed: true, running: false, warnings: [], update: false },
    { search: "?screen=settings&session&link=connecting", device: true, driver: true, session: "connecting", installed: true, running: false, warnings: [], update: false },
    { search: "?nofolder&running&warn&update", device: true, driver: true, session: null, installed: false, running: true, warnings: ["FC 온라인"], update: true },
  ])("$search", async ({ search, device, driver, session, installed, running, warnings, update }) => {
    const { s } = service(search);
    const reply = await s.handle({ cmd: "state" });
    if (reply.kind !== "state") throw new Error("no state");
    const st = reply.state;
    expect(st.device !== null).toBe(device);
    expect(st.driver).toEqual(driver ? { installed: true, version: "3.6.2" } : { installed: false, version: null });
    expect(st.session?.state ?? null).toBe(session);
    expect(st.games).toHaveLength(1);
    const game = st.games[0];
    expect(game.id).toBe("maplestory-classic-world");
    expect(game.installed).toBe(installed);
    expect(game.exePath).toBe(installed ? "C:\\Nexon\\Library\\maplestorycw\\appdata\\MapleStory.exe" : null);
    expect(game.running).toBe(running);
    expect(st.warnings).toEqual(warnings);
    expect(st.update).toEqual(update ? { version: "0.2.0", url: expect.any(String) } : null);
    expect(st.serviceVersion).toBe("0.1.0");
    expect(st.linkAssist).toBe(true);
    if (st.session) {
      expect(st.session.startedMs).toBe(LOAD - 2_832_000);
      expect(st.session.rxTotal + st.session.txTotal).toBe(98_700_000);
      expect(st.session.processes.map((p) => p.name)).toEqual(["MapleStory.exe", "nexon_client.exe", "NexonLauncher64.exe"]);
      expect(st.session.flows.map((f) => f.protocol)).toEqual(["TCP", "TCP", "TCP", "UDP"]);
    }
  });

  it("the history holds 900 one-second samples with five spikes, and ticks replace the oldest without spikes", async () => {
    const history = previewHistory(LOAD);
    expect(history).toHaveLength(900);
    expect(history[899].tMs).toBe(LOAD);
    expect(history[0].tMs).toBe(LOAD - 899_000);
    const spikes = history.flatMap((s, i) => (s.loss > 0 ? [i] : []));
    expect(spikes).toEqual([40, 251, 462, 673, 884]);
    expect(history[40].loss).toBe(3.3);
    expect(history[40].gamePing! - history[39].gamePing!).toBeGreaterThan(25);
    expect(history.filter((s) => s.rxBps > 300_000).length).toBeGreaterThanOrEqual(9 * 6 - 1);

    const { s, advance } = service("?screen=connected");
    advance(1000);
    s.tick();
    const reply = await s.handle({ cmd: "history" });
    if (reply.kind !== "history") throw new Error("no history");
    expect(reply.samples).toHaveLength(900);
    expect(reply.samples[899].tMs).toBe(LOAD + 1000);
    expect(reply.samples[899].loss).toBe(0);
    expect(reply.samples[0].tMs).toBe(LOAD - 898_000);
    const state = s.snapshot();
    expect(state.session!.gamePing).toBe(reply.samples[899].gamePing);
    expect(state.session!.startedMs).toBe(LOAD - 2_832_000);
  });

  it("history is empty without a session", async () => {
    const { s } = service("");
    expect(await s.handle({ cmd: "history" })).toEqual({ kind: "history", samples: [] });
  });

  it.each([
    { search: "?screen=welcome", email: "taken@x.io", password: "12345678", cmd: "signup", reply: { kind: "error", message: "이미 가입된 이메일이에요.\n로그인해 주세요." } },
    { search: "?screen=welcome", email: "new@x.io", password: "12345678", cmd: "signup", reply: { kind: "ok" } },
    { search: "?screen=welcome", email: "a@x.io", password: "pluto", cmd: "login", reply: { kind: "error", message: "이메일이나 비밀번호가 맞지 않아요." } },
    { search: "?screen=welcome", email: "a@x.io", password: "secret", cmd: "login", reply: { kind: "pending" } },
    { search: "?screen=welcome&approved", email: "a@x.io", password: "secret", cmd: "login", reply: { kind: "ok" } },
  ] as const)("$cmd $email / $password with $search", async ({ search, email, password, cmd, reply }) => {
    const { s } = service(search);
    const pending = s.handle(cmd === "login" ? { cmd, email, password, name: "내 PC" } : { cmd, email, password });
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(499);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual(reply);
    const device = s.snapshot().device;
    if (cmd === "login" && reply.kind === "ok") expect(device).toMatchObject({ name: "내 PC", email, address: "10.66.66.10" });
    else expect(device).toBeNull();
  });

  it("installDriver reports driverInstalling for 1.6 s, then the driver", async () => {
    const { s } = service("?screen=driver");
    const pending = s.handle({ cmd: "installDriver" });
    await vi.advanceTimersByTimeAsync(1599);
    expect(s.snapshot().driverInstalling).toBe(true);
    expect(s.snapshot().driver.installed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ kind: "ok" });
    expect(s.snapshot()).toMatchObject({ driverInstalling: false, driver: { installed: true, version: "3.6.2" } });
  });

  it("setGamePath installs the game under the chosen folder", async () => {
    const { s } = service("?nofolder");
    expect(await s.handle({ cmd: "setGamePath", game: "maplestory-classic-world", path: "D:\\Games\\cw" })).toEqual({ kind: "ok" });
    expect(s.snapshot().games[0]).toMatchObject({ installed: true, exePath: "D:\\Games\\cw\\appdata\\MapleStory.exe" });
  });

  it.each([
    { search: "", settled: "connected", via: "tick" },
    { search: "", settled: "connected", via: "timeout" },
    { search: "?link=reconnecting", settled: "reconnecting", via: "timeout" },
  ])("start connects first, then takes $settled from the $via", async ({ search, settled, via }) => {
    const { s, advance } = service(search);
    advance(5000);
    await s.handle({ cmd: "start", game: "maplestory-classic-world" });
    expect(s.snapshot().session).toMatchObject({ state: "connecting", startedMs: LOAD + 5000 });
    if (via === "tick") s.tick();
    else {
      await vi.advanceTimersByTimeAsync(1399);
      expect(s.snapshot().session!.state).toBe("connecting");
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(s.snapshot().session).toMatchObject({ state: settled, startedMs: LOAD + 5000 });
  });

  it.each([
    { cmd: { cmd: "stop" } as const, device: true, linkAssist: true },
    { cmd: { cmd: "forget" } as const, device: false, linkAssist: true },
    { cmd: { cmd: "setLinkAssist", enabled: false } as const, device: true, linkAssist: false },
    { cmd: { cmd: "refreshCatalog" } as const, device: true, linkAssist: true },
  ])("$cmd.cmd", async ({ cmd, device, linkAssist }) => {
    const { s } = service("?screen=connected");
    expect(await s.handle(cmd)).toEqual({ kind: "ok" });
    const st = s.snapshot();
    expect(st.device !== null).toBe(device);
    expect(st.linkAssist).toBe(linkAssist);
    if (cmd.cmd === "stop" || cmd.cmd === "forget") expect(st.session).toBeNull();
  });

  it("a state reply is a copy the page cannot change", async () => {
    const { s } = service("");
    const reply = await s.handle({ cmd: "state" });
    if (reply.kind !== "state") throw new Error("no state");
    reply.state.games[0].installed = false;
    expect(s.snapshot().games[0].installed).toBe(true);
  });
});
