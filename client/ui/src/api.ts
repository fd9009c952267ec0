// Shell wrappers and request helpers. Inside the client each wrapper invokes a client command or
// a granted shell operation; in a plain browser it answers from the in-page preview.
import { inShell } from "./shell/ipc";
import { preview } from "./preview/PreviewService";
import type { Prefs, Request, Response } from "./types";

type CoreModule = typeof import("./shell/core");
type EventModule = typeof import("./shell/event");
type WindowModule = typeof import("./shell/window");
type AutostartModule = typeof import("./shell/autostart");

function once<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null;
  return () => (pending ??= load());
}

const core = once<CoreModule>(() => import("./shell/core"));
const events = once<EventModule>(() => import("./shell/event"));
const currentWindow = once<WindowModule>(() => import("./shell/window"));
const autostart = once<AutostartModule>(() => import("./shell/autostart"));

async function call<T>(op: string, args?: Record<string, unknown>): Promise<T> {
  return (await core()).invoke<T>(op, args);
}

export const defaultPrefs: Prefs = { closeAction: "ask", notifications: true, stopWhenGameExits: false };

let previewPrefs: Prefs = { ...defaultPrefs };

export function serviceRequest(request: Request): Promise<Response> {
  if (!inShell) return preview().handle(request);
  return call<Response>("service_call", { request });
}

export async function openUpdate(): Promise<void> {
  if (inShell) await call("open_update");
}

export async function launchGame(gameId: string): Promise<void> {
  if (!inShell) {
    console.info("launch", gameId);
    return;
  }
  await call("launch_game", { gameId });
}

export async function gameIcon(gameId: string): Promise<string | null> {
  if (!inShell) return preview().params.icon;
  try {
    return await call<string>("game_icon", { gameId });
  } catch {
    return null;
  }
}

export async function pickFolder(gameId: string): Promise<string | null> {
  if (!inShell) return preview().pickedFolder;
  return call<string | null>("pick_folder", { gameId });
}

export async function getPrefs(): Promise<Prefs> {
  if (!inShell) return { ...previewPrefs };
  return call<Prefs>("get_prefs");
}

export async function setPrefs(prefs: Prefs): Promise<void> {
  if (!inShell) {
    previewPrefs = { ...prefs };
    return;
  }
  await call("set_prefs", { prefs });
}

export async function hideToTray(): Promise<void> {
  if (inShell) await call("hide_to_tray");
}

export async function quitApp(): Promise<void> {
  if (inShell) await call("quit_app");
}

export async function listenEvent(name: string, handler: () => void): Promise<() => void> {
  if (!inShell) return () => {};
  return (await events()).listen(name, () => handler());
}

export async function computerName(): Promise<string> {
  if (!inShell) return "내 PC";
  return call<string>("computer_name");
}

export async function startedHidden(): Promise<boolean> {
  if (!inShell) return false;
  return call<boolean>("started_hidden");
}

export async function showWindow(): Promise<void> {
  if (inShell) await (await currentWindow()).show();
}

export async function minimizeWindow(): Promise<void> {
  if (inShell) await (await currentWindow()).minimize();
}

export async function startDragging(): Promise<void> {
  if (inShell) await (await currentWindow()).startDragging();
}

export async function toggleMaximize(): Promise<void> {
  if (inShell) await (await currentWindow()).toggleMaximize();
}

export async function autostartEnabled(): Promise<boolean> {
  if (!inShell) return false;
  return (await autostart()).isEnabled();
}

export async function setAutostart(on: boolean): Promise<void> {
  if (!inShell) return;
  const a = await autostart();
  await (on ? a.enable() : a.disable());
}

// ---- request helpers ----

let refreshHook: (() => Promise<void>) | null = null;

export function setRefreshHook(hook: (() => Promise<void>) | null): void {
  refreshHook = hook;
}

async function refresh(): Promise<void> {
  if (refreshHook) await refreshHook();
}

/** For requests whose answer is only success or failure; resolves once the new state is read. */
export async function serviceCommand(request: Request): Promise<void> {
  const reply = await serviceRequest(request);
  if (reply.kind === "error") throw new Error(reply.message);
  await refresh();
}

export async function loginRequest(email: string, password: string, name: string): Promise<"ok" | "pending" | "rejected"> {
  const reply = await serviceRequest({ cmd: "login", email, password, name });
  if (reply.kind === "error") throw new Error(reply.message);
  if (reply.kind === "pending" || reply.kind === "rejected") return reply.kind;
  await refresh();
  return "ok";
}

/** The text of a failure as the views show it: an Error's message, a rejected text as it is. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}
