import { useMemo, useState } from "react";
import { TimeChart } from "../chart/TimeChart";
import type { ChartSeries } from "../chart/TimeChart";
import { BandDivider, ChoiceChips, InfoRow } from "../components/Basics";
import { formatBitrate, formatBytes, formatClock, formatDuration, formatMs, oneDecimal, rounded } from "../format";
import type { Sample, SessionStatus } from "../types";

export type Period = "60" | "300" | "900";
export const TABLE_ROWS = 120;

export const pingFormat = (v: number) => `${rounded(v)}ms`;
export const lossFormat = (v: number) => `${v < 10 ? oneDecimal(v) : rounded(v)}%`;
export const jitterFormat = (v: number) => `${oneDecimal(v)}ms`;

/** A program's name as listed: without a final ".exe" in any letter case. */
export function programName(name: string): string {
  return name.replace(/\.exe$/i, "");
}

export function assistValue(linkAssist: boolean, assistActive: boolean): string {
  if (!linkAssist) return "꺼짐";
  return assistActive ? "작동 중" : "대기 중";
}

export function seriesGroups(window: Sample[]) {
  const pick = (f: (s: Sample) => number | null) => window.map(f);
  return {
    ping: [
      { label: "게임 서버", colorVar: "--series-1", values: pick((s) => s.gamePing) },
      { label: "산호세", colorVar: "--series-2", values: pick((s) => s.nodePing) },
    ],
    speed: [
      { label: "받기", colorVar: "--series-1", values: pick((s) => s.rxBps) },
      { label: "보내기", colorVar: "--series-2", values: pick((s) => s.txBps) },
    ],
    loss: [{ label: "패킷 손실", colorVar: "--series-1", values: pick((s) => s.loss) }],
    jitter: [{ label: "지터", colorVar: "--series-1", values: pick((s) => s.jitter) }],
  };
}

function lastValue(values: (number | null)[]): number | null {
  for (let i = values.length - 1; i >= 0; i--) if (values[i] != null) return values[i];
  return null;
}

export function MetricSection({ title, latest, times, series, format, minMax }: {
  title: string;
  latest: string;
  times: number[];
  series: ChartSeries[];
  format: (v: number) => string;
  minMax: number;
}) {
  const [table, setTable] = useState(false);
  const rows = useMemo(() => {
    if (!table) return [];
    const out: number[] = [];
    for (let i = times.length - 1; i >= 0 && out.length < TABLE_ROWS; i--) out.push(i);
    return out;
  }, [table, times]);

  return (
    <section className="metric">
      <div className="metric-head">
        <span className="metric-label">{title}</span>
        <button type="button" className="link-button" onClick={() => setTable(!table)}>
          {table ? "그래프" : "표"}
        </button>
      </div>
      <div className="metric-value">{latest}</div>
      {series.length >= 2 ? (
        <div className="legend">
          {series.map((s) => {
            const last = lastValue(s.values);
            return (
              <span key={s.label}>
                <i style={{ background: `var(${s.colorVar})` }} />
                {s.label} <b>{last === null ? "—" : format(last)}</b>
              </span>
            );
          })}
        </div>
      ) : null}
      {table ? (
        <div className="data-table-wrap">
          <table className="data-table">
            <thead>
              <tr>
                <th>시각</th>
                {series.map((s) => (
                  <th key={s.label}>{s.label}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((i) => (
                <tr key={times[i]}>
                  <td>{formatClock(times[i])}</td>
                  {series.map((s) => {
                    const v = s.values[i];
                    return <td key={s.label}>{v == null ? "—" : format(v)}</td>;
                  })}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : (
        <TimeChart times={times} series={series} format={format} height={124} minMax={minMax} />
      )}
    </section>
  );
}

export function StatsView({ session, history, now, linkAssist }: {
  session: SessionStatus | null;
  history: Sample[];
  now: number;
  linkAssist: boolean;
}) {
  const [period, setPeriod] = useState<Period>("60");
  const [serversOpen, setServersOpen] = useState(false);
  const derived = useMemo(() => {
    const window = history.slice(-Number(period));
    return { times: window.map((s) => s.tMs), groups: seriesGroups(window) };
  }, [history, period]);

  if (!session) {
    return (
      <div className="content view">
        <div className="page-head">
          <h1 className="title">통계</h1>
          <p className="subtitle">게임을 시작하면 핑과 속도를 보여드려요.</p>
        </div>
      </div>
    );
  }

  const { times, groups } = derived;
  return (
    <div className="content view">
      <div className="page-head">
        <h1 className="title">통계</h1>
        <p className="subtitle">
          {formatDuration(now - session.startedMs)} 동안 {formatBytes(session.rxTotal + session.txTotal)} 썼어요
        </p>
      </div>
      <ChoiceChips<Period>
        label="기간"
        value={period}
        onChange={setPeriod}
        options={[
          { value: "60", label: "1분" },
          { value: "300", label: "5분" },
          { value: "900", label: "15분" },
        ]}
      />
      <MetricSection title="핑" latest={formatMs(session.gamePing ?? session.nodePing)} times={times} series={groups.ping} format={pingFormat} minMax={60} />
      <BandDivider />
      <MetricSection title="속도" latest={formatBitrate(session.rxBps + session.txBps)} times={times} series={groups.speed} format={formatBitrate} minMax={1000} />
      <BandDivider />
      <MetricSection title="패킷 손실" latest={lossFormat(session.loss)} times={times} series={groups.loss} format={lossFormat} minMax={5} />
      <BandDivider />
      <MetricSection title="지터" latest={jitterFormat(session.jitter)} times={times} series={groups.jitter} format={jitterFormat} minMax={5} />
      <BandDivider />
      <InfoRow title="연결 안정화" value={assistValue(linkAssist, session.assistActive)} quiet={!session.assistActive} />
      <BandDivider />
      <div className="section-label">Pomu를 지나가는 프로그램</div>
      {session.processes.length === 0 ? (
        <p className="footnote">아직 없어요.</p>
      ) : (
        session.processes.map((p, i) => (
          <InfoRow key={`${p.name}-${i}`} title={programName(p.name)} sub={`연결 ${p.connections}개`} value={formatBytes(p.rxBytes + p.txBytes)} />
        ))
      )}
      <BandDivider />
      <button type="button" className="link-button fold-toggle" aria-expanded={serversOpen} onClick={() => setServersOpen(!serversOpen)}>
        {serversOpen ? "연결된 서버 닫기" : "연결된 서버 보기"}
      </button>
      {serversOpen ? (
        session.flows.length === 0 ? (
          <p className="footnote">아직 없어요.</p>
        ) : (
          session.flows.map((f, i) => (
            <InfoRow key={`${f.remote}-${f.protocol}-${i}`} title={f.remote} sub={`${programName(f.process)} · ${f.protocol}`} value={formatMs(f.rttMs)} />
          ))
        )
      ) : null}
      <div className="spacer-16" />
    </div>
  );
}
