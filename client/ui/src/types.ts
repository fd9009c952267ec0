// The records the service hands the page, in their JSON form. Optional keys arrive as null.

export interface Sample {
  tMs: number;
  nodePing: number | null;
  gamePing: number | null;
  loss: number;
  jitter: number;
  rxBps: number;
  txBps: number;
}

export interface ProcessStat {
  name: string;
  connections: number;
  txBytes: number;
  rxBytes: number;
}

export interface FlowStat {
  process: string;
  protocol: string;
  remote: string;
  rttMs: number | null;
  txBytes: number;
  rxBytes: number;
}

export type SessionState = "connecting" | "connected" | "reconnecting";

export interface SessionStatus {
  gameId: string;
  state: SessionState;
  startedMs: number;
  nodePing: number | null;
  gamePing: number | null;
  loss: number;
  jitter: number;
  rxBps: number;
  txBps: number;
  rxTotal: number;
  txTotal: number;
  sinceHandshakeS: number | null;
  assistActive: boolean;
  processes: ProcessStat[];
  flows: FlowStat[];
  unidentified: number;
  adapterName: string;
}

export interface GameInfo {
  id: string;
  name: string;
  publisher: string;
  regionLabel: string;
  launcher: string | null;
  installed: boolean;
  exePath: string | null;
  running: boolean;
  installHint: string | null;
  image: string | null;
}

export interface DriverInfo {
  installed: boolean;
  version: string | null;
}

export interface DeviceInfo {
  name: string;
  email: string;
  address: string;
  node: string;
}

export interface UpdateInfo {
  version: string;
  url: string;
}

export interface AppState {
  device: DeviceInfo | null;
  driver: DriverInfo;
  driverInstalling: boolean;
  games: GameInfo[];
  session: SessionStatus | null;
  warnings: string[];
  lastError: string | null;
  serviceVersion: string;
  linkAssist: boolean;
  update: UpdateInfo | null;
}

export type Request =
  | { cmd: "state" }
  | { cmd: "history" }
  | { cmd: "signup"; email: string; password: string }
  | { cmd: "login"; email: string; password: string; name: string }
  | { cmd: "forget" }
  | { cmd: "installDriver" }
  | { cmd: "setGamePath"; game: string; path: string }
  | { cmd: "start"; game: string }
  | { cmd: "stop" }
  | { cmd: "refreshCatalog" }
  | { cmd: "setLinkAssist"; enabled: boolean };

export type Response =
  | { kind: "state"; state: AppState }
  | { kind: "history"; samples: Sample[] }
  | { kind: "ok" }
  | { kind: "pending" }
  | { kind: "rejected" }
  | { kind: "error"; message: string };

export type CloseAction = "ask" | "tray" | "quit";

export interface Prefs {
  closeAction: CloseAction;
  notifications: boolean;
  stopWhenGameExits: boolean;
  trayHintShown?: boolean;
}
