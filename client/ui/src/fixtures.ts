// Small records for tests.
import type { AppState, GameInfo, SessionStatus } from "./types";

export const GAME_ID = "maplestory-classic-world";

export function game(over: Partial<GameInfo> = {}): GameInfo {
  return {
    id: GAME_ID,
    name: "Global MapleStory Classic World",
    publisher: "NEXON",
    regionLabel: "미국 서버",
    launcher: "nxl://",
    installed: true,
    exePath: "C:\\Nexon\\Library\\maplestorycw\\appdata\\MapleStory.exe",
    running: false,
    installHint: "C:\\Nexon\\Library\\maplestorycw",
    image: null,
    ...over,
  };
}

export function session(over: Partial<SessionStatus> = {}): SessionStatus {
  return {
    gameId: GAME_ID,
    state: "connected",
    startedMs: 1_000_000,
    nodePing: 130,
    gamePing: 150,
    loss: 0,
    jitter: 0.9,
    rxBps: 62000,
    txBps: 24000,
    rxTotal: 86_400_000,
    txTotal: 12_300_000,
    sinceHandshakeS: 41,
    assistActive: false,
    processes: [],
    flows: [],
    unidentified: 0,
    adapterName: "{2448C534}",
    ...over,
  };
}

export function appState(over: Partial<AppState> = {}): AppState {
  return {
    device: { name: "내 PC", email: "player@pomu.gg", address: "10.66.66.10", node: "relay:51820" },
    driver: { installed: true, version: "3.6.2" },
    driverInstalling: false,
    games: [game()],
    session: null,
    warnings: [],
    lastError: null,
    serviceVersion: "0.1.0",
    linkAssist: true,
    update: null,
    ...over,
  };
}
