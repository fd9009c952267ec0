import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { session } from "../fixtures";
import type { Sample } from "../types";
import { assistValue, jitterFormat, lossFormat, programName, StatsView } from "./StatsView";

const charts: { title?: string; points: number }[] = [];
vi.mock("../chart/TimeChart", () => ({
  TimeChart: (p: { times: number[] }) => {
    charts.push({ points: p.times.length });
    return <div data-testid="chart" />;
  },
}));

describe("statistics formats", () => {
  it.each([
    [3.3, "3.3%"],
    [0, "0.0%"],
    [9.96, "10.0%"],
    [12.4, "12%"],
    [12.5, "13%"],
  ])("loss %s → %s", (v, text) => expect(lossFormat(v)).toBe(text));

  it.each([
    [0.94, "0.9ms"],
    [0.95, "1.0ms"],
    [3, "3.0ms"],
  ])("jitter %s → %s", (v, text) => expect(jitterFormat(v)).toBe(text));

  it.each([
    ["MapleStory.exe", "MapleStory"],
    ["MapleStory.EXE", "MapleStory"],
    ["nexon.exe.bak", "nexon.exe.bak"],
    ["Pomu", "Pomu"],
  ])("program %s is listed as %s", (name, shown) => expect(programName(name)).toBe(shown));

  it.each([
    [false, false, "꺼짐"],
    [false, true, "꺼짐"],
    [true, false, "대기 중"],
    [true, true, "작동 중"],
  ])("link assist %s, active %s → %s", (on, active, text) => expect(assistValue(on, active)).toBe(text));
});

function history(n: number): Sample[] {
  return Array.from({ length: n }, (_, i) => ({
    tMs: 1_000_000 + i * 1000,
    nodePing: 130,
    gamePing: i === n - 1 ? null : 150,
    loss: 0,
    jitter: 1,
    rxBps: 1000,
    txBps: 500,
  }));
}

describe("StatsView", () => {
  it("without a session shows only the heading and the hint", () => {
    render(<StatsView session={null} history={[]} now={0} linkAssist />);
    expect(document.querySelector(".content")!.textContent).toBe("통계게임을 시작하면 핑과 속도를 보여드려요.");
  });

  it("lists programs and folded servers, and falls back to the node ping", () => {
    const s = session({
      gamePing: null,
      nodePing: 131.6,
      assistActive: false,
      processes: [{ name: "MapleStory.EXE", connections: 6, txBytes: 11_200_000, rxBytes: 78_100_000 }],
      flows: [{ process: "MapleStory.exe", protocol: "TCP", remote: "1.2.3.4:8563", rttMs: null, txBytes: 1, rxBytes: 1 }],
    });
    render(<StatsView session={s} history={history(10)} now={s.startedMs + 2_832_000} linkAssist />);
    expect(screen.getByText("47:12 동안 98.7 MB 썼어요")).toBeTruthy();
    expect(document.querySelector(".metric .metric-value")!.textContent).toBe("132ms");
    // The game ping's last value is unknown: the legend takes the last known one.
    expect(document.querySelector(".legend")!.textContent).toBe("게임 서버 150ms산호세 130ms");
    const assist = screen.getByText("연결 안정화").closest(".row")!.querySelector(".row-value")!;
    expect([assist.textContent, assist.className]).toEqual(["대기 중", "row-value quiet"]);
    expect(screen.getByText("MapleStory")).toBeTruthy();
    expect(screen.getByText("연결 6개")).toBeTruthy();
    expect(screen.getByText("89.3 MB")).toBeTruthy();
    const fold = screen.getByText("연결된 서버 보기");
    expect(fold.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByText("1.2.3.4:8563")).toBeNull();
    fireEvent.click(fold);
    expect(screen.getByText("연결된 서버 닫기").getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText("MapleStory · TCP")).toBeTruthy();
    expect(screen.getByText("1.2.3.4:8563").closest(".row")!.querySelector(".row-value")!.textContent).toBe("—");
  });

  it.each([
    { period: "1분", chartPoints: 60, tableRows: 60 },
    { period: "5분", chartPoints: 300, tableRows: 120 },
    { period: "15분", chartPoints: 900, tableRows: 120 },
  ])("period $period: charts get $chartPoints points, the table the newest $tableRows rows", ({ period, chartPoints, tableRows }) => {
    const s = session();
    render(<StatsView session={s} history={history(900)} now={s.startedMs} linkAssist={false} />);
    fireEvent.click(screen.getByText(period));
    expect(screen.getByText(period).getAttribute("aria-pressed")).toBe("true");
    expect(charts.slice(-4).map((c) => c.points)).toEqual([chartPoints, chartPoints, chartPoints, chartPoints]);
    fireEvent.click(screen.getAllByText("표")[0]);
    const rows = document.querySelectorAll(".data-table tbody tr");
    expect(rows).toHaveLength(tableRows);
    // newest first; an unknown value shows as a dash
    expect(rows[0].querySelectorAll("td")[1].textContent).toBe("—");
    expect(rows[1].querySelectorAll("td")[1].textContent).toBe("150ms");
    expect(screen.getByText("그래프")).toBeTruthy();
    expect(screen.getAllByTestId("chart")).toHaveLength(3);
  });

  it("link assist switched off reads 꺼짐, active reads 작동 중 in the normal style", () => {
    const { rerender } = render(<StatsView session={session({ assistActive: false })} history={[]} now={0} linkAssist={false} />);
    const value = () => screen.getByText("연결 안정화").closest(".row")!.querySelector(".row-value")!;
    expect([value().textContent, value().className]).toEqual(["꺼짐", "row-value quiet"]);
    rerender(<StatsView session={session({ assistActive: true })} history={[]} now={0} linkAssist />);
    expect([value().textContent, value().className]).toEqual(["작동 중", "row-value"]);
  });
});
