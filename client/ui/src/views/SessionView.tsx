import { useMemo } from "react";
import { TimeChart } from "../chart/TimeChart";
import type { ChartSeries } from "../chart/TimeChart";
import { ActionButton } from "../components/ActionButton";
import { AlertLine, BandDivider, InfoRow } from "../components/Basics";
import { GameThumb } from "../components/GameThumb";
import { NumberTween } from "../components/NumberTween";
import { formatBytes, formatDuration, rounded } from "../format";
import type { Launcher, LauncherPhase } from "../LauncherTracker";
import type { Shell } from "../WindowControl";
import type { AppState, Sample, SessionStatus } from "../types";

export type Grade = "great" | "good" | "fair" | "poor" | "unknown";
export type Tone = "neutral" | "fair" | "poor" | "plain";

export function gradeQuality(gamePing: number | null, loss: number): Grade {
  if (gamePing === null) return "unknown";
  if (loss >= 5 || gamePing >= 300) return "poor";
  if (loss >= 1 || gamePing >= 220) return "fair";
  if (gamePing < 90) return "great";
  return "good";
}

const runningSentences: Record<Grade, { sentence: string; tone: Tone }> = {
  great: { sentence: "연결 상태가 아주 좋아요", tone: "plain" },
  good: { sentence: "연결 상태가 좋아요", tone: "plain" },
  fair: { sentence: "연결이 조금 불안정해요", tone: "fair" },
  poor: { sentence: "연결이 불안정해요", tone: "poor" },
  unknown: { sentence: "게임 핑을 재고 있어요", tone: "neutral" },
};

const phaseSentences: Record<Exclude<LauncherPhase, "running">, string> = {
  idle: "게임을 실행하면 게임 핑을 보여드려요",
  opening: "런처를 여는 중이에요",
  waiting: "런처에서 게임을 시작해 주세요",
  exited: "게임이 종료됐어요",
};

export function statusSentence(session: Pick<SessionStatus, "state">, phase: LauncherPhase, grade: Grade): { sentence: string; tone: Tone } {
  if (session.state === "connecting") return { sentence: "연결하고 있어요", tone: "neutral" };
  if (session.state === "reconnecting") return { sentence: "다시 연결하고 있어요", tone: "fair" };
  if (phase === "running") return runningSentences[grade];
  return { sentence: phaseSentences[phase], tone: "neutral" };
}

export const CHART_WINDOW = 60;
const pingFormat = (v: number) => `${rounded(v)}ms`;

export function SessionView({ state, session, history, now, launcher, shell }: {
  state: AppState;
  session: SessionStatus;
  history: Sample[];
  now: number;
  launcher: Pick<Launcher, "phase" | "error" | "play">;
  shell: Pick<Shell, "stopping" | "stopError" | "requestStop">;
}) {
  const game = state.games.find((g) => g.id === session.gameId);
  const phase = launcher.phase;
  const grade = gradeQuality(session.gamePing, session.loss);
  const { sentence, tone } = statusSentence(session, phase, grade);
  const alert = shell.stopError || launcher.error || state.lastError || "";

  const chart = useMemo(() => {
    const window = history.slice(-CHART_WINDOW);
    const series: ChartSeries[] = [{ label: "핑", colorVar: "--series-1", values: window.map((s) => s.gamePing ?? s.nodePing ?? null) }];
    return { count: window.length, times: window.map((s) => s.tMs), series };
  }, [history]);

  const connected = session.state === "connected";
  const disconnect = (kind: "primary" | "secondary") => (
    <ActionButton kind={kind} busy={shell.stopping} busyLabel="끊는 중" onClick={shell.requestStop}>
      연결 끊기
    </ActionButton>
  );

  let buttons: JSX.Element;
  if (phase === "running") {
    buttons = <div className="bottom">{disconnect("secondary")}</div>;
  } else if (phase === "exited" && connected) {
    buttons = (
      <div className="bottom two">
        <ActionButton kind="secondary" disabled={shell.stopping} onClick={() => launcher.play(session.gameId)}>
          다시 실행
        </ActionButton>
        {disconnect("primary")}
      </div>
    );
  } else {
    let right: JSX.Element;
    if (!connected) {
      right = <ActionButton busy busyLabel={session.state === "connecting" ? "연결하는 중" : "다시 연결하는 중"} />;
    } else if (phase === "opening") {
      right = <ActionButton busy busyLabel="런처를 여는 중" />;
    } else {
      right = (
        <ActionButton disabled={shell.stopping || !game || game.launcher === null} onClick={() => launcher.play(session.gameId)}>
          {phase === "waiting" ? "런처 다시 열기" : "게임 실행"}
        </ActionButton>
      );
    }
    buttons = (
      <div className="bottom two">
        {disconnect("secondary")}
        {right}
      </div>
    );
  }

  return (
    <>
      <div className="content view">
        <div className="summary">
          <div className="summary-game">
            {game ? <GameThumb game={game} small /> : null}
            <span>
              {game ? game.name : "게임"}
              {phase === "running" ? " · 실행 중" : ""}
            </span>
          </div>
          {/* The tween redraws on every animation frame while it runs: only the figure, not the view. */}
          <NumberTween target={session.gamePing ?? session.nodePing}>
            {(shown) => <div className="summary-number">{shown === null ? "—" : `${rounded(shown)}ms`}</div>}
          </NumberTween>
          <div className={tone === "plain" ? "summary-state" : `summary-state ${tone}`} role="status">
            {sentence}
          </div>
        </div>
        {alert ? <AlertLine tone="bad">{alert}</AlertLine> : null}
        {chart.count >= 2 ? (
          <div className="chart-inset">
            <TimeChart times={chart.times} series={chart.series} format={pingFormat} height={84} bare minMax={60} />
          </div>
        ) : null}
        <BandDivider />
        <InfoRow title="플레이 시간" value={formatDuration(now - session.startedMs)} />
        <InfoRow title="사용한 데이터" value={formatBytes(session.rxTotal + session.txTotal)} />
      </div>
      {buttons}
    </>
  );
}
