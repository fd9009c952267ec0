import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appState, game, session } from "./fixtures";
import type { AppState, CloseAction, Prefs, Request } from "./types";
import { useWindowControl } from "./WindowControl";
import type { Shell } from "./WindowControl";

const api = vi.hoisted(() => ({
  hideToTray: vi.fn(async () => {}),
  quitApp: vi.fn(async () => {}),
  serviceCommand: vi.fn<(r: Request) => Promise<void>>(),
  getPrefs: vi.fn<() => Promise<Prefs>>(),
  setPrefs: vi.fn(async (_p: Prefs) => {}),
  listeners: {} as Record<string, () => void>,
  listenEvent: vi.fn(async (name: string, handler: () => void) => {
    api.listeners[name] = handler;
    return () => delete api.listeners[name];
  }),
}));
vi.mock("./api", async (importOriginal) => ({ ...(await importOriginal<typeof import("./api")>()), ...api }));

let shell!: Shell;
function Harness({ state }: { state: AppState }) {
  shell = useWindowControl(state);
  return <>{shell.dialogs}</>;
}

const withSession = (running: boolean) => appState({ session: session(), games: [game({ running })] });

async function mount(state: AppState, prefs: Partial<Prefs> = {}) {
  api.getPrefs.mockResolvedValue({ closeAction: "ask", notifications: true, stopWhenGameExits: false, ...prefs });
  const r = render(<Harness state={state} />);
  await act(async () => {});
  return r;
}

const title = () => screen.queryByRole("dialog")?.querySelector(".sheet-title")?.textContent ?? null;

describe("WindowControl", () => {
  beforeEach(() => {
    for (const f of [api.hideToTray, api.quitApp, api.setPrefs, api.listenEvent]) f.mockClear();
    api.serviceCommand.mockReset().mockResolvedValue(undefined);
  });

  it.each([
    { action: "tray", running: false, hides: 1, quits: 0, dialog: null },
    { action: "tray", running: true, hides: 1, quits: 0, dialog: null },
    { action: "quit", running: false, hides: 0, quits: 1, dialog: null },
    { action: "quit", running: true, hides: 0, quits: 0, dialog: "게임이 아직 켜져 있어요" },
    { action: "ask", running: true, hides: 0, quits: 0, dialog: "창을 닫을까요?" },
  ] as const)("close request with $action, game running $running", async ({ action, running, hides, quits, dialog }) => {
    await mount(withSession(running), { closeAction: action as CloseAction });
    act(() => api.listeners["close-requested"]());
    expect(api.hideToTray).toHaveBeenCalledTimes(hides);
    expect(api.quitApp).toHaveBeenCalledTimes(quits);
    expect(title()).toBe(dialog);
  });

  it.each([
    { remember: true, button: "종료", running: false, stored: "quit", quits: 1, hides: 0, next: null },
    { remember: false, button: "종료", running: false, stored: null, quits: 1, hides: 0, next: null },
    { remember: true, button: "트레이로 숨기기", running: false, stored: "tray", quits: 0, hides: 1, next: null },
    { remember: false, button: "종료", running: true, stored: null, quits: 0, hides: 0, next: "게임이 아직 켜져 있어요" },
  ])("close dialog: $button with remember $remember (running $running)", async ({ remember, button, running, stored, quits, hides, next }) => {
    await mount(withSession(running));
    act(() => shell.requestClose());
    const text = screen.getByRole("dialog").querySelector(".sheet-text")!.textContent;
    expect(text).toBe("트레이로 숨기면 연결은 그대로 유지돼요.\n종료하면 연결도 함께 끊겨요.");
    const toggle = screen.getByRole("switch", { name: "이 선택 기억하기" });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    if (remember) fireEvent.click(toggle);
    fireEvent.click(screen.getByText(button));
    expect(api.setPrefs.mock.calls).toEqual(stored ? [[{ closeAction: stored, notifications: true, stopWhenGameExits: false }]] : []);
    expect(api.quitApp).toHaveBeenCalledTimes(quits);
    expect(api.hideToTray).toHaveBeenCalledTimes(hides);
    expect(title()).toBe(next);
  });

  it("the remember switch is off every time the close dialog opens", async () => {
    await mount(appState());
    act(() => shell.requestClose());
    expect(screen.getByRole("dialog").querySelector(".sheet-text")!.textContent).toBe(
      "트레이로 숨기면 오른쪽 아래에서 계속 실행돼요.\n트레이 아이콘을 누르면 다시 열려요.",
    );
    fireEvent.click(screen.getByRole("switch", { name: "이 선택 기억하기" }));
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(title()).toBeNull();
    act(() => shell.requestClose());
    expect(screen.getByRole("switch", { name: "이 선택 기억하기" }).getAttribute("aria-checked")).toBe("false");
  });

  it("disconnect without the game running stops at once; a failure lands in stopError", async () => {
    api.serviceCommand.mockRejectedValueOnce(new Error("연결을 끊지 못했어요."));
    await mount(withSession(false));
    await act(async () => shell.requestStop());
    expect(api.serviceCommand).toHaveBeenCalledWith({ cmd: "stop" });
    expect(title()).toBeNull();
    expect(shell.stopError).toBe("연결을 끊지 못했어요.");
    expect(shell.stopping).toBe(false);
  });

  it("stop-running stays open and locked until the stop ends, then closes", async () => {
    let finish!: () => void;
    api.serviceCommand.mockImplementationOnce(() => new Promise<void>((r) => (finish = r)));
    await mount(withSession(true));
    act(() => api.listeners["confirm-stop"]());
    expect(screen.getByRole("dialog").querySelector(".sheet-text")!.textContent).toBe("지금 끊으면 게임 접속도 함께 끊겨요.\n게임을 먼저 끄는 걸 권해요.");
    fireEvent.click(screen.getByText("그래도 끊기"));
    expect(shell.stopping).toBe(true);
    expect(screen.getByText("끊는 중")).toBeTruthy();
    expect((screen.getByText("닫기") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(title()).toBe("게임이 아직 켜져 있어요");
    await act(async () => finish());
    expect(title()).toBeNull();
    expect(shell.stopError).toBe("");
  });

  it("confirm-quit opens quit-running; 그래도 종료 quits", async () => {
    await mount(withSession(true));
    act(() => api.listeners["confirm-quit"]());
    expect(screen.getByRole("dialog").querySelector(".sheet-text")!.textContent).toBe("종료하면 게임 접속도 함께 끊겨요.\n게임을 먼저 끄는 걸 권해요.");
    fireEvent.click(screen.getByText("그래도 종료"));
    expect(api.quitApp).toHaveBeenCalledTimes(1);
  });

  it("changePrefs merges over the prefs read at start and sends the whole object", async () => {
    await mount(appState(), { closeAction: "tray", stopWhenGameExits: true });
    act(() => shell.changePrefs({ notifications: false }));
    expect(shell.prefs).toEqual({ closeAction: "tray", notifications: false, stopWhenGameExits: true });
    expect(api.setPrefs).toHaveBeenLastCalledWith({ closeAction: "tray", notifications: false, stopWhenGameExits: true });
  });

  it("subscribes to the three client events once", async () => {
    const { rerender } = await mount(appState());
    rerender(<Harness state={withSession(true)} />);
    expect(api.listenEvent.mock.calls.map((c) => c[0])).toEqual(["close-requested", "confirm-stop", "confirm-quit"]);
  });
});
