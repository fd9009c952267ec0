import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appState, game, GAME_ID, session } from "./fixtures";
import { nextLauncherPhase, useLauncherTracker } from "./LauncherTracker";
import type { TrackerState } from "./LauncherTracker";
import type { AppState } from "./types";

const launchGame = vi.fn<(id: string) => Promise<void>>();
vi.mock("./api", () => ({
  launchGame: (id: string) => launchGame(id),
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));

describe("nextLauncherPhase", () => {
  const t = (phase: TrackerState["phase"], openedAt: number | null = null): TrackerState => ({ phase, openedAt });
  it.each([
    { from: t("running"), running: true, now: 0, to: t("running") },
    { from: t("idle"), running: true, now: 0, to: t("running") },
    { from: t("opening", 100), running: true, now: 200, to: t("running") },
    { from: t("waiting", 100), running: true, now: 200, to: t("running") },
    { from: t("exited"), running: true, now: 0, to: t("running") },
    { from: t("running"), running: false, now: 0, to: t("exited") },
    { from: t("opening", 1000), running: false, now: 6999, to: t("opening", 1000) },
    { from: t("opening", 1000), running: false, now: 7000, to: t("waiting", 1000) },
    { from: t("opening"), running: false, now: 1e12, to: t("opening") },
    { from: t("waiting", 1000), running: false, now: 1e12, to: t("waiting", 1000) },
    { from: t("idle"), running: false, now: 1e12, to: t("idle") },
    { from: t("exited"), running: false, now: 1e12, to: t("exited") },
  ])("$from.phase (running $running, now $now) → $to.phase", ({ from, running, now, to }) => {
    expect(nextLauncherPhase(from, running, now)).toEqual(to);
  });
});

describe("useLauncherTracker", () => {
  let now = 0;
  const clock = () => now;
  beforeEach(() => {
    now = 10_000;
    launchGame.mockReset();
    launchGame.mockResolvedValue(undefined);
  });

  const snapshot = (state: AppState["session"], running = false): AppState =>
    appState({ session: state, games: [game({ running })] });

  it("follows a launch: opening, waiting after six seconds, running, exited, idle without a session", async () => {
    const { result, rerender } = renderHook(({ st }) => useLauncherTracker(st, clock), { initialProps: { st: snapshot(session()) } });
    expect(result.current.phase).toBe("idle");
    act(() => result.current.play(GAME_ID));
    expect(result.current.phase).toBe("opening");
    expect(launchGame).toHaveBeenCalledWith(GAME_ID);
    now += 5999;
    rerender({ st: snapshot(session()) });
    expect(result.current.phase).toBe("opening");
    now += 1;
    rerender({ st: snapshot(session()) });
    expect(result.current.phase).toBe("waiting");
    rerender({ st: snapshot(session(), true) });
    expect(result.current.phase).toBe("running");
    rerender({ st: snapshot(session(), false) });
    expect(result.current.phase).toBe("exited");
    rerender({ st: snapshot(null) });
    expect(result.current.phase).toBe("idle");
  });

  it("a failed launch returns to idle with the command's text, cleared when the session ends", async () => {
    launchGame.mockRejectedValue("이 게임의 실행 파일을 찾지 못했어요.");
    const { result, rerender } = renderHook(({ st }) => useLauncherTracker(st, clock), { initialProps: { st: snapshot(session()) } });
    await act(async () => result.current.play(GAME_ID));
    expect(result.current.phase).toBe("idle");
    expect(result.current.error).toBe("이 게임의 실행 파일을 찾지 못했어요.");
    rerender({ st: snapshot(null) });
    expect(result.current.error).toBe("");
  });

  it.each([
    { name: "launches once when the armed session first connects", armed: GAME_ID, running: false, launches: 1, phase: "opening" },
    { name: "does not launch a game that already runs", armed: GAME_ID, running: true, launches: 0, phase: "running" },
    { name: "does nothing when disarmed", armed: null, running: false, launches: 0, phase: "idle" },
    { name: "ignores an armed id for another game", armed: "other-game", running: false, launches: 0, phase: "idle" },
  ])("launch when connected $name", ({ armed, running, launches, phase }) => {
    const { result, rerender } = renderHook(({ st }) => useLauncherTracker(st, clock), {
      initialProps: { st: snapshot(session({ state: "connecting" }), running) },
    });
    act(() => result.current.launchWhenConnected(armed));
    rerender({ st: snapshot(session({ state: "connecting" }), running) });
    expect(launchGame).not.toHaveBeenCalled();
    rerender({ st: snapshot(session({ state: "connected" }), running) });
    rerender({ st: snapshot(session({ state: "reconnecting" }), running) });
    rerender({ st: snapshot(session({ state: "connected" }), running) });
    expect(launchGame).toHaveBeenCalledTimes(launches);
    expect(result.current.phase).toBe(phase);
  });
});
