import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./AppRoot";
import { appState, session } from "./fixtures";
import type { AppState, Request, Response, Sample } from "./types";

const api = vi.hoisted(() => ({
  serviceRequest: vi.fn<(r: Request) => Promise<Response>>(),
  startedHidden: vi.fn(async () => false),
  showWindow: vi.fn(async () => {}),
  getPrefs: vi.fn(async () => ({ closeAction: "ask" as const, notifications: true, stopWhenGameExits: false })),
  listenEvent: vi.fn(async () => () => {}),
  setRefreshHook: vi.fn(),
}));
vi.mock("./api", async (importOriginal) => ({ ...(await importOriginal<typeof import("./api")>()), ...api }));

// The views stand in as their names and the inputs that matter here.
vi.mock("./views/SignInView", () => ({ SignInView: () => <div>SignInView</div> }));
vi.mock("./views/DriverInstallView", () => ({ DriverInstallView: () => <div>DriverInstallView</div> }));
vi.mock("./views/GameSelectView", () => ({ GameSelectView: () => <div>GameSelectView</div> }));
vi.mock("./views/SessionView", () => ({ SessionView: (p: { history: Sample[] }) => <div>SessionView {p.history.length}</div> }));
vi.mock("./views/StatsView", () => ({ StatsView: (p: { history: Sample[] }) => <div>StatsView {p.history.length}</div> }));
vi.mock("./views/SettingsView", () => ({ SettingsView: () => <div>SettingsView</div> }));

const sample: Sample = { tMs: 1, nodePing: 1, gamePing: 1, loss: 0, jitter: 0, rxBps: 0, txBps: 0 };

let current: AppState | "down";
let historyReply: Response;
beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  current = appState();
  historyReply = { kind: "history", samples: [sample, sample] };
  api.serviceRequest.mockReset().mockImplementation(async (r) => {
    if (current === "down") throw "Connection refused (os error 111)";
    if (r.cmd === "state") return { kind: "state", state: current };
    return historyReply;
  });
  api.startedHidden.mockClear();
  api.showWindow.mockClear();
});
afterEach(() => vi.useRealTimers());

async function tick(ms = 1000) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const area = () => document.querySelector(".app")!.textContent!;

describe("AppRoot", () => {
  it.each([
    { name: "no device", state: appState({ device: null }), view: "SignInView", tabs: false },
    { name: "no driver", state: appState({ driver: { installed: false, version: null } }), view: "DriverInstallView", tabs: false },
    { name: "no session", state: appState(), view: "GameSelectView", tabs: true },
    { name: "a session", state: appState({ session: session() }), view: "SessionView 2", tabs: true },
  ])("routes $name to $view", async ({ state, view, tabs }) => {
    current = state;
    render(<AppRoot />);
    await tick(0);
    expect(area()).toContain(view);
    expect(!!screen.queryByRole("navigation", { name: "메뉴" })).toBe(tabs);
  });

  it("offline replaces every view until a poll succeeds; the window is shown once", async () => {
    current = "down";
    render(<AppRoot />);
    await tick(0);
    expect(area()).toContain("연결하지 못했어요");
    expect(api.startedHidden).toHaveBeenCalledTimes(1);
    expect(api.showWindow).toHaveBeenCalledTimes(1);
    current = appState();
    await tick(1000);
    expect(area()).toContain("GameSelectView");
    current = "down";
    await tick(1000);
    expect(area()).toContain("다시 시도");
    current = appState();
    await act(async () => {
      fireEvent.click(screen.getByText("다시 시도"));
    });
    expect(area()).toContain("GameSelectView");
    expect(api.showWindow).toHaveBeenCalledTimes(1);
  });

  it("keeps state and history on unexpected replies, empties the history without a session", async () => {
    current = appState({ session: session() });
    render(<AppRoot />);
    await tick(0);
    expect(area()).toContain("SessionView 2");
    historyReply = { kind: "error", message: "x" };
    await tick(1000);
    expect(area()).toContain("SessionView 2");
    api.serviceRequest.mockImplementation(async () => ({ kind: "ok" }));
    await tick(1000);
    expect(area()).toContain("SessionView 2");
    api.serviceRequest.mockImplementation(async (r) => (r.cmd === "state" ? { kind: "state", state: appState() } : historyReply));
    await tick(1000);
    fireEvent.click(screen.getByText("통계"));
    expect(area()).toContain("StatsView 0");
  });

  it("does not poll while the page is hidden", async () => {
    render(<AppRoot />);
    await tick(0);
    const calls = api.serviceRequest.mock.calls.length;
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await tick(3000);
    expect(api.serviceRequest.mock.calls.length).toBe(calls);
    visibility.mockReturnValue("visible");
    await tick(1000);
    expect(api.serviceRequest.mock.calls.length).toBeGreaterThan(calls);
    visibility.mockRestore();
  });

  it.each([
    { stored: null, attr: null, written: "system" },
    { stored: "dark", attr: "dark", written: "dark" },
    { stored: "light", attr: "light", written: "light" },
    { stored: "purple", attr: null, written: "system" },
  ])("theme stored as $stored applies $attr", async ({ stored, attr, written }) => {
    if (stored) localStorage.setItem("theme", stored);
    render(<AppRoot />);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attr);
    await tick(0);
    expect(localStorage.getItem("theme")).toBe(written);
  });
});
