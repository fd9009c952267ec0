import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { appState, game, session } from "../fixtures";
import type { LauncherPhase } from "../LauncherTracker";
import type { Sample, SessionState } from "../types";
import { gradeQuality, SessionView, statusSentence } from "./SessionView";
import type { Grade } from "./SessionView";

const charts: { times: number[]; values: (number | null)[] }[] = [];
vi.mock("../chart/TimeChart", () => ({
  TimeChart: (p: { times: number[]; series: { values: (number | null)[] }[] }) => {
    charts.push({ times: p.times, values: p.series[0].values });
    return <div data-testid="chart" />;
  },
}));

describe("gradeQuality", () => {
  it.each([
    [null, 0, "unknown"],
    [null, 50, "unknown"],
    [89.9, 0, "great"],
    [90, 0, "good"],
    [219.9, 0.9, "good"],
    [220, 0, "fair"],
    [299, 0, "fair"],
    [300, 0, "poor"],
    [50, 1, "fair"],
    [50, 5, "poor"],
  ] as const)("game ping %s, loss %s → %s", (ping, loss, grade) => {
    expect(gradeQuality(ping, loss)).toBe(grade);
  });
});

describe("statusSentence", () => {
  it.each([
    ["connecting", "running", "great", "연결하고 있어요", "neutral"],
    ["reconnecting", "running", "great", "다시 연결하고 있어요", "fair"],
    ["connected", "idle", "great", "게임을 실행하면 게임 핑을 보여드려요", "neutral"],
    ["connected", "opening", "poor", "런처를 여는 중이에요", "neutral"],
    ["connected", "waiting", "good", "런처에서 게임을 시작해 주세요", "neutral"],
    ["connected", "exited", "good", "게임이 종료됐어요", "neutral"],
    ["connected", "running", "great", "연결 상태가 아주 좋아요", "plain"],
    ["connected", "running", "good", "연결 상태가 좋아요", "plain"],
    ["connected", "running", "fair", "연결이 조금 불안정해요", "fair"],
    ["connected", "running", "poor", "연결이 불안정해요", "poor"],
    ["connected", "running", "unknown", "게임 핑을 재고 있어요", "neutral"],
  ] as const)("%s / %s / %s → %s", (state, phase, grade, sentence, tone) => {
    expect(statusSentence({ state: state as SessionState }, phase as LauncherPhase, grade as Grade)).toEqual({ sentence, tone });
  });
});

function samples(n: number): Sample[] {
  return Array.from({ length: n }, (_, i) => ({
    tMs: 1000 * i,
    nodePing: 130,
    gamePing: i % 2 ? null : 150,
    loss: 0,
    jitter: 1,
    rxBps: 0,
    txBps: 0,
  }));
}

function renderView(opts: {
  phase?: LauncherPhase;
  state?: SessionState;
  stopping?: boolean;
  listed?: boolean;
  launcher?: string | null;
  history?: Sample[];
  gamePing?: number | null;
  stopError?: string;
  launchError?: string;
  lastError?: string | null;
}) {
  const s = session({ state: opts.state ?? "connected", gamePing: opts.gamePing === undefined ? 150 : opts.gamePing, nodePing: 131.6 });
  const st = appState({
    session: s,
    games: opts.listed === false ? [] : [game({ launcher: opts.launcher === undefined ? "nxl://" : opts.launcher })],
    lastError: opts.lastError ?? null,
  });
  const play = vi.fn();
  const requestStop = vi.fn();
  render(
    <SessionView
      state={st}
      session={s}
      history={opts.history ?? []}
      now={s.startedMs + 2_832_000}
      launcher={{ phase: opts.phase ?? "idle", error: opts.launchError ?? "", play }}
      shell={{ stopping: opts.stopping ?? false, stopError: opts.stopError ?? "", requestStop }}
    />,
  );
  return { play, requestStop };
}

const buttons = () =>
  screen.getAllByRole("button").map((b) => ({ text: b.textContent, disabled: (b as HTMLButtonElement).disabled, busy: b.classList.contains("busy") }));

describe("SessionView buttons", () => {
  it.each([
    { name: "running", opts: { phase: "running" as const }, want: [{ text: "연결 끊기", disabled: false, busy: false }] },
    { name: "running while reconnecting", opts: { phase: "running" as const, state: "reconnecting" as const }, want: [{ text: "연결 끊기", disabled: false, busy: false }] },
    { name: "running while stopping", opts: { phase: "running" as const, stopping: true }, want: [{ text: "끊는 중", disabled: true, busy: true }] },
    {
      name: "exited",
      opts: { phase: "exited" as const },
      want: [
        { text: "다시 실행", disabled: false, busy: false },
        { text: "연결 끊기", disabled: false, busy: false },
      ],
    },
    {
      name: "opening",
      opts: { phase: "opening" as const },
      want: [
        { text: "연결 끊기", disabled: false, busy: false },
        { text: "런처를 여는 중", disabled: true, busy: true },
      ],
    },
    {
      name: "idle",
      opts: { phase: "idle" as const },
      want: [
        { text: "연결 끊기", disabled: false, busy: false },
        { text: "게임 실행", disabled: false, busy: false },
      ],
    },
    {
      name: "waiting",
      opts: { phase: "waiting" as const },
      want: [
        { text: "연결 끊기", disabled: false, busy: false },
        { text: "런처 다시 열기", disabled: false, busy: false },
      ],
    },
    {
      name: "idle, game not listed",
      opts: { phase: "idle" as const, listed: false },
      want: [
        { text: "연결 끊기", disabled: false, busy: false },
        { text: "게임 실행", disabled: true, busy: false },
      ],
    },
    {
      name: "idle, no launcher",
      opts: { phase: "idle" as const, launcher: null },
      want: [
        { text: "연결 끊기", disabled: false, busy: false },
        { text: "게임 실행", disabled: true, busy: false },
      ],
    },
    {
      name: "idle while stopping",
      opts: { phase: "idle" as const, stopping: true },
      want: [
        { text: "끊는 중", disabled: true, busy: true },
        { text: "게임 실행", disabled: true, busy: false },
      ],
    },
    {
      name: "connecting",
      opts: { phase: "exited" as const, state: "connecting" as const },
      want: [
        { text: "연결 끊기", disabled: false, busy: false },
        { text: "연결하는 중", disabled: true, busy: true },
      ],
    },
    {
      name: "reconnecting",
      opts: { phase: "idle" as const, state: "reconnecting" as const },
      want: [
        { text: "연결 끊기", disabled: false, busy: false },
        { text: "다시 연결하는 중", disabled: true, busy: true },
      ],
    },
  ])("$name", ({ opts, want }) => {
    renderView(opts);
    expect(buttons()).toEqual(want);
  });

  it("the launch button plays the session's game; disconnect asks the shell", () => {
    const { play, requestStop } = renderView({ phase: "idle" });
    screen.getByText("게임 실행").click();
    screen.getByText("연결 끊기").click();
    expect(play).toHaveBeenCalledWith("maplestory-classic-world");
    expect(requestStop).toHaveBeenCalledTimes(1);
  });
});

describe("SessionView summary", () => {
  it("falls back to the node ping, grades by the game ping only", () => {
    renderView({ phase: "running", gamePing: null });
    expect(screen.getByText("132ms")).toBeTruthy();
    const status = screen.getByRole("status");
    expect(status.textContent).toBe("게임 핑을 재고 있어요");
    expect(status.className).toBe("summary-state neutral");
    expect(screen.getByText(/ · 실행 중/)).toBeTruthy();
    expect(screen.getByText("47:12")).toBeTruthy();
    expect(screen.getByText("98.7 MB")).toBeTruthy();
  });

  it("names a game missing from the catalog 게임", () => {
    renderView({ listed: false });
    expect(screen.getByText("게임")).toBeTruthy();
  });

  it.each([
    { stopError: "끊지 못했어요", launchError: "실행 못 함", lastError: "서비스 오류", shown: "끊지 못했어요" },
    { stopError: "", launchError: "실행 못 함", lastError: "서비스 오류", shown: "실행 못 함" },
    { stopError: "", launchError: "", lastError: "서비스 오류", shown: "서비스 오류" },
  ])("the alert shows $shown first", ({ stopError, launchError, lastError, shown }) => {
    renderView({ stopError, launchError, lastError });
    const alert = document.querySelector(".alert.bad");
    expect(alert?.textContent).toBe(shown);
  });

  it.each([
    { n: 1, chart: false, points: 0 },
    { n: 2, chart: true, points: 2 },
    { n: 900, chart: true, points: 60 },
  ])("with $n samples the mini chart shows $points points", ({ n, chart, points }) => {
    charts.length = 0;
    renderView({ history: samples(n) });
    expect(!!screen.queryByTestId("chart")).toBe(chart);
    if (chart) {
      const last = charts[charts.length - 1];
      expect(last.times).toHaveLength(points);
      expect(last.times[points - 1]).toBe((n - 1) * 1000);
      // game ping, or the node ping where the game ping is unknown
      expect(new Set(last.values)).toEqual(new Set(n > 1 ? [150, 130] : [150]));
    }
  });
});

describe("SessionView figure", () => {
  afterEach(() => vi.useRealTimers());

  // The tween runs on animation frames for 420 ms of every second: only the figure may redraw
  // then, not the view with its chart and rows.
  it("eases to a new ping on its own, without drawing the view again", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance", "Date"] });
    const history = samples(10);
    const s = session({ state: "connected", gamePing: 100, nodePing: 130 });
    const view = (gamePing: number) => (
      <SessionView
        state={appState({ session: s, games: [game()] })}
        session={{ ...s, gamePing }}
        history={history}
        now={s.startedMs + 60_000}
        launcher={{ phase: "running", error: "", play: () => {} }}
        shell={{ stopping: false, stopError: "", requestStop: () => {} }}
      />
    );
    const { rerender } = render(view(100));
    const figure = () => document.querySelector(".summary-number")!.textContent;
    expect(figure()).toBe("100ms");
    rerender(view(200));
    // The chart stand-in records each time the view draws it.
    const drawn = charts.length;
    // Frame by frame, as the browser paints each one.
    const shown: number[] = [];
    for (let t = 0; t < 600; t += 16) {
      act(() => {
        vi.advanceTimersByTime(16);
      });
      shown.push(Number.parseInt(figure()!, 10));
    }
    expect(shown.some((v) => v > 150 && v < 200)).toBe(true);
    expect(shown.every((v, i) => i === 0 || v >= shown[i - 1])).toBe(true);
    expect(figure()).toBe("200ms");
    expect(charts.length - drawn, "times the view was drawn while the figure eased").toBe(0);
  });
});
