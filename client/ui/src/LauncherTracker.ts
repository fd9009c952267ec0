import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, launchGame } from "./api";
import type { AppState } from "./types";

export type LauncherPhase = "idle" | "opening" | "waiting" | "running" | "exited";

export interface TrackerState {
  phase: LauncherPhase;
  openedAt: number | null;
}

/** How long a launch may stay "opening" before the player is asked to start the game by hand. */
export const OPENING_GRACE_MS = 6000;

export function nextLauncherPhase(current: TrackerState, running: boolean, now: number): TrackerState {
  if (running) return current.phase === "running" ? current : { phase: "running", openedAt: null };
  if (current.phase === "running") return { phase: "exited", openedAt: null };
  if (current.phase === "opening" && current.openedAt !== null && now - current.openedAt >= OPENING_GRACE_MS) {
    return { phase: "waiting", openedAt: current.openedAt };
  }
  return current;
}

/** Whether the session's game is running in this snapshot (false without a session or entry). */
export function sessionGameRunning(state: AppState | null): boolean {
  const session = state?.session;
  if (!session) return false;
  return state.games.some((g) => g.id === session.gameId && g.running);
}

export interface Launcher {
  phase: LauncherPhase;
  error: string;
  play: (gameId: string) => void;
  launchWhenConnected: (gameId: string | null) => void;
}

const IDLE: TrackerState = { phase: "idle", openedAt: null };

export function useLauncherTracker(state: AppState | null, clock: () => number = Date.now): Launcher {
  const [tracker, setTracker] = useState<TrackerState>(IDLE);
  const [error, setError] = useState("");
  const armed = useRef<string | null>(null);
  const clockRef = useRef(clock);
  clockRef.current = clock;

  const play = useCallback((gameId: string) => {
    setError("");
    setTracker({ phase: "opening", openedAt: clockRef.current() });
    launchGame(gameId).catch((e: unknown) => {
      setTracker(IDLE);
      setError(errorText(e));
    });
  }, []);

  const launchWhenConnected = useCallback((gameId: string | null) => {
    armed.current = gameId;
  }, []);

  const running = sessionGameRunning(state);
  const session = state?.session ?? null;

  useEffect(() => {
    if (!state) return;
    if (state.session) {
      setTracker((cur) => nextLauncherPhase(cur, running, clockRef.current()));
    } else {
      setTracker(IDLE);
      setError("");
    }
  }, [state, running]);

  const sessionState = session?.state;
  const sessionGame = session?.gameId;
  useEffect(() => {
    if (sessionState !== "connected" || !sessionGame) return;
    const id = armed.current;
    if (id === null || id !== sessionGame) return;
    armed.current = null;
    if (!running) play(id);
  }, [sessionState, sessionGame, running, play]);

  return { phase: tracker.phase, error, play, launchWhenConnected };
}
