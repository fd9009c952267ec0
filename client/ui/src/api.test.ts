import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PomuIpc } from "./shell/ipc";

type Api = typeof import("./api");

/** Loads the wrappers as the client would see them: with the bridge global present. */
async function loadInShell(invoke: PomuIpc["invoke"], listen?: PomuIpc["listen"]): Promise<Api> {
  vi.resetModules();
  window.__POMU_IPC__ = { invoke, listen: listen ?? (async () => () => {}) };
  return import("./api");
}

async function loadInBrowser(): Promise<Api> {
  vi.resetModules();
  delete window.__POMU_IPC__;
  return import("./api");
}

afterEach(() => {
  delete window.__POMU_IPC__;
});

describe("request helpers inside the client", () => {
  let calls: { op: string; args?: Record<string, unknown> }[];
  beforeEach(() => {
    calls = [];
  });

  it("serviceCommand resolves only after the refreshed state was read", async () => {
    const api = await loadInShell(async (op, args) => {
      calls.push({ op, args });
      return { kind: "ok" };
    });
    let release!: () => void;
    const refreshed = new Promise<void>((r) => (release = r));
    let refreshDone = false;
    api.setRefreshHook(async () => {
      await refreshed;
      refreshDone = true;
    });
    let settled = false;
    const done = api.serviceCommand({ cmd: "start", game: "g" }).then(() => (settled = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toBe(false);
    release();
    await done;
    expect(refreshDone).toBe(true);
    expect(calls).toEqual([{ op: "service_call", args: { request: { cmd: "start", game: "g" } } }]);
  });

  it("serviceCommand turns an error reply into a failure with its message and does not refresh", async () => {
    const api = await loadInShell(async () => ({ kind: "error", message: "드라이버를 먼저 설치해 주세요." }));
    const hook = vi.fn(async () => {});
    api.setRefreshHook(hook);
    await expect(api.serviceCommand({ cmd: "stop" })).rejects.toThrow("드라이버를 먼저 설치해 주세요.");
    expect(hook).not.toHaveBeenCalled();
  });

  it("a rejected service_call reaches the caller unchanged", async () => {
    const api = await loadInShell(() => Promise.reject("No such file or directory (os error 2)"));
    await expect(api.serviceCommand({ cmd: "stop" })).rejects.toBe("No such file or directory (os error 2)");
    await expect(api.loginRequest("a@b.c", "pw", "PC")).rejects.toBe("No such file or directory (os error 2)");
  });

  it.each([
    { reply: { kind: "ok" }, result: "ok", refreshed: true },
    { reply: { kind: "state", state: {} }, result: "ok", refreshed: true },
    { reply: { kind: "pending" }, result: "pending", refreshed: false },
    { reply: { kind: "rejected" }, result: "rejected", refreshed: false },
  ])("loginRequest answers $result for a $reply.kind reply", async ({ reply, result, refreshed }) => {
    const api = await loadInShell(async (op, args) => {
      calls.push({ op, args });
      return reply;
    });
    const hook = vi.fn(async () => {});
    api.setRefreshHook(hook);
    await expect(api.loginRequest("a@b.co", "secret", "내 PC")).resolves.toBe(result);
    expect(hook).toHaveBeenCalledTimes(refreshed ? 1 : 0);
    const request = calls[0].args!.request as Record<string, unknown>;
    expect(Object.keys(request)).toEqual(["cmd", "email", "password", "name"]);
    expect(request).toEqual({ cmd: "login", email: "a@b.co", password: "secret", name: "내 PC" });
  });

  it("loginRequest fails with the message of an error reply", async () => {
    const api = await loadInShell(async () => ({ kind: "error", message: "이메일이나 비밀번호가 맞지 않아요." }));
    await expect(api.loginRequest("a@b.co", "x", "n")).rejects.toThrow("이메일이나 비밀번호가 맞지 않아요.");
  });

  it.each([
    { name: "openUpdate", run: (a: Api) => a.openUpdate(), op: "open_update", args: undefined },
    { name: "launchGame", run: (a: Api) => a.launchGame("g1"), op: "launch_game", args: { gameId: "g1" } },
    { name: "pickFolder", run: (a: Api) => a.pickFolder("g1"), op: "pick_folder", args: { gameId: "g1" } },
    { name: "getPrefs", run: (a: Api) => a.getPrefs(), op: "get_prefs", args: undefined },
    {
      name: "setPrefs",
      run: (a: Api) => a.setPrefs({ closeAction: "tray", notifications: false, stopWhenGameExits: true }),
      op: "set_prefs",
      args: { prefs: { closeAction: "tray", notifications: false, stopWhenGameExits: true } },
    },
    { name: "hideToTray", run: (a: Api) => a.hideToTray(), op: "hide_to_tray", args: undefined },
    { name: "quitApp", run: (a: Api) => a.quitApp(), op: "quit_app", args: undefined },
    { name: "computerName", run: (a: Api) => a.computerName(), op: "computer_name", args: undefined },
    { name: "startedHidden", run: (a: Api) => a.startedHidden(), op: "started_hidden", args: undefined },
    { name: "showWindow", run: (a: Api) => a.showWindow(), op: "window|show", args: undefined },
    { name: "minimizeWindow", run: (a: Api) => a.minimizeWindow(), op: "window|minimize", args: undefined },
    { name: "startDragging", run: (a: Api) => a.startDragging(), op: "window|start_dragging", args: undefined },
    { name: "toggleMaximize", run: (a: Api) => a.toggleMaximize(), op: "window|toggle_maximize", args: undefined },
    { name: "autostartEnabled", run: (a: Api) => a.autostartEnabled(), op: "autostart|is_enabled", args: undefined },
    { name: "setAutostart(true)", run: (a: Api) => a.setAutostart(true), op: "autostart|enable", args: undefined },
    { name: "setAutostart(false)", run: (a: Api) => a.setAutostart(false), op: "autostart|disable", args: undefined },
  ])("$name invokes $op", async ({ run, op, args }) => {
    const api = await loadInShell(async (o, a) => {
      calls.push({ op: o, args: a });
      return null;
    });
    await run(api);
    expect(calls).toEqual([{ op, args }]);
  });

  it("a command's error passes through the wrapper; gameIcon turns any error into null", async () => {
    const api = await loadInShell((op) => Promise.reject(op === "launch_game" ? "이 게임의 실행 파일을 찾지 못했어요." : "unknown game"));
    await expect(api.launchGame("g")).rejects.toBe("이 게임의 실행 파일을 찾지 못했어요.");
    await expect(api.gameIcon("g")).resolves.toBeNull();
  });

  it("listenEvent subscribes through the bridge and resolves to its unsubscribe", async () => {
    const unlisten = vi.fn();
    const handlers: Record<string, () => void> = {};
    const api = await loadInShell(
      async () => null,
      async (event, handler) => {
        handlers[event] = () => handler(null);
        return unlisten;
      },
    );
    const seen = vi.fn();
    const off = await api.listenEvent("confirm-quit", seen);
    handlers["confirm-quit"]();
    expect(seen).toHaveBeenCalledTimes(1);
    off();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe("wrappers outside the client", () => {
  it("answer with the fallbacks and never fail", async () => {
    const api = await loadInBrowser();
    const log = vi.spyOn(console, "info").mockImplementation(() => {});
    await expect(api.computerName()).resolves.toBe("내 PC");
    await expect(api.startedHidden()).resolves.toBe(false);
    await expect(api.autostartEnabled()).resolves.toBe(false);
    await expect(api.pickFolder("maplestory-classic-world")).resolves.toBe("C:\\Nexon\\Library\\maplestorycw");
    await expect(api.gameIcon("maplestory-classic-world")).resolves.toBeNull();
    await api.launchGame("maplestory-classic-world");
    expect(log).toHaveBeenCalledWith("launch", "maplestory-classic-world");
    for (const op of [api.openUpdate, api.hideToTray, api.quitApp, api.showWindow, api.minimizeWindow]) await expect(op()).resolves.toBeUndefined();
    await expect(api.setAutostart(true)).resolves.toBeUndefined();
    const off = await api.listenEvent("close-requested", () => {});
    expect(off()).toBeUndefined();
    log.mockRestore();
  });

  it("keep one in-page preferences object", async () => {
    const api = await loadInBrowser();
    await expect(api.getPrefs()).resolves.toEqual({ closeAction: "ask", notifications: true, stopWhenGameExits: false });
    await api.setPrefs({ closeAction: "quit", notifications: false, stopWhenGameExits: true });
    await expect(api.getPrefs()).resolves.toEqual({ closeAction: "quit", notifications: false, stopWhenGameExits: true });
  });
});
