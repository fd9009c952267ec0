// An in-page stand-in for the service, used when the page runs in a plain browser. The page
// address chooses the scenario (screen, game and session conditions, whether login succeeds).
import type { AppState, DeviceInfo, GameInfo, Request, Response, Sample, SessionStatus } from "../types";

export const GAME_IMAGE_ORIGIN = "https://img.pomu.gg";
const GAME_ID = "maplestory-classic-world";
const DOWNLOAD_URL = "https://pomu.gg/download";
const SAMPLE_DEVICE: DeviceInfo = {
  name: "POMU-DESKTOP",
  email: "player@pomu.gg",
  address: "10.66.66.10",
  node: "sjc1.relay.pomu.gg:51820",
};
export const PREVIEW_FOLDER = "C:\\Nexon\\Library\\maplestorycw";
const HISTORY_LENGTH = 900;
const SESSION_AGE_MS = 2_832_000;

export interface PreviewParams {
  screen: string | null;
  width: number | null;
  nofolder: boolean;
  running: boolean;
  link: string | null;
  assist: boolean;
  warn: boolean;
  update: boolean;
  approved: boolean;
  session: boolean;
  click: string | null;
  icon: string | null;
  theme: string | null;
}

export function readParams(search: string): PreviewParams {
  const q = new URLSearchParams(search);
  const width = q.get("width");
  const n = width === null ? NaN : Number(width);
  return {
    screen: q.get("screen"),
    width: Number.isFinite(n) && width !== "" ? n : null,
    nofolder: q.has("nofolder"),
    running: q.has("running"),
    link: q.get("link"),
    assist: q.has("assist"),
    warn: q.has("warn"),
    update: q.has("update"),
    approved: q.has("approved"),
    session: q.has("session"),
    click: q.get("click"),
    icon: q.get("icon"),
    theme: q.get("theme"),
  };
}

export function previewWave(i: number, base: number, amplitude: number): number {
  return base + Math.sin(i / 7) * amplitude + Math.sin(i / 2.3) * amplitude * 0.35;
}

export function previewHistory(loadMs: number): Sample[] {
  const out: Sample[] = [];
  for (let s = 0; s < HISTORY_LENGTH; s++) {
    const spike = s % 211 === 40;
    const h = previewWave(s, 130.5, 1.1);
    out.push({
      tMs: loadMs - (HISTORY_LENGTH - 1 - s) * 1000,
      nodePing: h,
      gamePing: h + previewWave(s + 30, 21, 1.6) + (spike ? 34 : 0),
      loss: spike ? 3.3 : 0,
      jitter: Math.max(0.2, previewWave(s + 11, 0.9, 0.5) + (spike ? 3.5 : 0)),
      rxBps: Math.max(9000, previewWave(s, 62000, 28000) + (s % 97 < 6 ? 340000 : 0)),
      txBps: Math.max(6000, previewWave(s + 50, 24000, 11000)),
    });
  }
  return out;
}

export function tickSample(k: number, nowMs: number): Sample {
  const a = previewWave(900 + k, 130.5, 1.1);
  return {
    tMs: nowMs,
    nodePing: a,
    gamePing: a + previewWave(930 + k, 21, 1.6),
    loss: 0,
    jitter: Math.max(0.2, previewWave(911 + k, 0.9, 0.5)),
    rxBps: Math.max(9000, previewWave(900 + k, 62000, 28000)),
    txBps: Math.max(6000, previewWave(950 + k, 24000, 11000)),
  };
}

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export interface PreviewOptions {
  now?: () => number;
}

export class PreviewService {
  readonly params: PreviewParams;
  readonly pickedFolder = PREVIEW_FOLDER;
  private readonly now: () => number;
  private state: AppState;
  private history: Sample[];
  private tickCount = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  /** Set by "start": the next rebuild takes the session's state from the "link" parameter. */
  private settleTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(search: string, options: PreviewOptions = {}) {
    this.params = readParams(search);
    this.now = options.now ?? Date.now;
    const load = this.now();
    this.history = previewHistory(load);
    const p = this.params;
    const sessionScreen = p.screen === "connected" || p.screen === "stats" || p.session;
    this.state = {
      device: p.screen === "welcome" ? null : { ...SAMPLE_DEVICE },
      driver: p.screen === "driver" ? { installed: false, version: null } : { installed: true, version: "3.6.2" },
      driverInstalling: false,
      games: [this.previewGame()],
      session: null,
      warnings: p.warn ? ["FC 온라인"] : [],
      lastError: null,
      serviceVersion: "0.1.0",
      linkAssist: true,
      update: p.update ? { version: "0.2.0", url: DOWNLOAD_URL } : null,
    };
    if (sessionScreen) this.state.session = this.buildSession(load - SESSION_AGE_MS, this.linkState());
  }

  private previewGame(): GameInfo {
    const p = this.params;
    return {
      id: GAME_ID,
      name: "Global MapleStory Classic World",
      publisher: "NEXON",
      regionLabel: "미국 서버",
      launcher: "nxl://",
      installed: !p.nofolder,
      exePath: p.nofolder ? null : `${PREVIEW_FOLDER}\\appdata\\MapleStory.exe`,
      running: p.running,
      installHint: PREVIEW_FOLDER,
      image: `${GAME_IMAGE_ORIGIN}/games/${GAME_ID}/logo.png`,
    };
  }

  private linkState(): SessionStatus["state"] {
    const link = this.params.link;
    return link === "connecting" || link === "reconnecting" ? link : "connected";
  }

  private buildSession(startedMs: number, state: SessionStatus["state"]): SessionStatus {
    const s = this.history[this.history.length - 1];
    return {
      gameId: GAME_ID,
      state,
      startedMs,
      nodePing: s.nodePing,
      gamePing: s.gamePing,
      loss: s.loss,
      jitter: s.jitter,
      rxBps: s.rxBps,
      txBps: s.txBps,
      rxTotal: 86_400_000,
      txTotal: 12_300_000,
      sinceHandshakeS: 41,
      assistActive: this.params.assist,
      processes: [
        { name: "MapleStory.exe", connections: 6, txBytes: 11_200_000, rxBytes: 78_100_000 },
        { name: "nexon_client.exe", connections: 4, txBytes: 930_000, rxBytes: 7_400_000 },
        { name: "NexonLauncher64.exe", connections: 1, txBytes: 170_000, rxBytes: 900_000 },
      ],
      flows: [
        { process: "MapleStory.exe", protocol: "TCP", remote: "8.31.99.140:8563", rttMs: s.gamePing, txBytes: 9_800_000, rxBytes: 70_200_000 },
        { process: "MapleStory.exe", protocol: "TCP", remote: "8.31.99.151:8913", rttMs: 152.4, txBytes: 1_100_000, rxBytes: 5_300_000 },
        { process: "nexon_client.exe", protocol: "TCP", remote: "34.120.22.8:443", rttMs: 154.1, txBytes: 640_000, rxBytes: 4_100_000 },
        { process: "nexon_client.exe", protocol: "UDP", remote: "34.120.22.9:443", rttMs: null, txBytes: 190_000, rxBytes: 2_700_000 },
      ],
      unidentified: 0,
      adapterName: "{2448C534}",
    };
  }

  /** Rebuilds the session from the newest sample, keeping its start time. */
  private rebuildSession(): void {
    if (this.state.session) this.state.session = this.buildSession(this.state.session.startedMs, this.linkState());
  }

  /** One second of the simulation: a new sample replaces the oldest. */
  tick(): void {
    this.tickCount += 1;
    this.history.push(tickSample(this.tickCount, this.now()));
    this.history.splice(0, this.history.length - HISTORY_LENGTH);
    this.rebuildSession();
  }

  start(): void {
    if (this.timer === null) this.timer = setInterval(() => this.tick(), 1000);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.timer = this.settleTimer = null;
  }

  /** The current snapshot (for tests). */
  snapshot(): AppState {
    return clone(this.state);
  }

  async handle(request: Request): Promise<Response> {
    const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
    switch (request.cmd) {
      case "state":
        return { kind: "state", state: clone(this.state) };
      case "history":
        return { kind: "history", samples: this.state.session ? this.history.map((s) => ({ ...s })) : [] };
      case "signup":
        await delay(500);
        if (request.email.startsWith("taken")) return { kind: "error", message: "이미 가입된 이메일이에요.\n로그인해 주세요." };
        return { kind: "ok" };
      case "login":
        await delay(500);
        if (request.password === "pluto") return { kind: "error", message: "이메일이나 비밀번호가 맞지 않아요." };
        if (!this.params.approved) return { kind: "pending" };
        this.state.device = { ...SAMPLE_DEVICE, name: request.name, email: request.email };
        return { kind: "ok" };
      case "installDriver":
        this.state.driverInstalling = true;
        await delay(1600);
        this.state.driverInstalling = false;
        this.state.driver = { installed: true, version: "3.6.2" };
        return { kind: "ok" };
      case "setGamePath":
        this.state.games = this.state.games.map((g) =>
          g.id === request.game ? { ...g, installed: true, exePath: `${request.path}\\appdata\\MapleStory.exe` } : g,
        );
        return { kind: "ok" };
      case "start":
        this.state.session = this.buildSession(this.now(), "connecting");
        if (this.settleTimer !== null) clearTimeout(this.settleTimer);
        this.settleTimer = setTimeout(() => {
          this.settleTimer = null;
          this.rebuildSession();
        }, 1400);
        return { kind: "ok" };
      case "stop":
        this.state.session = null;
        return { kind: "ok" };
      case "forget":
        this.state.session = null;
        this.state.device = null;
        return { kind: "ok" };
      case "refreshCatalog":
        return { kind: "ok" };
      case "setLinkAssist":
        this.state.linkAssist = request.enabled;
        return { kind: "ok" };
    }
  }
}

let instance: PreviewService | null = null;

/** The page's one preview service, made from the page address on first use. */
export function preview(): PreviewService {
  instance ??= new PreviewService(typeof window === "undefined" ? "" : window.location.search);
  return instance;
}

/** Replaces the page's preview service (tests). */
export function resetPreview(search: string, options?: PreviewOptions): PreviewService {
  instance?.stop();
  instance = new PreviewService(search, options);
  return instance;
}
